// Contexts: their IDs, their default settings, the setters and the error
// numbers they leave.
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "csv_test_support.h"

namespace csvtest {
namespace {

using IdTest = CsvTest;

TEST_F(IdTest, NumbersFromOneAndReusesOnlyTheLargest) {
  int a = NewContext();
  int b = NewContext();
  int c = NewContext();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3);

  // Freeing the largest hands the same number out again.
  ASSERT_EQ(PORDU_FreeID(3), 0);
  Forget(3);
  EXPECT_EQ(NewContext(), 3);

  // Freeing a smaller one leaves a gap.
  ASSERT_EQ(PORDU_FreeID(2), 0);
  Forget(2);
  EXPECT_EQ(NewContext(), 4);
  EXPECT_EQ(NewContext(), 5);
}

TEST_F(IdTest, EmptiedRegistryStartsAgainFromOne) {
  int a = NewContext();
  int b = NewContext();
  ASSERT_EQ(PORDU_FreeID(a), 0);
  ASSERT_EQ(PORDU_FreeID(b), 0);
  Forget(a);
  Forget(b);
  EXPECT_EQ(NewContext(), 1);
}

TEST_F(IdTest, FreedIdBehavesLikeOneNeverGiven) {
  int id = NewContext();
  int other = NewContext();
  ASSERT_EQ(PORDU_SetDelimiter(other, ""), -1);  // errorNo 4112 on `other`
  ASSERT_EQ(PORDU_FreeID(id), 0);
  Forget(id);
  EXPECT_EQ(PORDU_FreeID(id), -1);
  EXPECT_EQ(PORDU_GetErrorNo(0), PORDU_ERR_NOID);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_NOID);
  // The surviving context is neither disturbed nor renumbered.
  EXPECT_EQ(PORDU_GetErrorNo(other), PORDU_ERR_DELIMEMPTY);
}

TEST_F(IdTest, ModuleErrorNumberStartsAtZero) {
  if (!FreshProcess()) GTEST_SKIP() << "needs a process of its own";
  EXPECT_EQ(PORDU_GetErrorNo(0), 0);
  EXPECT_EQ(PORDU_GetErrorNo(-1), 0);
  NewContext();
  EXPECT_EQ(PORDU_GetErrorNo(0), 0);
}

TEST_F(IdTest, AbsentPositiveIdReports4103AndSetsTheModuleNumber) {
  if (FreshProcess()) {
    ASSERT_EQ(PORDU_GetErrorNo(0), 0);
  }
  int id = NewContext();
  EXPECT_EQ(PORDU_GetErrorNo(id + 1), PORDU_ERR_NOID);
  EXPECT_EQ(PORDU_GetErrorNo(0), PORDU_ERR_NOID);
  EXPECT_EQ(PORDU_GetErrorNo(INT_MIN), PORDU_ERR_NOID);
  EXPECT_EQ(PORDU_GetErrorNo(INT_MAX), PORDU_ERR_NOID);
  EXPECT_EQ(PORDU_GetErrorNo(id), 0);
}

// Every operation on an absent ID: result -1, module number 4103, and no
// context's number touched.
TEST_F(IdTest, EveryOperationRejectsAnAbsentId) {
  int present = NewContext();
  const int absent = present + 7;
  char buffer[16] = "zz";
  struct Op {
    const char* name;
    std::function<int()> call;
  };
  const std::vector<Op> ops = {
      {"FreeID", [&] { return PORDU_FreeID(absent); }},
      {"SetDelimiter", [&] { return PORDU_SetDelimiter(absent, ";"); }},
      {"SetQuot", [&] { return PORDU_SetQuot(absent, "'"); }},
      {"SetEscape", [&] { return PORDU_SetEscape(absent, "!"); }},
      {"SetOption", [&] { return PORDU_SetOption(absent, 1, 0); }},
      {"GetFieldAsString",
       [&] { return PORDU_GetFieldAsString(absent, "a,b", 0, buffer, sizeof buffer); }},
      {"GetFieldCount", [&] { return PORDU_GetFieldCount(absent, "a,b"); }},
      {"CreateLine", [&] { return PORDU_CreateLine(absent, 0, "a", buffer, sizeof buffer); }},
      {"FreeID(0)", [&] { return PORDU_FreeID(0); }},
      {"SetQuot(-5)", [&] { return PORDU_SetQuot(-5, ""); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(), -1);
    EXPECT_EQ(PORDU_GetErrorNo(0), PORDU_ERR_NOID);
    EXPECT_EQ(PORDU_GetErrorNo(present), 0);
    EXPECT_STREQ(buffer, "zz") << "nothing may be written for an absent ID";
  }
}

using DefaultsTest = CsvTest;

TEST_F(DefaultsTest, CommaDoubleQuoteNoOptions) {
  int id = NewContext();
  EXPECT_EQ(PORDU_GetErrorNo(id), 0);

  char line[32];
  ASSERT_EQ(PORDU_CreateLine(id, 0, "a\"b", line, sizeof line), 0);
  ASSERT_EQ(PORDU_CreateLine(id, 1, "c", line, sizeof line), 0);
  // Quote and escape are both the double quote; the delimiter is ",".
  EXPECT_STREQ(line, "\"a\"\"b\",\"c\"");

  EXPECT_EQ(ReadField(id, "\"x,y\",z", 0).text, "x,y");
  // Options 0: a run of delimiters is not merged.
  EXPECT_EQ(PORDU_GetFieldCount(id, "x,,y"), 3);
  // The apostrophe is plain text.
  EXPECT_EQ(ReadField(id, "'x,y'", 0).text, "'x");
}

using SetterTest = CsvTest;

TEST_F(SetterTest, DelimiterNullOrEmptyIsRefusedAndTheOldStays) {
  struct Case {
    const char* name;
    const char* delimiter;
    int errorNo;
  };
  const Case cases[] = {
      {"null", nullptr, PORDU_ERR_DELIMNULL},
      {"empty", "", PORDU_ERR_DELIMEMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int id = NewContext();
    ASSERT_EQ(PORDU_SetDelimiter(id, ";"), 0);
    EXPECT_EQ(PORDU_SetDelimiter(id, c.delimiter), -1);
    EXPECT_EQ(PORDU_GetErrorNo(id), c.errorNo);
    EXPECT_EQ(PORDU_GetFieldCount(id, "a;b,c;d"), 3) << "still split at ';'";
    EXPECT_EQ(ReadField(id, "a;b,c;d", 1).text, "b,c");
  }
}

TEST_F(SetterTest, QuoteNullOrEmptySwitchesQuotingOff) {
  const char* const offs[] = {nullptr, ""};
  for (const char* off : offs) {
    SCOPED_TRACE(off == nullptr ? "null" : "empty");
    int id = NewContext();
    EXPECT_EQ(PORDU_SetQuot(id, off), 0);
    EXPECT_EQ(PORDU_GetErrorNo(id), 0);
    // A quoted delimiter now splits; the escape (still the double quote)
    // goes on working.
    EXPECT_EQ(PORDU_GetFieldCount(id, "\"a,b\""), 2);
    char line[16];
    ASSERT_EQ(PORDU_CreateLine(id, 0, "a,b", line, sizeof line), 0);
    EXPECT_STREQ(line, "a\",b");
  }
}

TEST_F(SetterTest, EscapeEmptySwitchesEscapingOffNullIsRefused) {
  int id = NewContext(Settings{",", "", "!", 0});
  EXPECT_EQ(PORDU_SetEscape(id, nullptr), -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_ESCNULL);
  EXPECT_EQ(ReadField(id, "x!,y,z", 0).text, "x,y") << "the old escape stays";

  EXPECT_EQ(PORDU_SetEscape(id, ""), 0);
  EXPECT_EQ(ReadField(id, "x!,y,z", 0).text, "x!");
  char line[16];
  EXPECT_EQ(PORDU_CreateLine(id, 0, "a,b", line, sizeof line), -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_UNESCAPABLE);
}

// Bit 31 of the value clears the other bits given; without it the bits are
// set; only bit 0 (merging runs of delimiters) is visible.
TEST_F(SetterTest, OptionBitsAreSetOrClearedBitByBit) {
  const int clear = PORDU_OPT_CLEAR;
  struct Step {
    int option;
    bool merging;  // whether "x,,y" counts 2 afterwards
  };
  const Step steps[] = {
      {0, false},
      {1, true},
      {0, true},              // 0 changes nothing
      {clear | 1, false},     // bit 0 cleared
      {clear | 1, false},     // clearing a clear bit
      {3, true},              // bits 0 and 1 set
      {clear | 2, true},      // only bit 1 cleared
      {clear, true},          // bit 31 alone clears nothing
      {clear | 0x7FFFFFFF, false},
      {-1, false},            // all bits, bit 31 among them: clears all
      {0x7FFFFFFF, true},
  };
  int id = NewContext();
  for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i << " option 0x" << std::hex
                                    << static_cast<unsigned>(steps[i].option));
    EXPECT_EQ(PORDU_SetOption(id, steps[i].option, 12345), 0);
    EXPECT_EQ(PORDU_GetFieldCount(id, "x,,y"), steps[i].merging ? 2 : 3);
  }
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_NOFIELD);  // left by the counts
}

TEST_F(SetterTest, SeveralCharacterSettingsAreUsedWhole) {
  int id = NewContext(Settings{"::", "<>", "!?", 0});
  EXPECT_EQ(PORDU_GetFieldCount(id, "a:b::<>c::d<>::e"), 3);
  EXPECT_EQ(ReadField(id, "a:b::<>c::d<>::e", 0).text, "a:b");
  EXPECT_EQ(ReadField(id, "a:b::<>c::d<>::e", 1).text, "c::d");
  EXPECT_EQ(ReadField(id, "x!?::y::z", 0).text, "x::y");
  EXPECT_EQ(ReadField(id, "x!::y", 0).text, "x!");
  char line[32];
  ASSERT_EQ(PORDU_CreateLine(id, 0, "p<>q", line, sizeof line), 0);
  ASSERT_EQ(PORDU_CreateLine(id, 1, "", line, sizeof line), 0);
  EXPECT_STREQ(line, "<>p!?<>q<>::<><>");
}

TEST_F(SetterTest, ErrorNumbersStickThroughLaterSuccesses) {
  int id = NewContext();
  int other = NewContext();
  ASSERT_EQ(PORDU_SetDelimiter(id, ""), -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_DELIMEMPTY);

  // Successes of every kind leave the number as it was.
  char buffer[32];
  EXPECT_EQ(PORDU_SetDelimiter(id, ";"), 0);
  EXPECT_EQ(PORDU_SetQuot(id, "'"), 0);
  EXPECT_EQ(PORDU_SetEscape(id, "'"), 0);
  EXPECT_EQ(PORDU_SetOption(id, 1, 0), 0);
  EXPECT_EQ(PORDU_GetFieldAsString(id, "a;b", 1, buffer, sizeof buffer), 0);
  EXPECT_EQ(PORDU_CreateLine(id, 0, "a", buffer, sizeof buffer), 0);
  EXPECT_EQ(PORDU_GetFieldCount(id, ""), 0);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_DELIMEMPTY);

  // A new failure overwrites it; the other context never saw any.
  EXPECT_EQ(PORDU_SetEscape(id, nullptr), -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_ESCNULL);
  EXPECT_EQ(PORDU_GetErrorNo(other), 0);
  // A context's failure never reaches the module number.
  if (FreshProcess()) {
    EXPECT_EQ(PORDU_GetErrorNo(0), 0);
  }
}

}  // namespace
}  // namespace csvtest
