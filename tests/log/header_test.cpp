// The header line: what RIMLA_Init makes of it, how hand-edited headers
// read, and what is written back.
#include "log/log_fixture.h"

namespace {

using rimla_test::Blanks;
using rimla_test::Exact;
using rimla_test::ExpectFile;
using rimla_test::Line;
using rimla_test::LogTest;
using rimla_test::Chars;
using rimla_test::DoubleByteCodePage;
using rimla_test::WriteFile;

TEST_F(LogTest, InitGivesAnEmptyFileTheDefaultHeader) {
  WriteFile(path_, "");
  int id = RIMLA_GetID();
  ASSERT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0);
  EXPECT_EQ(File(),
            "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
            "Cnt=0,Init=0      \r\n");
  EXPECT_EQ(File().size(), 81u);
  EXPECT_EQ(RIMLA_GetErrorNo(id), 0);
}

// RIMLA_Init on a file with the contents `before` leaves `after`.
struct InitCase {
  const char* name;
  std::string before;
  std::string after;
};
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

const std::string kRecords = Line("old record 1") + Line("old record 2");

std::vector<InitCase> InitCases() {
  const std::string keep =
      Line("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
           "Cnt=2,Init=0") +
      kRecords + std::string("partial line, no end\0\0\0", 23);
  return {
      {"OverWRecreatesKeepingTheSettings",
       "Time=0,StdO=1,OverW=1,Lvl=2,Hex=0,Cut=1,CR=#,Len=100,Max=50,Cnt=7,"
       "Init=0" +
           Blanks(28) + "\r\n" + Line("old", 100) + Line("old", 100),
       "Time=0,StdO=1,OverW=1,Lvl=2,Hex=0,Cut=1,CR=#,Len=100,Max=50,Cnt=0,"
       "Init=0" +
           Blanks(28) + "\r\n"},
      {"OverW0LeavesTheFileByteIdentical", keep, keep},
      {"OverW0Init1EmptiesOnce",
       Line("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
            "Cnt=2,Init=1") +
           kRecords,
       "Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=0,"
       "Init=0      \r\n"},
      {"MissingItemsTakeDefaults", "Time=0,Lvl=3\r\n" + kRecords,
       "Time=0,StdO=0,OverW=1,Lvl=3,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=0,"
       "Init=0      \r\n"},
      {"KeysMatchInAnyCase",
       "tIME=0,stdo=1,OVERW=1,lvl=3,HEX=0,cut=1,cr=#,LEN=100,mAx=50,CNT=9,"
       "init=0\r\n",
       "Time=0,StdO=1,OverW=1,Lvl=3,Hex=0,Cut=1,CR=#,Len=100,Max=50,Cnt=0,"
       "Init=0" +
           Blanks(28) + "\r\n"},
      {"LaterDuplicateWins", "Max=5,Lvl=2,Max=7,Lvl=3,Time=1,Time=0\r\n",
       "Time=0,StdO=0,OverW=1,Lvl=3,Hex=1,Cut=0,CR=|,Len=79,Max=7,Cnt=0,"
       "Init=0         \r\n"},
      {"UnknownKeyIgnored", "Foo=1,Lvl=2,Bar=x\r\n",
       "Time=1,StdO=0,OverW=1,Lvl=2,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=0,"
       "Init=0      \r\n"},
      {"FlagsReadAsZeroOrOne", "OverW=2,Time= 1,StdO=x,Hex=-3,Cut=0\r\n",
       "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=0,"
       "Init=0      \r\n"},
      {"LongCrValueGivesItsFirstByte", "CR=#x\r\n",
       "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=#,Len=79,Max=1000,Cnt=0,"
       "Init=0      \r\n"},
      {"EmptyCrReadsAsBar", "CR=,Len=100,Max=20\r\n",
       "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=100,Max=20,Cnt=0,"
       "Init=0" +
           Blanks(28) + "\r\n"},
      {"LenBelow79IsRaised", "Len=40\r\n",
       "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=0,"
       "Init=0      \r\n"},
      {"LenAbove254IsHeld", "Len=300\r\n",
       "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=254,Max=1000,Cnt=0,"
       "Init=0" +
           Blanks(180) + "\r\n"},
      {"NegativeLenIsHeld", "Len=-5\r\n",
       "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=254,Max=1000,Cnt=0,"
       "Init=0" +
           Blanks(180) + "\r\n"},
  };
}

class InitHeader : public LogTest,
                   public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitHeader, Rewrites) {
  const InitCase& c = GetParam();
  WriteFile(path_, c.before);
  int id = RIMLA_GetID();
  ASSERT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0);
  EXPECT_EQ(File(), c.after);
  EXPECT_EQ(RIMLA_GetErrorNo(id), 0);
}

INSTANTIATE_TEST_SUITE_P(Log, InitHeader, ::testing::ValuesIn(InitCases()),
                         [](const auto& info) { return info.param.name; });

// With OverW set, each RIMLA_Init empties the log again; settings stay.
TEST_F(LogTest, SecondInitDropsTheRecords) {
  WriteFile(path_, "Time=0\r\n");
  int id = RIMLA_GetID();
  ASSERT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0);
  ASSERT_EQ(RIMLA_Write(id, "one"), 0);
  ASSERT_EQ(RIMLA_Write(id, "two"), 0);
  ASSERT_EQ(File().size(), 3u * 81);
  ASSERT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0);
  EXPECT_EQ(File(),
            "Time=0,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
            "Cnt=0,Init=0      \r\n");
}

// A header line that does not split into key=value items: RIMLA_Init and
// the writers fail with 4207 and the file is left as it was.
struct BadHeaderCase {
  const char* name;
  const char* text;
};
void PrintTo(const BadHeaderCase& c, std::ostream* os) { *os << c.name; }

class BadHeader : public LogTest,
                  public ::testing::WithParamInterface<BadHeaderCase> {};

TEST_P(BadHeader, FailsWith4207AndLeavesTheFile) {
  const std::string before = GetParam().text;
  WriteFile(path_, before);
  int id = RIMLA_GetID();
  EXPECT_EQ(RIMLA_Init(id, path_.c_str(), 0), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_HEADER);
  EXPECT_EQ(File(), before);
  EXPECT_EQ(RIMLA_Write(id, "x"), -1);
  EXPECT_EQ(RIMLA_WriteVB3(id, "x"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_HEADER);
  EXPECT_EQ(File(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Log, BadHeader,
    ::testing::Values(
        BadHeaderCase{"EmptyFirstLine", "\r\n"},
        BadHeaderCase{"TrailingComma", "Time=1,\r\n"},
        BadHeaderCase{"ItemWithoutEquals", "Time=1,OverW\r\n"},
        BadHeaderCase{"KeyOfNineCharacters", "Timestamp=1,OverW=1\r\n"},
        BadHeaderCase{"EmptyItem", "Time=1,,OverW=1\r\nold record\r\n"}),
    [](const auto& info) { return info.param.name; });

// A header that lacks items still gets all eleven at the next store, laid
// over whatever the short hand-made line left at the start of the file.
TEST_F(LogTest, ShortHandMadeHeaderIsStoredInFull) {
  int id = Bind("Time=0,OverW=0\r\n");
  ASSERT_EQ(RIMLA_Write(id, "x"), 0);
  ExpectFile(File(),
             {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                    "Max=1000,Cnt=1,Init=0      "),
              Exact("x" + Blanks(78))});
}

// An empty CR value reads as "|": Len, Max and Cnt behind it still count.
TEST_F(LogTest, EmptyCrKeepsTheSettingsBehindIt) {
  int id = Bind(Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=,Len=100,"
                     "Max=20,Cnt=4,Init=0",
                     100));
  ASSERT_EQ(RIMLA_Write(id, "x\ny"), 0);
  std::string file = File();
  ASSERT_EQ(file.size(), 6u * 102);
  EXPECT_EQ(rimla_test::Slot(file, 0, 100),
            "Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=100,Max=20,"
            "Cnt=5,Init=0" +
                Blanks(28) + "\r\n");
  EXPECT_EQ(rimla_test::Slot(file, 5, 100), "x|y" + Blanks(97) + "\r\n");
}

// A double quote escapes the "," behind it: the CR item swallows the Len
// item, CR reads as ",", and the header stored next no longer parses.
TEST_F(LogTest, QuoteInHeaderEscapesTheComma) {
  const std::string header =
      "Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=\",Len=100,Max=1000,Cnt=0,"
      "Init=0";
  WriteFile(path_, Line(header));
  int id = RIMLA_GetID();
  ASSERT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0);
  ASSERT_EQ(RIMLA_Write(id, "a\nb"), 0);
  const std::string after =
      "Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=,,Len=79,Max=1000,Cnt=1,"
      "Init=0      \r\n"
      "a,b" +
      Blanks(76) + "\r\n";
  EXPECT_EQ(File(), after);
  EXPECT_EQ(RIMLA_Write(id, "c"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_HEADER);
  EXPECT_EQ(File(), after);
}

// A CR value that begins with a lead byte of the page in force is half a
// character: it reads as "|", so the header stored next reads back as
// written and the slots stay where its Len puts them.  (Under 932 the lead
// byte takes the "," behind it, so the CR item swallows the Max item.)
// Under a single-byte page the byte is a character and stands for newlines.
TEST_F(LogTest, CrOfHalfACharacterReadsAsBar) {
  int id = Bind(Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=\x82,Max=20,"
                     "Len=100,Cnt=4,Init=0",
                     100));
  ASSERT_EQ(RIMLA_Write(id, "a\nb"), 0);
  ASSERT_EQ(RIMLA_Write(id, "c"), 0);
  const std::string file = File();
  ASSERT_EQ(file.size(), 7u * 102);
  const bool split = DoubleByteCodePage();
  EXPECT_EQ(rimla_test::Slot(file, 0, 100),
            std::string("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=") + (split ? "|" : "\x82") +
                ",Len=100,Max=" + (split ? "1000" : "20") + ",Cnt=6,Init=0" +
                Blanks(split ? 26 : 28) + "\r\n");
  EXPECT_EQ(rimla_test::Slot(file, 5, 100), std::string("a") + (split ? "|" : "\x82") + "b" +
                                               Blanks(97) + "\r\n");
  EXPECT_EQ(rimla_test::Slot(file, 6, 100), "c" + Blanks(99) + "\r\n");
  EXPECT_EQ(RIMLA_GetErrorNo(id), 0);
}

// With Len 79 and a six-digit Max the header fits exactly while Cnt has
// five digits; from six digits on it no longer fits: the slot is written,
// the header stays, the writer fails, and every later record lands on that
// same slot.
TEST_F(LogTest, HeaderThatNoLongerFitsStopsTheRing) {
  const std::string fits =
      "Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=100000,"
      "Cnt=99999,Init=0\r\n";
  int id = Bind("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                "Max=100000,Cnt=99998,Init=0\r\n");
  ASSERT_EQ(RIMLA_Write(id, "first"), 0);
  std::string file = File();
  ASSERT_EQ(file.size(), 100000u * 81);
  EXPECT_EQ(file.substr(0, 81), fits);
  EXPECT_EQ(file.substr(99999u * 81), "first" + Blanks(74) + "\r\n");

  EXPECT_EQ(RIMLA_Write(id, "second"), -1);
  file = File();
  ASSERT_EQ(file.size(), 100001u * 81);
  EXPECT_EQ(file.substr(0, 81), fits);
  EXPECT_EQ(file.substr(100000u * 81), "second" + Blanks(73) + "\r\n");

  EXPECT_EQ(RIMLA_Write(id, "third"), -1);
  file = File();
  ASSERT_EQ(file.size(), 100001u * 81);
  EXPECT_EQ(file.substr(0, 81), fits);
  EXPECT_EQ(file.substr(99999u * 81, 81), "first" + Blanks(74) + "\r\n");
  EXPECT_EQ(file.substr(100000u * 81), "third" + Blanks(74) + "\r\n");
  EXPECT_EQ(RIMLA_GetErrorNo(id), 0);
}

}  // namespace
