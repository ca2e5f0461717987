// What the UTF-8 suites share: a check of well-formed UTF-8 written apart
// from the library's own, texts of characters of each length, and a
// directory of its own for each test's log files.
#ifndef RIMLA_TESTS_UTF8_SUPPORT_H
#define RIMLA_TESTS_UTF8_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "log/log_fixture.h"
#include "platform/platform.h"
#include "rimla.h"
#include "support/printable.h"

namespace utf8_test {

// One character of each length: U+00E9, U+6771 (a kanji), U+1F600.
inline const std::string kTwo = "\xC3\xA9";
inline const std::string kThree = "\xE6\x9D\xB1";
inline const std::string kFour = "\xF0\x9F\x98\x80";

inline std::string OfLength(int bytes) {
  switch (bytes) {
    case 2: return kTwo;
    case 3: return kThree;
    case 4: return kFour;
    default: return "a";
  }
}

// Decodes code point by code point: the shortest form only, no surrogates,
// nothing above U+10FFFF, no zero byte and no line feed inside a slot.
inline ::testing::AssertionResult WellFormed(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size())
      return ::testing::AssertionFailure() << "bad byte at " << i << " of " << Printable(text);
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80)
        return ::testing::AssertionFailure() << "cut sequence at " << i << " of " << Printable(text);
      cp = cp << 6 | (t & 0x3F);
    }
    static const std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if ((n > 1 && cp < kShortest[n]) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return ::testing::AssertionFailure() << "U+" << std::hex << cp << " at " << std::dec << i
                                           << " of " << Printable(text);
    i += n;
  }
  return ::testing::AssertionSuccess();
}

using rimla_test::ReadFile;
using rimla_test::WriteFile;

// A log file of its own per test.  Every file a test wrote is checked to be
// well-formed UTF-8 at the end, unless the test fed it ill-formed bytes.
class Utf8LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rimla::platform::CodePage(), 65001) << "this suite runs under code page 65001";
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                  ("rimla-utf8-" + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(dir, error)) dir_ = dir.string();
    }
    ASSERT_FALSE(dir_.empty()) << "no temporary directory";
    path_ = dir_ + "/run.log.txt";
  }

  void TearDown() override {
    if (checkWellFormed_ && std::filesystem::exists(path_)) EXPECT_TRUE(WellFormed(File()));
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A log ID bound without a lock to a file that holds `header` as its
  // first line (Len characters and CR LF).
  int Bind(const std::string& header) {
    WriteFile(path_, header + std::string(header.size() < len_ ? len_ - header.size() : 0, ' ') +
                         "\r\n");
    const int id = RIMLA_GetID();
    EXPECT_GT(id, 0);
    EXPECT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0) << RIMLA_GetErrorNo(id);
    return id;
  }

  std::string File() const { return ReadFile(path_); }

  // Slot k without its CR LF.
  std::string Slot(std::size_t k) const {
    const std::string file = File();
    const std::size_t width = len_ + 2;
    if (file.size() < (k + 1) * width) return std::string();
    EXPECT_EQ(file.substr(k * width + len_, 2), "\r\n") << "slot " << k;
    return file.substr(k * width, len_);
  }

  std::size_t Slots() const { return File().size() / (len_ + 2) - 1; }

  std::string dir_;
  std::string path_;
  std::size_t len_ = 79;
  bool checkWellFormed_ = true;
};

}  // namespace utf8_test

#endif  // RIMLA_TESTS_UTF8_SUPPORT_H
