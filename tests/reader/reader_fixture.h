// reader_fixture.h -- ring files built by the tests themselves, slot by
// slot as the library's writer lays them out, and looks at them through the
// reader's C interface.
#ifndef RIMLA_TESTS_READER_FIXTURE_H
#define RIMLA_TESTS_READER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rimla_reader.h"

namespace reader_test {

constexpr const char* kStamp = "12/21 10:00:00 ";

// A ring as a writer leaves it: the header's settings and the slots that
// exist, each `len` characters.  Write() puts a record where the writer
// would (stamped, continued in slots that begin with 15 blanks, single-byte
// text only).
struct Ring {
  std::uint32_t time = 1, len = 79, max = 1000, cnt = 0, cut = 0;
  std::map<std::uint64_t, std::string> slots;  // slot number -> its text
  std::string header;                          // when set, the first line as it is

  void Slot(std::uint64_t k, const std::string& text) {
    std::string line = text.substr(0, len);
    line.resize(len, ' ');
    slots[k] = line;
  }
  std::uint32_t Take() {
    cnt = max > cnt ? cnt + 1 : 1;
    return cnt;
  }
  // The record's slots, as the writer cuts them.
  void Write(const std::string& message) {
    std::string text = time != 0 ? kStamp + message : message;
    std::size_t p = 0;
    for (bool first = true;; first = false) {
      const std::string indent = first || time == 0 ? "" : std::string(15, ' ');
      const std::size_t room = len - indent.size();
      Slot(Take(), indent + text.substr(p, room));
      p += room;
      if (cut != 0 || p >= text.size()) break;
    }
  }
  std::string Bytes() const {
    char line[200];
    std::snprintf(line, sizeof line,
                  "Time=%u,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=%u,CR=|,Len=%d,Max=%d,Cnt=%d,Init=0",
                  time, cut, static_cast<int>(len), static_cast<int>(max), static_cast<int>(cnt));
    std::string first = header.empty() ? line : header;
    if (first.size() < len) first.resize(len, ' ');
    std::string bytes = first + "\r\n";
    const std::size_t width = len + 2;
    for (const auto& [k, text] : slots) {
      if (bytes.size() < (k + 1) * width) bytes.resize((k + 1) * width, '\0');
      bytes.replace(k * width, width, text + "\r\n");
    }
    return bytes;
  }
};

// A record's message that says what it is: its number, a body of a
// length that the number chooses, and the number again at the end, so that
// a record cut short or made of two is seen at once.
inline std::string Numbered(std::uint32_t number, std::size_t length) {
  char head[16];
  std::snprintf(head, sizeof head, "n%06u ", number);
  std::string body(length, static_cast<char>('a' + number % 26));
  char tail[16];
  std::snprintf(tail, sizeof tail, " e%06u", number);
  return head + body + tail;
}

// The number of a record whose text is whole, else -1.
inline long WholeNumber(const std::string& text) {
  const std::size_t at = text.find('n');
  unsigned number = 0, end = 0;
  if (at == std::string::npos || std::sscanf(text.c_str() + at, "n%06u ", &number) != 1) return -1;
  const std::size_t tail = text.rfind(" e");
  if (tail == std::string::npos || std::sscanf(text.c_str() + tail, " e%06u", &end) != 1 ||
      end != number || tail + 8 != text.size())
    return -1;
  const std::size_t bodyAt = at + 8;
  if (tail < bodyAt) return -1;
  for (std::size_t i = bodyAt; i < tail; ++i)
    if (text[i] != static_cast<char>('a' + number % 26)) return -1;
  return static_cast<long>(number);
}

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("rimla-reader-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void Put(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Look {
  int result = 0;
  std::vector<std::string> texts;
  std::vector<RimlaRecord> records;
  RimlaLoss loss{};
};

inline Look LookAt(RimlaReader* reader, int flags) {
  Look look;
  look.result = RimlaReader_Look(reader, flags);
  RimlaReader_Loss(reader, &look.loss);
  for (int i = 0; i < look.result; ++i) {
    const RimlaRecord* r = RimlaReader_Record(reader, static_cast<std::size_t>(i));
    look.records.push_back(*r);
    look.texts.emplace_back(r->text, r->length);
  }
  return look;
}

struct ReaderHandle {
  RimlaReader* reader = nullptr;
  explicit ReaderHandle(const std::string& path) {
    int error = 0;
    reader = RimlaReader_Open(path.c_str(), &error);
  }
  ~ReaderHandle() { RimlaReader_Close(reader); }
};

}  // namespace reader_test

#endif  // RIMLA_TESTS_READER_FIXTURE_H
