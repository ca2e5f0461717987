// Text records as they land in the ring: one slot or several, stamped or
// not, cut, wrapped at Max, the CR substitute, levels and Init.
#include <ctime>

#include "log/log_fixture.h"

namespace {

using rimla_test::Blanks;
using rimla_test::Exact;
using rimla_test::Expect;
using rimla_test::ExpectFile;
using rimla_test::Stamped;
using rimla_test::Zero;
using rimla_test::Line;
using rimla_test::LogTest;
using rimla_test::Chars;

// One row of the layout table: the file as it stands, one message, and the file as it must be
// afterwards. The test joins the `before` entries with nothing between them, so an entry must be a
// complete line by itself.
struct RecordCase {
  const char* name;
  std::vector<std::string> before;  // the file's lines before the write
  std::string message;              // written with RIMLA_WriteVB
  std::vector<Expect> after;        // the file's slots afterwards
  // Slot length that ExpectFile cuts the file by; it must agree with the Len in the row's header,
  // so it is 79 except in WiderSlots, where it is 100.
  size_t len;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// 73 characters long, so stored in a 79-character slot it is followed by 6 blanks. A second digit
// in Cnt takes one of them: Cnt=10 leaves 5.
const char* const kDefaultNoOverW =
    "Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=0,Init=0";

// A time stamp takes 15 of the 79 characters of a slot, which leaves 64 for text: A64 and B64 just
// fill a stamped slot.
const std::string A64 = Chars(64, 'A'), B64 = Chars(64, 'B');
// Without a stamp the text has the whole slot, so these fill one exactly and a single further
// character needs a second slot.
const std::string A79 = Chars(79, 'A'), B79 = Chars(79, 'B');

// Cnt is the slot written last, so a record starts at Cnt+1 and leaves Cnt at its own last slot.
// In Example150FromCnt7 the 150 characters split into 64, 64 and 22 for slots 8, 9 and 10, and Cnt
// becomes 10. Only the first slot is stamped; the others start with 15 blanks to line up below it.
// Slots 1 to 7, which the file did not have yet, are expected as Zero(). With Cut=1 the same
// message keeps its first 64 characters and Cnt stops at 8.
std::vector<RecordCase> RecordCases() {
  // Past Max the ring goes on at slot 1, even inside a record: with Max=3 and Cnt=2 the three
  // parts land in slots 3, 1 and 2, and Cnt ends at 2 again. A Cnt of 3, 10 or -1 under Max=3 also
  // leads to slot 1, and Max=0 leaves slot 1 as the only one. A newline counts as a character of
  // the text, so after 79 others its substitute opens the next slot.
  return {
      {"Stamped64FillsOneSlot",
       {Line(kDefaultNoOverW)},
       A64,
       {Exact("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=1,Init=0      "),
        Stamped(A64)},
       79},
      {"Stamped65TakesTwoSlots",
       {Line(kDefaultNoOverW)},
       A64 + "B",
       {Exact("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=2,Init=0      "),
        Stamped(A64), Exact(Blanks(15) + "B" + Blanks(63))},
       79},
      {"EmptyStampedMessage",
       {Line(kDefaultNoOverW)},
       "",
       {Exact("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=1,Init=0      "),
        Stamped(Blanks(64))},
       79},
      {"Plain79FillsOneSlot",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
             "Cnt=0,Init=0")},
       A79,
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=1,Init=0      "),
        Exact(A79)},
       79},
      {"Plain80TakesTwoSlots",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
             "Cnt=0,Init=0")},
       A79 + "B",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=2,Init=0      "),
        Exact(A79), Exact("B" + Blanks(78))},
       79},
      {"Example150FromCnt7",
       {Line("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
             "Cnt=7,Init=0")},
       A64 + B64 + Chars(22, 'C'),
       {Exact("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=10,Init=0     "),
        Zero(), Zero(), Zero(), Zero(), Zero(), Zero(), Zero(), Stamped(A64),
        Exact(Blanks(15) + B64), Exact(Blanks(15) + Chars(22, 'C') + Blanks(42))},
       79},
      {"Example150Cut",
       {Line("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=1,CR=|,Len=79,Max=1000,"
             "Cnt=7,Init=0")},
       A64 + B64 + Chars(22, 'C'),
       {Exact("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=1,CR=|,Len=79,Max=1000,"
              "Cnt=8,Init=0      "),
        Zero(), Zero(), Zero(), Zero(), Zero(), Zero(), Zero(), Stamped(A64)},
       79},
      {"CutPlain",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=1,CR=|,Len=79,Max=1000,"
             "Cnt=0,Init=0")},
       A79 + "BBBBBBBBBB",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=1,CR=|,Len=79,Max=1000,"
              "Cnt=1,Init=0      "),
        Exact(A79)},
       79},
      {"NewlineShowsAsCr",
       {Line(kDefaultNoOverW)},
       "a\nb",
       {Exact("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=1,Init=0      "),
        Stamped("a|b" + Blanks(61))},
       79},
      {"NewlineShowsAsOwnCr",
       {Line("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=#,Len=79,Max=1000,"
             "Cnt=0,Init=0")},
       "a\nb\n",
       {Exact("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=#,Len=79,Max=1000,"
              "Cnt=1,Init=0      "),
        Stamped("a#b#" + Blanks(60))},
       79},
      {"NewlineStartsContinuation",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
             "Cnt=0,Init=0")},
       A79 + "\nB",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=2,Init=0      "),
        Exact(A79), Exact("|B" + Blanks(77))},
       79},
      {"WiderSlots",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=100,Max=1000,"
             "Cnt=0,Init=0",
             100)},
       Chars(100, 'A') + "B",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=100,Max=1000,"
              "Cnt=2,Init=0" +
              Blanks(26)),
        Exact(Chars(100, 'A')), Exact("B" + Blanks(99))},
       100},
      {"CntAtMaxWrapsToSlot1",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=3,"
             "Cnt=3,Init=0"),
        Line("old1"), Line("old2"), Line("old3")},
       "new",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=3,"
              "Cnt=1,Init=0         "),
        Exact("new" + Blanks(76)), Exact("old2" + Blanks(75)),
        Exact("old3" + Blanks(75))},
       79},
      {"CntAboveMaxWrapsToSlot1",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=3,"
             "Cnt=10,Init=0")},
       "new",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=3,"
              "Cnt=1,Init=0         "),
        Exact("new" + Blanks(76))},
       79},
      {"NegativeCntWrapsToSlot1",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=3,"
             "Cnt=-1,Init=0")},
       "new",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=3,"
              "Cnt=1,Init=0         "),
        Exact("new" + Blanks(76))},
       79},
      {"MaxZeroAlwaysSlot1",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=0,"
             "Cnt=1,Init=0"),
        Line("old1")},
       "new",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=0,"
              "Cnt=1,Init=0         "),
        Exact("new" + Blanks(76))},
       79},
      {"ThreeSlotRecordWrapsMidRecord",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=3,"
             "Cnt=2,Init=0")},
       A79 + B79 + Chars(22, 'C'),
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=3,"
              "Cnt=2,Init=0         "),
        Exact(B79), Exact(Chars(22, 'C') + Blanks(57)), Exact(A79)},
       79},
      {"Cnt5InOneLineFile",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
             "Cnt=5,Init=0")},
       "six",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=6,Init=0      "),
        Zero(), Zero(), Zero(), Zero(), Zero(), Exact("six" + Blanks(76))},
       79},
      {"InitEmptiesBeforeTheRecord",
       {Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
             "Cnt=2,Init=1"),
        Line("old1"), Line("old2")},
       "fresh",
       {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
              "Cnt=1,Init=0      "),
        Exact("fresh" + Blanks(74))},
       79},
  };
}

// Joins the log fixture with a table row as parameter; GoogleTest builds a new fixture object for
// each row.
class RecordLayout : public LogTest,
                     public ::testing::WithParamInterface<RecordCase> {};

// Compares the file as a whole and not just the new record, so a write that disturbs older slots,
// the header or the file's length fails here too.
TEST_P(RecordLayout, FileHoldsExactlyTheseSlots) {
  const RecordCase& c = GetParam();
  std::string before;
  for (const std::string& line : c.before) before += line;
  int id = Bind(before);
  // A failed write ends the test at once, since the comparison below would only add noise.
  ASSERT_EQ(RIMLA_WriteVB(id, c.message.c_str()), 0);
  ExpectFile(File(), c.after, c.len);
  EXPECT_EQ(RIMLA_GetErrorNo(id), 0);
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits or underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(Log, RecordLayout, ::testing::ValuesIn(RecordCases()),
                         [](const auto& info) { return info.param.name; });

// The stamp is the local time of the call, month/day hours:minutes:seconds.
TEST_F(LogTest, StampIsTheLocalTimeOfTheCall) {
  // The default header has Time=1, without which slot 1 would start with the text itself.
  int id = Bind(Line(kDefaultNoOverW));
  // Taken before and after the write, the two times enclose the moment at which the stamp was
  // made.
  std::time_t start = std::time(nullptr);
  ASSERT_EQ(RIMLA_Write(id, "x"), 0);
  std::time_t end = std::time(nullptr);
  // The 15 characters include the blank that parts the stamp from the text.
  std::string stamp = rimla_test::Slot(File(), 1).substr(0, 15);
  bool matched = false;
  // Tries each second from start to end, so a write that crosses a second boundary still passes:
  // with start 100 and end 101, a stamp of either second matches.
  for (std::time_t t = start; t <= end && !matched; ++t) {
    std::tm local{};
#ifdef _WIN32
    // The two platform calls take their arguments in opposite order.
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char text[32];
    // The blank at the end of the format belongs to the stamp; without it the 14 characters made
    // here could never equal the 15 cut from the slot.
    std::strftime(text, sizeof text, "%m/%d %H:%M:%S ", &local);
    matched = stamp == text;
  }
  EXPECT_TRUE(matched) << "stamp [" << stamp << "]";
}

// Records follow one another in the ring: the second call starts where the
// first one's last slot left Cnt.
TEST_F(LogTest, RecordsFollowEachOther) {
  // Time=0 keeps the clock out of the expected bytes.
  int id = Bind(Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                     "Max=1000,Cnt=0,Init=0"));
  // 83 characters take slots 1 and 2, so the next record must start in slot 3 and leave Cnt=3.
  ASSERT_EQ(RIMLA_WriteVB(id, (A79 + "tail").c_str()), 0);
  ASSERT_EQ(RIMLA_Write(id, "n=%d", 42), 0);
  ExpectFile(File(),
             {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                    "Max=1000,Cnt=3,Init=0      "),
              Exact(A79), Exact("tail" + Blanks(75)),
              Exact("n=42" + Blanks(75))});
}

// A double-byte character never straddles two slots; under a single-byte
// code page the same bytes are two characters and split where they fall.
TEST_F(LogTest, DoubleByteCharacterMovesWholeToTheNextSlot) {
  // A stamped slot has room for 64 bytes of text. The 63 letters leave one free, so the two-byte
  // character that follows would lie across the slot boundary.
  int id = Bind(Line(kDefaultNoOverW));
  ASSERT_EQ(RIMLA_WriteVB(id, (Chars(63, 'a') + "\x82\xa0" + "z").c_str()), 0);
  std::string file = File();
  // The outcome depends on the code page of the machine. On a double-byte page the free byte
  // becomes a blank and both bytes open slot 2; otherwise the first byte fills slot 1 and the
  // second goes on in slot 2. Cnt is 2 either way.
  if (rimla_test::DoubleByteCodePage()) {
    ExpectFile(file, {Exact("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,"
                            "Len=79,Max=1000,Cnt=2,Init=0      "),
                      Stamped(Chars(63, 'a') + " "),
                      Exact(Blanks(15) + "\x82\xa0" "z" + Blanks(61))});
  } else {
    ExpectFile(file, {Exact("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,"
                            "Len=79,Max=1000,Cnt=2,Init=0      "),
                      Stamped(Chars(63, 'a') + "\x82"),
                      Exact(Blanks(15) + "\xa0" "z" + Blanks(62))});
  }
}

// ---- levels -------------------------------------------------------------

using Writer = int (*)(int, const char*);
// These wrappers give the six write calls one signature, so that a table can hold them as a
// Writer. The variadic ones get the text as an argument of "%s", never as the format.
int Write1(int id, const char* t) { return RIMLA_Write(id, "%s", t); }
int Write2(int id, const char* t) { return RIMLA_Write2(id, "%s", t); }
int Write3(int id, const char* t) { return RIMLA_Write3(id, "%s", t); }
int WriteVB1(int id, const char* t) { return RIMLA_WriteVB(id, t); }
int WriteVB2(int id, const char* t) { return RIMLA_WriteVB2(id, t); }
int WriteVB3(int id, const char* t) { return RIMLA_WriteVB3(id, t); }

// A row pairs a Lvl with a write call; `written` is true just when the call's level, 1 to 3, is
// not above Lvl.
struct LevelCase {
  const char* name;
  const char* lvl;  // the header's Lvl value
  Writer write;
  bool written;
};
// Shows the row by name in GoogleTest's messages, as for RecordCase.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class Levels : public LogTest, public ::testing::WithParamInterface<LevelCase> {
};

// The file starts with one old record and Cnt=1, so a dropped record can be told from one written
// over slot 1 and from one added in slot 2.
TEST_P(Levels, DropOrWrite) {
  const LevelCase& c = GetParam();
  std::string before =
      Line(std::string("Time=0,StdO=0,OverW=0,Lvl=") + c.lvl +
           ",Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=1,Init=0") +
      Line("old");
  int id = Bind(before);
  // A record dropped for its level is no error: the call returns 0 just as for one that is
  // written.
  EXPECT_EQ(c.write(id, "rec"), 0);
  if (c.written) {
    ExpectFile(File(),
               {Exact(std::string("Time=0,StdO=0,OverW=0,Lvl=") + c.lvl +
                      ",Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=2,Init=0" +
                      Blanks(std::strlen(c.lvl) == 1 ? 6 : 5)),
                Exact("old" + Blanks(76)), Exact("rec" + Blanks(76))});
  } else {
    // The bytes must be the same as before, so a dropped record may not move Cnt either.
    EXPECT_EQ(File(), before);
  }
}

// The rows sit on both sides of the limit: with Lvl=2 a level 2 record is kept and a level 3 one
// dropped. Lvl 0 and -1 drop even level 1.
INSTANTIATE_TEST_SUITE_P(
    Log, Levels,
    ::testing::Values(LevelCase{"Lvl1Write", "1", Write1, true},
                      LevelCase{"Lvl1Write2", "1", Write2, false},
                      LevelCase{"Lvl1Write3", "1", Write3, false},
                      LevelCase{"Lvl1WriteVB", "1", WriteVB1, true},
                      LevelCase{"Lvl1WriteVB2", "1", WriteVB2, false},
                      LevelCase{"Lvl1WriteVB3", "1", WriteVB3, false},
                      LevelCase{"Lvl2Write2", "2", Write2, true},
                      LevelCase{"Lvl2WriteVB3", "2", WriteVB3, false},
                      LevelCase{"Lvl3Write3", "3", Write3, true},
                      LevelCase{"Lvl3WriteVB3", "3", WriteVB3, true},
                      LevelCase{"Lvl0Write", "0", Write1, false},
                      LevelCase{"LvlNegativeWrite", "-1", Write1, false},
                      LevelCase{"LvlNegativeWriteVB", "-1", WriteVB1, false}),
    [](const auto& info) { return info.param.name; });

// Init empties the file even when the record that met it is then dropped.
TEST_F(LogTest, InitEmptiesAlsoForADroppedRecord) {
  // Lvl=1 drops the Write2 record, while Init=1 asks for an empty file; the two must not depend on
  // each other.
  int id = Bind(Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                     "Max=1000,Cnt=2,Init=1") +
                Line("old1") + Line("old2"));
  EXPECT_EQ(RIMLA_Write2(id, "dropped"), 0);
  // Only the header line is left, with Cnt back at 0 and Init cleared, so the next call does not
  // empty the file again.
  EXPECT_EQ(File(), Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                         "Max=1000,Cnt=0,Init=0"));
}

// ---- finished texts are never formatted again --------------------------

TEST_F(LogTest, PercentSignsAreWrittenUnchanged) {
  // Lvl=3 lets the level 2 and level 3 calls below through.
  int id = Bind(Line("Time=0,StdO=0,OverW=0,Lvl=3,Hex=1,Cut=0,CR=|,Len=79,"
                     "Max=1000,Cnt=0,Init=0"));
  // Used as a format, this text would fetch arguments that were not passed, and %n would even
  // write through one.
  ASSERT_EQ(RIMLA_WriteVB(id, "vb 100%d %s %% %n"), 0);
  ASSERT_EQ(RIMLA_WriteVB3(id, "%s%s%s"), 0);
  // The format is applied once; percent signs that come in with an argument stay as they are.
  ASSERT_EQ(RIMLA_Write(id, "value [%s]", "50%d %s %%"), 0);
  // Here %% in the format does shrink to one sign, while the argument "%n" is copied, which gives
  // "42% of %n".
  ASSERT_EQ(RIMLA_Write2(id, "%d%% of %s", 42, "%n"), 0);
  ExpectFile(File(), {Exact("Time=0,StdO=0,OverW=0,Lvl=3,Hex=1,Cut=0,CR=|,"
                            "Len=79,Max=1000,Cnt=4,Init=0      "),
                      Exact("vb 100%d %s %% %n" + Blanks(62)),
                      Exact("%s%s%s" + Blanks(73)),
                      Exact("value [50%d %s %%]" + Blanks(61)),
                      Exact("42% of %n" + Blanks(70))});
}

// A null format or text writes nothing and fails.
TEST_F(LogTest, NullFormatOrTextWritesNothing) {
  // A dropped record returns 0, so Lvl=3 is needed to be sure that the -1 of the level 2 and 3
  // calls comes from the null pointer.
  std::string before = Line("Time=0,StdO=0,OverW=0,Lvl=3,Hex=1,Cut=0,CR=|,"
                            "Len=79,Max=1000,Cnt=0,Init=0");
  int id = Bind(before);
  EXPECT_EQ(RIMLA_Write(id, nullptr), -1);
  EXPECT_EQ(RIMLA_Write2(id, nullptr), -1);
  EXPECT_EQ(RIMLA_Write3(id, nullptr), -1);
  EXPECT_EQ(RIMLA_WriteVB(id, nullptr), -1);
  EXPECT_EQ(RIMLA_WriteVB2(id, nullptr), -1);
  EXPECT_EQ(RIMLA_WriteVB3(id, nullptr), -1);
  // Six failed calls must leave Cnt at 0 and add no slot.
  EXPECT_EQ(File(), before);
}

}  // namespace
