// The header text and the time stamp are put together by hand; they must be
// what the formatted print they stand for would give.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <regex>

#include "log/log.h"

namespace {

using rimla::log::LogSettings;

TEST(FormatHeaderTest, MatchesTheFormattedPrint) {
  // The rows reach for the ends of the number ranges and for a CR byte above 127. Values beyond
  // INT_MAX must come out as signed 32-bit numbers: 4294967295 as -1, 2147483648 as -2147483648.
  const LogSettings cases[] = {
      {1, 0, 1, 1, 1, 0, '|', 79, 1000, 0, 0},
      {0, 1, 0, -1, 0, 1, '#', 254, 0, 999999, 1},
      {1, 1, 1, INT_MIN, 1, 1, '"', 4294967295u, 2147483648u, 4294967295u, 1},
      {0, 0, 0, INT_MAX, 0, 0, '\x81', 100, 2147483647u, 10, 0},
  };
  for (const LogSettings& s : cases) {
    char expected[256];
    // The casts matter: %d reads an int from the variable arguments, whatever type the setting
    // has.
    std::snprintf(expected, sizeof expected,
                  "Time=%d,StdO=%d,OverW=%d,Lvl=%d,Hex=%d,Cut=%d,CR=%c,Len=%d,Max=%d,Cnt=%d,Init=%d",
                  static_cast<int>(s.Time), static_cast<int>(s.StdO), static_cast<int>(s.OverW),
                  s.Lvl, static_cast<int>(s.Hex), static_cast<int>(s.Cut), s.CR,
                  static_cast<int>(s.Len), static_cast<int>(s.Max), static_cast<int>(s.Cnt),
                  static_cast<int>(s.Init));
    char actual[256];
    const std::size_t length = rimla::log::FormatHeader(s, actual);
    EXPECT_STREQ(actual, expected);
    // The returned length leaves out the terminating null.
    EXPECT_EQ(length, std::strlen(expected));
  }
}

TEST(FormatStampTest, IsTheLocalTimeInFifteenCharacters) {
  // Fifteen characters and the terminating null.
  char stamp[16];
  rimla::log::FormatStamp(stamp);
  EXPECT_EQ(std::strlen(stamp), 15u);
  // Checks the shape only, with the blank at the end; seconds may reach 60 for a leap second.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"((0[1-9]|1[0-2])/[0-3]\d [0-2]\d:[0-5]\d:[0-6]\d )")))
      << stamp;
}

}  // namespace
