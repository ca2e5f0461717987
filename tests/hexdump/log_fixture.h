// A fresh log file per test, bound to one log ID, and readers for its slots.
//
// Every test starts from an empty file that RIMLA_Init gives the default
// header (Len 79, so every slot is 79 characters and CR LF, 81 bytes, and
// record slot k starts at byte k * 81).
#ifndef RIMLA_TESTS_HEXDUMP_LOG_FIXTURE_H
#define RIMLA_TESTS_HEXDUMP_LOG_FIXTURE_H

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "rimla.h"

namespace hexdump_test {

constexpr std::size_t kLen = 79;
constexpr std::size_t kSlotBytes = kLen + 2;

// The suite runs once per code page; the environment says which.
inline bool DoubleBytePage() {
  const char* page = std::getenv("RIMLA_CODEPAGE");
  return page != nullptr && std::strcmp(page, "932") == 0;
}

inline std::string Pad(std::string text) {
  if (text.size() < kLen) text.append(kLen - text.size(), ' ');
  return text;
}

// The heading line a dump of `address` must carry: only the low 32 bits of
// the address fit its eight digits.
inline std::string BaseLine(const void* address) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08X",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(address)));
  return std::string("BASE ") + digits +
         "|+0 +1 +2 +3 +4 +5 +6 +7|+8 +9 +A +B +C +D +E +F|0123456789ABCDEF";
}

// Memory that ends at an inaccessible page, so that a dump reading a single
// byte past its block (or any byte of an empty one) crashes the test.
class GuardedBlock {
 public:
  GuardedBlock() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    void* map = VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (map == nullptr) return;
    base_ = static_cast<unsigned char*>(map);
    DWORD old = 0;
    if (!VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old)) {
      VirtualFree(base_, 0, MEM_RELEASE);
      base_ = nullptr;
    }
#else
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(map);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
#endif
  }
  ~GuardedBlock() {
    if (base_ == nullptr) return;
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, 2 * page_);
#endif
  }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;

  bool ok() const { return base_ != nullptr; }
  // Copies `bytes` so that their last one is the last readable byte.
  const unsigned char* Place(const std::vector<unsigned char>& bytes) {
    unsigned char* at = base_ + page_ - bytes.size();
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }
  // An address none of whose bytes may be read.
  const unsigned char* Unreadable() const { return base_ + page_; }

 private:
  std::size_t page_ = 0;
  unsigned char* base_ = nullptr;
};

class HexLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests of both code pages may run at once: every test its own folder.
    std::random_device random;
    std::error_code error;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path(error) /
                       ("rimla-hexdump-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate, error)) dir_ = candidate.string();
    }
    ASSERT_FALSE(dir_.empty()) << "no temporary folder";
    path_ = (std::filesystem::path(dir_) / "dump.log.txt").string();
    { std::ofstream create(path_, std::ios::binary); }
    id_ = RIMLA_GetID();
    ASSERT_GT(id_, 0);
    ASSERT_EQ(RIMLA_Init(id_, path_.c_str(), 0), 0);
    ASSERT_EQ(ReadAll().size(), kSlotBytes) << "the default header line";
    ASSERT_TRUE(guard_.ok());
  }

  void TearDown() override {
    if (id_ > 0) RIMLA_FreeID(id_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::string ReadAll() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void WriteAll(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // Slot k (0 is the header line) without its CR LF.
  std::string Slot(std::size_t k) const {
    std::string all = ReadAll();
    if (all.size() < (k + 1) * kSlotBytes) {
      ADD_FAILURE() << "the file holds no slot " << k;
      return {};
    }
    std::string slot = all.substr(k * kSlotBytes, kSlotBytes);
    EXPECT_EQ(slot.substr(kLen), "\r\n") << "slot " << k << " ends in CR LF";
    return slot.substr(0, kLen);
  }

  // The number of record slots in the file, which must be whole slots.
  std::size_t RecordSlots() const {
    std::size_t size = ReadAll().size();
    EXPECT_EQ(size % kSlotBytes, 0u) << "the file is made of whole slots";
    return size / kSlotBytes - 1;
  }

  unsigned long Cnt() const {
    std::string header = Slot(0);
    std::size_t at = header.find("Cnt=");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no Cnt in the header: " << header;
      return 0;
    }
    return std::strtoul(header.c_str() + at + 4, nullptr, 10);
  }

  // Changes one item of the header line by hand, as a person would.
  void EditHeader(const std::string& from, const std::string& to) {
    std::string all = ReadAll();
    std::string header = all.substr(0, kLen);
    std::size_t at = header.find(from);
    ASSERT_NE(at, std::string::npos) << header;
    header.replace(at, from.size(), to);
    while (!header.empty() && header.back() == ' ') header.pop_back();
    ASSERT_LE(header.size(), kLen);
    all.replace(0, kLen, Pad(header));
    WriteAll(all);
  }

  // The title slot: the 15-character time stamp, then the title.
  void ExpectTitleSlot(std::size_t k, const std::string& title) const {
    std::string slot = Slot(k);
    ASSERT_EQ(slot.size(), kLen);
    static const std::regex stamp("[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    EXPECT_TRUE(std::regex_match(slot.substr(0, 15), stamp)) << slot;
    EXPECT_EQ(slot.substr(15), Pad(title).substr(0, kLen - 15));
  }

  // A whole dump from slot `first` on: title, BASE line and the rows, each
  // starting in the first column, and nothing else in the file after it.
  void ExpectDump(const std::string& title, const void* address,
                  const std::vector<std::string>& rows, std::size_t first = 1) {
    std::size_t last = first + 1 + rows.size();
    EXPECT_EQ(RecordSlots(), last);
    EXPECT_EQ(Cnt(), last);
    ExpectTitleSlot(first, title);
    EXPECT_EQ(Slot(first + 1), Pad(BaseLine(address)));
    for (std::size_t r = 0; r < rows.size(); ++r)
      EXPECT_EQ(Slot(first + 2 + r), Pad(rows[r])) << "row " << r;
  }

  std::string dir_;
  std::string path_;
  int id_ = 0;
  GuardedBlock guard_;
};

}  // namespace hexdump_test

#endif  // RIMLA_TESTS_HEXDUMP_LOG_FIXTURE_H
