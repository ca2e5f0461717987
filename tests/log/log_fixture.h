// Shared fixture of the ring-log tests: a fresh directory per test, and
// helpers that read a log file back and cut it into its fixed-width slots.
#ifndef RIMLA_TESTS_LOG_FIXTURE_H
#define RIMLA_TESTS_LOG_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "rimla.h"

namespace rimla_test {

// The code page this process runs under (ctest runs every case under 932
// and under 1252).
inline bool DoubleByteCodePage() {
  const char* page = std::getenv("RIMLA_CODEPAGE");
  return page != nullptr && std::strcmp(page, "932") == 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// One line of a hand-made log file: the text, blanks up to `len`, CR LF.
inline std::string Line(const std::string& text, size_t len = 79) {
  EXPECT_LE(text.size(), len) << "fixture line too long: " << text;
  return text + std::string(len > text.size() ? len - text.size() : 0, ' ') +
         "\r\n";
}

// Slot k of a file whose slots are `len` + 2 bytes wide (slot 0 is the
// header); empty when the file does not reach that far.
inline std::string Slot(const std::string& file, size_t k, size_t len = 79) {
  size_t width = len + 2;
  if (file.size() < (k + 1) * width) return std::string();
  return file.substr(k * width, width);
}

inline size_t SlotCount(const std::string& file, size_t len = 79) {
  return file.size() / (len + 2);
}

inline bool IsStamp(const std::string& text) {
  static const std::regex stamp(R"(\d\d/\d\d \d\d:\d\d:\d\d )");
  return text.size() == 15 && std::regex_match(text, stamp);
}

// A slot that carries a time stamp followed by `rest` (blanks included);
// the stamp's digits are the only bytes not spelled out by the test.
inline ::testing::AssertionResult StampedSlot(const std::string& slot,
                                              const std::string& rest) {
  if (slot.size() < 15 || !IsStamp(slot.substr(0, 15)))
    return ::testing::AssertionFailure()
           << "no time stamp at the start of [" << slot << "]";
  if (slot.substr(15) != rest)
    return ::testing::AssertionFailure()
           << "after the stamp: [" << slot.substr(15) << "]\n expected: ["
           << rest << "]";
  return ::testing::AssertionSuccess();
}

inline std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string Blanks(size_t n) { return std::string(n, ' '); }
inline std::string Chars(size_t n, char c) { return std::string(n, c); }

// What one slot of the file must hold afterwards (without its CR LF).
struct Expect {
  enum Kind { kExact, kStamped, kZero } kind;
  std::string text;
};
inline Expect Exact(const std::string& text) { return {Expect::kExact, text}; }
inline Expect Stamped(const std::string& rest) { return {Expect::kStamped, rest}; }
inline Expect Zero() { return {Expect::kZero, ""}; }

// The whole file, slot by slot from the header on, must be `expected`.
inline void ExpectFile(const std::string& file, const std::vector<Expect>& expected,
                size_t len = 79) {
  ASSERT_EQ(file.size(), expected.size() * (len + 2))
      << "file of " << file.size() << " bytes: [" << file << "]";
  for (size_t k = 0; k < expected.size(); ++k) {
    std::string slot = Slot(file, k, len);
    if (expected[k].kind == Expect::kExact && expected[k].text.size() != len)
      ADD_FAILURE() << "fixture slot " << k << " is not " << len << " wide";
    switch (expected[k].kind) {
      case Expect::kExact:
        EXPECT_EQ(slot, expected[k].text + "\r\n") << "slot " << k;
        break;
      case Expect::kStamped:
        EXPECT_TRUE(StampedSlot(slot, expected[k].text + "\r\n"))
            << "slot " << k;
        break;
      case Expect::kZero:
        EXPECT_EQ(slot, std::string(len + 2, '\0')) << "slot " << k;
        break;
    }
  }
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory of our own per test, so no case sees another's files.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      std::filesystem::path dir =
          std::filesystem::temp_directory_path() /
          ("rimla-log-" + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(dir, error)) dir_ = dir.string();
    }
    ASSERT_FALSE(dir_.empty()) << "no temporary directory";
    path_ = dir_ + "/run.log.txt";
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A new log ID bound (without lock unless asked) to the fixture's file,
  // which then holds exactly `content`.  The file is made empty for the
  // binding so that RIMLA_Init's header work does not depend on `content`.
  int Bind(const std::string& content, int lock = 0) {
    WriteFile(path_, "");
    int id = RIMLA_GetID();
    EXPECT_GT(id, 0);
    EXPECT_EQ(RIMLA_Init(id, path_.c_str(), lock), 0);
    WriteFile(path_, content);
    return id;
  }

  std::string File() const { return ReadFile(path_); }

  std::string dir_;
  std::string path_;
};

}  // namespace rimla_test

#endif
