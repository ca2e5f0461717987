// Hostile sizes: texts longer than the 256-byte buffers, the widest slot
// and a lead byte before a newline.
#include "log/log_fixture.h"

namespace {

using rimla_test::Blanks;
using rimla_test::Exact;
using rimla_test::Expect;
using rimla_test::ExpectFile;
using rimla_test::Line;
using rimla_test::LogTest;
using rimla_test::Chars;
using rimla_test::Stamped;
using rimla_test::WriteFile;

// Both wide headers start at Cnt=0, so the first record lands in slot 1. Line pads to 254 and adds
// CR LF, making every slot 256 bytes wide.
const std::string kWide0 = Line(
    "Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=254,Max=1000,Cnt=0,"
    "Init=0",
    254);
const std::string kWide1 = Line(
    "Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=254,Max=1000,Cnt=0,"
    "Init=0",
    254);

// Gives the header as the writer stores it, without CR LF, because Exact expects the bare slot
// text. The text must stay within 254 characters: the blank count is unsigned and would wrap.
std::string WideHeader(int time, int cnt) {
  std::string text = "Time=" + std::to_string(time) +
                     ",StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=254,"
                     "Max=1000,Cnt=" +
                     std::to_string(cnt) + ",Init=0";
  return text + Blanks(254 - text.size());
}

// The widest slot a header can ask for, whatever it asks for.
TEST_F(LogTest, LenAbove254WritesSlotsOf254) {
  // Each value must end up as 254. The header is short and lacks Cnt, which then counts from 0.
  for (const char* len : {"300", "-1", "255"}) {
    SCOPED_TRACE(len);
    int id = Bind(std::string("Time=0,OverW=0,Len=") + len + "\r\n");
    ASSERT_EQ(RIMLA_WriteVB(id, Chars(250, 'A').c_str()), 0);
    ASSERT_EQ(RIMLA_WriteVB(id, Chars(255, 'B').c_str()), 0);
    // The 250 characters fit one slot with 4 blanks behind them; the 255 need a second slot for
    // the last B. That makes three records slots, hence Cnt=3, and a file of 4 * 256 = 1024 bytes.
    ExpectFile(File(),
               {Exact(WideHeader(0, 3)), Exact(Chars(250, 'A') + Blanks(4)),
                Exact(Chars(254, 'B')), Exact("B" + Blanks(253))},
               254);
    RIMLA_FreeID(id);
  }
}

// Texts beyond 255 characters are cut at a character boundary, before or
// after the stamp is put in front.
struct LongCase {
  const char* name;
  std::string header;
  bool formatted;  // through RIMLA_Write("%s") rather than RIMLA_WriteVB
  std::string message;
  // Both lists leave out the header slot; the test puts it in front, since its Cnt follows from
  // the number of slots listed.
  std::vector<Expect> singleByte;  // slots 1.. under code page 1252
  std::vector<Expect> doubleByte;  // slots 1.. under code page 932
};
// Failure output shows the case name instead of long texts and raw lead bytes.
void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

// The limit of 255 is one more than a slot holds, so a cut text fills slot 1 and leaves one
// character for slot 2. A stamp takes 15 of the 255: 15 + 239 fill slot 1, and the continuation is
// indented by 15 blanks. The stamped messages of 250 and 246 bytes are under the limit by
// themselves and pass it only once the stamp is in front.
std::vector<LongCase> LongCases() {
  // One character under 932, two under 1252. Placed so that its first byte is the 255th, it is
  // split by the cut: 1252 keeps \x82 in a second slot, while 932 drops the half character and
  // needs no second slot.
  const std::string lead = "\x82\xa0";
  return {
      {"TextCutTo255", kWide0, false, Chars(300, 'A'),
       {Exact(Chars(254, 'A')), Exact("A" + Blanks(253))},
       {Exact(Chars(254, 'A')), Exact("A" + Blanks(253))}},
      {"FormattedCutTo255", kWide0, true, Chars(300, 'A'),
       {Exact(Chars(254, 'A')), Exact("A" + Blanks(253))},
       {Exact(Chars(254, 'A')), Exact("A" + Blanks(253))}},
      {"StampedTextCutTo255", kWide1, false,
       Chars(239, 'A') + "B" + Chars(10, 'C'),
       {Stamped(Chars(239, 'A')), Exact(Blanks(15) + "B" + Blanks(238))},
       {Stamped(Chars(239, 'A')), Exact(Blanks(15) + "B" + Blanks(238))}},
      {"StampedLongTextCutTo255", kWide1, false, Chars(300, 'A'),
       {Stamped(Chars(239, 'A')), Exact(Blanks(15) + "A" + Blanks(238))},
       {Stamped(Chars(239, 'A')), Exact(Blanks(15) + "A" + Blanks(238))}},
      {"LeadByteAtTheCutIsDropped", kWide0, false,
       Chars(254, 'A') + lead + Chars(10, 'A'),
       {Exact(Chars(254, 'A')), Exact("\x82" + Blanks(253))},
       {Exact(Chars(254, 'A'))}},
      {"FormattedLeadByteAtTheCutIsDropped", kWide0, true,
       Chars(254, 'A') + lead + Chars(10, 'A'),
       {Exact(Chars(254, 'A')), Exact("\x82" + Blanks(253))},
       {Exact(Chars(254, 'A'))}},
      {"StampedLeadByteAtTheCutIsDropped", kWide1, false,
       Chars(239, 'A') + lead + Chars(5, 'A'),
       {Stamped(Chars(239, 'A')), Exact(Blanks(15) + "\x82" + Blanks(238))},
       {Stamped(Chars(239, 'A'))}},
  };
}

class LongText : public LogTest,
                 public ::testing::WithParamInterface<LongCase> {};

TEST_P(LongText, IsCutAtACharacter) {
  const LongCase& c = GetParam();
  int id = Bind(c.header);
  int result = c.formatted ? RIMLA_Write(id, "%s", c.message.c_str())
                           : RIMLA_WriteVB(id, c.message.c_str());
  ASSERT_EQ(result, 0);
  std::vector<Expect> slots =
      rimla_test::DoubleByteCodePage() ? c.doubleByte : c.singleByte;
  int time = c.header == kWide1 ? 1 : 0;
  // The size is read before the insert, so it counts record slots only and equals the expected
  // Cnt: two slots give Cnt=2 and a file of three.
  slots.insert(slots.begin(),
               Exact(WideHeader(time, static_cast<int>(slots.size()))));
  ExpectFile(File(), slots, 254);
}

INSTANTIATE_TEST_SUITE_P(Log, LongText, ::testing::ValuesIn(LongCases()),
                         [](const auto& info) { return info.param.name; });

// A lead byte right before a newline must not let a line break into the
// slot: every slot stays Len characters and one CR LF, wherever the pair
// falls, and the next record lands where the ring says.
struct LeadNewlineCase {
  const char* name;
  int time;
  std::string message;
};
void PrintTo(const LeadNewlineCase& c, std::ostream* os) { *os << c.name; }

class LeadBeforeNewline : public LogTest,
                          public ::testing::WithParamInterface<LeadNewlineCase> {
};

// The number of slots is taken from the file, not fixed per case; the header's Cnt and the place
// of "end" are then checked against it.
TEST_P(LeadBeforeNewline, SlotKeepsItsWidth) {
  const LeadNewlineCase& c = GetParam();
  int id = Bind(Line("Time=" + std::to_string(c.time) +
                     ",StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,"
                     "Cnt=0,Init=0"));
  ASSERT_EQ(RIMLA_WriteVB(id, c.message.c_str()), 0);
  ASSERT_EQ(RIMLA_WriteVB(id, "end"), 0);
  std::string file = File();
  ASSERT_EQ(file.size() % 81, 0u) << "[" << file << "]";
  size_t slots = file.size() / 81;
  // At least the header, one slot for the message and one for "end".
  ASSERT_GE(slots, 3u);
  for (size_t k = 0; k < slots; ++k) {
    std::string slot = rimla_test::Slot(file, k);
    EXPECT_EQ(slot.substr(79), "\r\n") << "slot " << k;
    // The first CR or LF in a slot must be the one at offset 79, so a newline left inside the text
    // shows up here even when the file size is still a multiple of 81.
    EXPECT_EQ(slot.find_first_of("\r\n"), 79u) << "slot " << k << " [" << slot
                                                << "]";
  }
  EXPECT_EQ(file.substr(0, 81),
            Line("Time=" + std::to_string(c.time) +
                 ",StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=" +
                 std::to_string(slots - 1) + ",Init=0"));
  // "end" must fill the last slot alone: 15 + 3 + 61 = 79 with a stamp, 3 + 76 = 79 without.
  std::string last = rimla_test::Slot(file, slots - 1);
  if (c.time)
    EXPECT_TRUE(rimla_test::StampedSlot(last, "end" + Blanks(61) + "\r\n"));
  else
    EXPECT_EQ(last, "end" + Blanks(76) + "\r\n");
}

// The run lengths place the pair around the slot's edge. After 77 characters it takes bytes 78 and
// 79; after 78 the lead byte is the 79th and the newline falls behind the edge; after 79 the pair
// starts beyond a full slot. With a stamp, 15 + 62 = 77 gives the first of these again, and 15 +
// 64 = 79 fills the slot so that the pair opens the continuation.
INSTANTIATE_TEST_SUITE_P(
    Log, LeadBeforeNewline,
    ::testing::Values(
        LeadNewlineCase{"Short", 0, "a\x81\nb"},
        LeadNewlineCase{"Alone", 0, "\x81\n"},
        LeadNewlineCase{"PairOnLastTwoBytes", 0, Chars(77, 'a') + "\x81\nc"},
        LeadNewlineCase{"LeadOnLastByte", 0, Chars(78, 'a') + "\x81\nc"},
        LeadNewlineCase{"TwoPairs", 0, Chars(76, 'a') + "\x81\n\x81\nd"},
        LeadNewlineCase{"AtTheEnd", 0, Chars(79, 'a') + "\x81\n"},
        LeadNewlineCase{"StampedPairOnLastTwoBytes", 1,
                        Chars(62, 'a') + "\x81\nc"},
        LeadNewlineCase{"StampedContinuation", 1,
                        Chars(64, 'a') + "\x81\n" + Chars(61, 'b') + "\x81\nc"},
        LeadNewlineCase{"StampedMany", 1,
                        "\x81\n\x81\n\x81\n" + Chars(100, 'x') + "\x81\n\x81\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
