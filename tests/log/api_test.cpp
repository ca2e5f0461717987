// Log IDs, error numbers, unbound IDs and missing files, and the echo to
// standard output.
#include "log/log_fixture.h"

namespace {

using rimla_test::Blanks;
using rimla_test::DirEntries;
using rimla_test::Exact;
using rimla_test::ExpectFile;
using rimla_test::Line;
using rimla_test::LogTest;
using rimla_test::Chars;
using rimla_test::Stamped;
using rimla_test::WriteFile;

// ---- IDs ----------------------------------------------------------------

TEST(LogIds, NewIdIsOneAboveTheLargest) {
  // IDs 1 and 2 are expected literally, so no log ID may be alive when this test starts.
  EXPECT_EQ(RIMLA_GetID(), 1);
  EXPECT_EQ(RIMLA_GetID(), 2);
  EXPECT_EQ(RIMLA_FreeID(2), 0);
  // Freeing 2 leaves 1 as the largest, so 2 is given out again. Freeing 1 while 2 is alive leaves
  // a gap that is not refilled: the next ID is 3.
  EXPECT_EQ(RIMLA_GetID(), 2);
  EXPECT_EQ(RIMLA_FreeID(1), 0);
  EXPECT_EQ(RIMLA_GetID(), 3);
  // A second free of the same ID fails, and its error number is read through ID 0, as there is no
  // live ID to hold it.
  EXPECT_EQ(RIMLA_FreeID(1), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(0), RIMLA_ERR_NOID);
}

// Each log ID owns two contexts of the host's CSV number space.
TEST(LogIds, HeaderParsersAreCsvContexts) {
  // Log ID 1 takes CSV contexts 1 and 2, so the first context asked for directly is 3.
  ASSERT_EQ(RIMLA_GetID(), 1);
  EXPECT_EQ(PORDU_GetID(), 3);
  ASSERT_EQ(RIMLA_FreeID(1), 0);
  // Freeing the log ID took both of its contexts with it, while context 3 lives on until its own
  // free below.
  EXPECT_EQ(PORDU_FreeID(1), -1);
  EXPECT_EQ(PORDU_FreeID(2), -1);
  EXPECT_EQ(PORDU_GetErrorNo(0), PORDU_ERR_NOID);
  EXPECT_EQ(PORDU_FreeID(3), 0);
}

// The order matters: ID 0 and ID -1 read as 0 only until the write to absent ID 1 fails and sets
// the module error number.
TEST(LogIds, LookUpsBeforeTheFirstIdFind4205) {
  EXPECT_EQ(RIMLA_GetErrorNo(0), 0);
  EXPECT_EQ(RIMLA_GetErrorNo(-1), 0);
  EXPECT_EQ(RIMLA_WriteVB(1, "x"), RIMLA_ERR_NOID);
  EXPECT_EQ(RIMLA_GetErrorNo(0), RIMLA_ERR_NOID);
  EXPECT_EQ(RIMLA_Init(1, "/nonexistent/x", 0), -1);
  EXPECT_EQ(RIMLA_FreeID(1), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(1), RIMLA_ERR_NOID);
}

// An absent ID: the writers return the module error number, RIMLA_Init and
// RIMLA_FreeID -1, and RIMLA_GetErrorNo 4205.
TEST_F(LogTest, AbsentIdFailsEverywhere) {
  // Lvl=3 keeps the level from being the reason nothing is written; with Lvl=1 the echo test below
  // sees RIMLA_Write2 dropped.
  int id = Bind(Line("Time=0,StdO=0,OverW=0,Lvl=3,Hex=1,Cut=0,CR=|,Len=79,"
                     "Max=1000,Cnt=0,Init=0"));
  const std::string before = File();
  // The absent IDs are the one just above the live ID, zero, a negative one and one far out of
  // range.
  for (int absent : {id + 1, 0, -1, 99}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(RIMLA_Write(absent, "x"), RIMLA_ERR_NOID);
    EXPECT_EQ(RIMLA_Write2(absent, "x"), RIMLA_ERR_NOID);
    EXPECT_EQ(RIMLA_Write3(absent, "%d", 1), RIMLA_ERR_NOID);
    EXPECT_EQ(RIMLA_WriteVB(absent, "x"), RIMLA_ERR_NOID);
    EXPECT_EQ(RIMLA_WriteVB2(absent, "x"), RIMLA_ERR_NOID);
    EXPECT_EQ(RIMLA_WriteVB3(absent, "x"), RIMLA_ERR_NOID);
    // The path is that of the bound log, so the -1 comes from the ID and not from the file.
    EXPECT_EQ(RIMLA_Init(absent, path_.c_str(), 0), -1);
    EXPECT_EQ(RIMLA_FreeID(absent), -1);
    EXPECT_EQ(RIMLA_GetErrorNo(0), RIMLA_ERR_NOID);
  }
  EXPECT_EQ(RIMLA_GetErrorNo(99), RIMLA_ERR_NOID);
  EXPECT_EQ(RIMLA_GetErrorNo(-1), RIMLA_ERR_NOID);
  // Failures on absent IDs leave the live ID's own error number at 0.
  EXPECT_EQ(RIMLA_GetErrorNo(id), 0);
  EXPECT_EQ(File(), before);
  // Once freed, an ID that used to work is refused like one that never existed.
  EXPECT_EQ(RIMLA_FreeID(id), 0);
  EXPECT_EQ(RIMLA_FreeID(id), -1);
  EXPECT_EQ(RIMLA_WriteVB(id, "x"), RIMLA_ERR_NOID);
}

// ---- unbound IDs and missing files -------------------------------------

TEST_F(LogTest, UnboundIdFailsWith4211AndCreatesNothing) {
  int id = RIMLA_GetID();
  // An ID that exists but has no path returns -1 and keeps the reason under its own number,
  // whereas an absent ID makes the writers return the error number itself.
  EXPECT_EQ(RIMLA_Write(id, "x"), -1);
  EXPECT_EQ(RIMLA_WriteVB2(id, "x"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_OPEN);
  EXPECT_TRUE(DirEntries(dir_).empty());
}

// The path stays bound after a failed RIMLA_Init, and the error number
// stays 4211 through the successes that follow.
TEST_F(LogTest, MissingFileGives4211AndIsNotCreated) {
  int id = RIMLA_GetID();
  EXPECT_EQ(RIMLA_Init(id, path_.c_str(), 0), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_OPEN);
  EXPECT_FALSE(rimla_test::Exists(path_));
  EXPECT_EQ(RIMLA_Write(id, "x"), -1);
  EXPECT_FALSE(rimla_test::Exists(path_));

  // An empty file is enough for the next write to succeed without another RIMLA_Init. That write
  // fills in a whole default header and counts its one slot, Cnt=1.
  WriteFile(path_, "");
  EXPECT_EQ(RIMLA_Write(id, "bound"), 0);
  EXPECT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_OPEN);
  ExpectFile(File(), {Exact("Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,"
                            "Len=79,Max=1000,Cnt=1,Init=0      "),
                      Stamped("bound" + Blanks(59))});
  EXPECT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0);
  EXPECT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_OPEN);
}

// ---- echo ---------------------------------------------------------------

TEST_F(LogTest, EchoIsTheWholeStampedTextOncePerCall) {
  int id = Bind(Line("Time=1,StdO=1,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                     "Max=1000,Cnt=0,Init=0"));
  // The pieces are cut to fill slots of 79: 15 of stamp and 64 A, then 15 blanks, the CR mark and
  // 63 B. The lone C gets a third slot padded with 62 blanks.
  const std::string longText = Chars(64, 'A') + "\n" + Chars(63, 'B') + "\nC";
  testing::internal::CaptureStdout();
  int first = RIMLA_WriteVB(id, longText.c_str());
  // A level 2 write under Lvl=1 returns 0 although it reaches neither the echo nor the file.
  int dropped = RIMLA_Write2(id, "dropped");
  int second = RIMLA_Write(id, "n=%d%%", 7);
  std::string echo = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(second, 0);

  // stamp, text, newline; twice
  ASSERT_EQ(echo.size(), 15 + longText.size() + 1 + 15 + 4 + 1) << echo;
  EXPECT_TRUE(rimla_test::IsStamp(echo.substr(0, 15))) << echo;
  EXPECT_EQ(echo.substr(15, longText.size() + 1), longText + "\n");
  // The long text has 64 + 1 + 63 + 1 + 1 = 130 characters, so the second echo starts at 15 + 130
  // + 1 = 146.
  size_t next = 15 + longText.size() + 1;
  EXPECT_TRUE(rimla_test::IsStamp(echo.substr(next, 15))) << echo;
  EXPECT_EQ(echo.substr(next + 15), "n=7%\n");

  // Cnt counts slots, not calls: three for the long text and one for "n=7%". The echo keeps the
  // line feeds that the file turns into continuation slots.
  ExpectFile(File(), {Exact("Time=1,StdO=1,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,"
                            "Len=79,Max=1000,Cnt=4,Init=0      "),
                      Stamped(Chars(64, 'A')),
                      Exact(Blanks(15) + "|" + Chars(63, 'B')),
                      Exact(Blanks(15) + "|C" + Blanks(62)),
                      Stamped("n=7%" + Blanks(60))});
}

TEST_F(LogTest, EchoOfACutRecordIsNotCut) {
  int id = Bind(Line("Time=0,StdO=1,OverW=0,Lvl=1,Hex=1,Cut=1,CR=|,Len=79,"
                     "Max=1000,Cnt=0,Init=0"));
  // The B run starts right behind the 79th character, so a single B in the file would show a cut
  // made too late. The echo still carries all 150 characters and a newline.
  const std::string text = Chars(79, 'A') + Chars(71, 'B');
  testing::internal::CaptureStdout();
  int result = RIMLA_WriteVB(id, text.c_str());
  std::string echo = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(echo, text + "\n");
  ExpectFile(File(), {Exact("Time=0,StdO=1,OverW=0,Lvl=1,Hex=1,Cut=1,CR=|,"
                            "Len=79,Max=1000,Cnt=1,Init=0      "),
                      Exact(Chars(79, 'A'))});
}

TEST_F(LogTest, NoEchoWithoutStdO) {
  int id = Bind(Line("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                     "Max=1000,Cnt=0,Init=0"));
  testing::internal::CaptureStdout();
  int result = RIMLA_Write(id, "quiet");
  std::string echo = testing::internal::GetCapturedStdout();
  // The call must succeed, or the empty capture would prove nothing.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(echo, "");
}

}  // namespace
