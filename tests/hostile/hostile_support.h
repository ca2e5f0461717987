// hostile_support.h -- what the hostile-input suites share: a log file in a
// fresh directory, buffers that end at an inaccessible page (so a byte read
// or written past the host's bounds ends the process), and a check that a
// write changed nothing but whole slots.
#ifndef RIMLA_TESTS_HOSTILE_SUPPORT_H
#define RIMLA_TESTS_HOSTILE_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rimla.h"
#include "tests/stress/process_support.h"

namespace rimla_hostile {

using rimla_stress::ReadWholeFile;
using rimla_stress::TempDir;
using rimla_stress::WriteWholeFile;

inline bool DoubleByteCodePage() {
  const char* page = std::getenv("RIMLA_CODEPAGE");
  return page != nullptr && std::strcmp(page, "932") == 0;
}

// `size` bytes that end right where an inaccessible page begins; the bytes
// in front of them, on the same page, hold a pattern that must survive.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size, char fill = 'x') : size_(size) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (size + page_ - 1) / page_ + 1;
    void* map = mmap(nullptr, (pages_ + 1) * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = map == MAP_FAILED ? nullptr : static_cast<char*>(map);
    if (base_ == nullptr) return;
    mprotect(base_ + pages_ * page_, page_, PROT_NONE);
    data_ = base_ + pages_ * page_ - size;
    for (char* p = base_; p < data_; ++p) *p = static_cast<char>(0xA5);
    std::memset(data_, fill, size);
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) munmap(base_, (pages_ + 1) * page_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::string bytes() const { return std::string(data_, size_); }
  // The bytes in front of the buffer are as they were.
  bool FrontIntact() const {
    for (const char* p = base_; p < data_; ++p)
      if (*p != static_cast<char>(0xA5)) return false;
    return true;
  }

 private:
  std::size_t size_, page_ = 0, pages_ = 0;
  char* base_ = nullptr;
  char* data_ = nullptr;
};

// Reads `length` bytes at `offset` of a file (fewer at its end).
inline std::string ReadAt(const std::string& path, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::string();
  ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  close(fd);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

inline std::uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

inline bool WholeLine(const std::string& line, std::size_t len) {
  if (line.size() != len + 2 || line.compare(len, 2, "\r\n") != 0) return false;
  for (std::size_t i = 0; i < len; ++i)
    if (line[i] == '\r' || line[i] == '\n' || line[i] == '\0') return false;
  return true;
}

// After writes into a file that held `original`: the header line and the
// slots in `slots` are whole lines of `len` characters, the file ends where
// the last of them or the original ends, and every byte of the original
// outside them is unchanged.
inline ::testing::AssertionResult OnlyTheseSlotsChanged(const std::string& path,
                                                        const std::string& original,
                                                        std::size_t len,
                                                        const std::vector<std::uint64_t>& slots) {
  const std::uint64_t width = len + 2;
  std::vector<std::uint64_t> regions = {0};
  regions.insert(regions.end(), slots.begin(), slots.end());
  std::uint64_t end = original.size();
  for (std::uint64_t k : regions) {
    std::string line = ReadAt(path, k * width, width);
    if (!WholeLine(line, len))
      return ::testing::AssertionFailure() << "slot " << k << " is not a whole line of " << len
                                           << ": [" << line << "]";
    if ((k + 1) * width > end) end = (k + 1) * width;
  }
  if (FileSize(path) != end)
    return ::testing::AssertionFailure() << "file of " << FileSize(path) << " bytes, expected " << end;
  std::string now = ReadAt(path, 0, original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    bool inside = false;
    for (std::uint64_t k : regions) inside = inside || (i >= k * width && i < (k + 1) * width);
    if (!inside && now[i] != original[i])
      return ::testing::AssertionFailure() << "byte " << i << " outside the slots changed";
  }
  return ::testing::AssertionSuccess();
}

// A log ID bound without lock to `path`, which then holds `content`.
inline int BindTo(const std::string& path, const std::string& content) {
  WriteWholeFile(path, "");
  int id = RIMLA_GetID();
  EXPECT_GT(id, 0);
  EXPECT_EQ(RIMLA_Init(id, path.c_str(), 0), 0);
  WriteWholeFile(path, content);
  return id;
}

}  // namespace rimla_hostile

#endif  // RIMLA_TESTS_HOSTILE_SUPPORT_H
