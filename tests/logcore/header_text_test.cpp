// The one-pass reading of the usual header against the general reading
// through the codec: same settings, same result, same error numbers in the
// log ID and in both of its CSV contexts, for any first line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "csv/csv.h"
#include "log/log.h"
#include "rimla.h"
#include "support/printable.h"

namespace {

using rimla::log::LogContext;
using rimla::log::LogSettings;

struct Outcome {
  int result;
  LogSettings settings;
  int logError;
  int itemError;
  int pairError;
};

bool operator==(const LogSettings& a, const LogSettings& b) {
  return a.Time == b.Time && a.StdO == b.StdO && a.OverW == b.OverW && a.Lvl == b.Lvl &&
         a.Hex == b.Hex && a.Cut == b.Cut && a.CR == b.CR && a.Len == b.Len &&
         a.Max == b.Max && a.Cnt == b.Cnt && a.Init == b.Init;
}


class HeaderTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = RIMLA_GetID();
    ASSERT_GT(id_, 0);
    context_ = rimla::log::FindLogContext(id_, nullptr);
    ASSERT_NE(context_, nullptr);
  }
  void TearDown() override { RIMLA_FreeID(id_); }

  Outcome Read(const std::string& line, bool shortcut) {
    // Start every reading from the same error numbers.
    context_->errorNo = 0;
    rimla::csv::FindCsvContext(context_->itemCsvId, nullptr)->errorNo = 0;
    rimla::csv::FindCsvContext(context_->pairCsvId, nullptr)->errorNo = 0;
    Outcome o{};
    o.result = rimla::log::ParseHeaderText(context_, line.c_str(), &o.settings, shortcut);
    o.logError = RIMLA_GetErrorNo(id_);
    o.itemError = PORDU_GetErrorNo(context_->itemCsvId);
    o.pairError = PORDU_GetErrorNo(context_->pairCsvId);
    return o;
  }

  void ExpectSame(const std::string& line) {
    SCOPED_TRACE("line: " + Printable(line));
    const Outcome general = Read(line, false);
    const Outcome shortcut = Read(line, true);
    EXPECT_EQ(shortcut.result, general.result);
    EXPECT_EQ(shortcut.logError, general.logError);
    EXPECT_EQ(shortcut.itemError, general.itemError);
    EXPECT_EQ(shortcut.pairError, general.pairError);
    if (general.result == 0) EXPECT_TRUE(shortcut.settings == general.settings);
  }

  int id_ = 0;
  LogContext* context_ = nullptr;
};

TEST_F(HeaderTextTest, TypicalAndBrokenHeadersReadAlike) {
  const char* const lines[] = {
      "",
      "\n",
      "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=0,Init=0      \n",
      "time=0,LVL=3,len=120,MAX=5,cnt=4,init=1\n",
      "Max=5,Max=7\n",
      "Lvl=-2,Len=-1,Cnt=4294967295,Max= 12x\n",
      "CR=,Len=80\n",
      "CR=ab,Len=80",
      "Time=1,\n",
      "Time\n",
      "abcdefg\n",
      "abcdefgh=1\n",
      "abcdefg=1,x=2=3,y==4\n",
      "Lvl=3\n,Cnt=9",
      "a=b\n=c\n",
      "\x82=\x81,Lvl=2\n",
      "Lvl=2,\x81,=\n",
      "Lvl=\x81=3\n",
      // Line feeds inside the line (not from a file, whose first line ends
      // at its first line feed): a field that ends an item drops one.
      "CR=\n,Len=80",
      "abcdefg\n,x=1",
  };
  for (const char* line : lines) ExpectSame(line);
}

// Lines drawn from the bytes that matter to the split: separators, the
// escape, line feeds, digits, key letters and lead bytes of each page
// (0x3D, the equals sign, is a trail byte under 1361).
TEST_F(HeaderTextTest, RandomLinesReadAlike) {
  static const char alphabet[] = {',', '=', '"', '\n', ' ', '-', '1', '7', 'L', 'v', 'l',
                                  'C', 'n', 't', 'M', 'a', 'x', 'R', '|', '\x81', '\x84',
                                  '\xE0', '\x3D', '\xD9', 'T', 'i', 'm', 'e'};
  std::mt19937 random(20261220);
  for (int round = 0; round < 4000; ++round) {
    std::string line;
    const int length = static_cast<int>(random() % 90);
    for (int i = 0; i < length; ++i) line += alphabet[random() % sizeof alphabet];
    // Half the lines hold no double quote, so the one-pass reading takes
    // them; a third are as the reader hands them over, one line feed at
    // the end.
    std::string kept;
    for (char c : line)
      if (!(round % 2 == 0 && c == '"') && !(round % 3 == 0 && c == '\n')) kept += c;
    line = round % 3 == 0 ? kept + "\n" : kept;
    ExpectSame(line);
    if (HasFailure()) return;
  }
}

}  // namespace
