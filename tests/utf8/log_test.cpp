// Log files under code page 65001: a character that would straddle the end
// of a slot, of the 255-byte cut or of Cut 1 moves or goes whole; a
// byte-order mark before the header is passed over; every file written from
// well-formed text is well-formed UTF-8 (checked by the fixture).
#include <string>

#include "utf8_support.h"

namespace {

using utf8_test::kFour;
using utf8_test::kThree;
using utf8_test::kTwo;
using utf8_test::OfLength;
using utf8_test::Utf8LogTest;
using utf8_test::WriteFile;

const std::string kPlain = "Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0";
const std::string kStamped = "Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0";

std::string Blanks(std::size_t n) { return std::string(n, ' '); }
std::string Padded(const std::string& text, std::size_t len = 79) {
  return text + Blanks(len - text.size());
}
bool IsStamp(const std::string& slot) {
  return slot.size() >= 15 && slot[2] == '/' && slot[5] == ' ' && slot[8] == ':' &&
         slot[11] == ':' && slot[14] == ' ';
}

// A character of each length, placed so that it begins one, two or three
// bytes before the end of the first slot, under Time 0 and under Time 1.
struct SlotCase {
  int bytes;
  int inside;  // bytes of the character that would still fit the slot
  bool time;
};
void PrintTo(const SlotCase& c, std::ostream* out) {
  *out << c.bytes << "-byte character, " << c.inside << " inside, Time " << c.time;
}

class SlotBoundary : public Utf8LogTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotBoundary, CharacterMovesWholeToTheNextSlot) {
  const SlotCase& c = GetParam();
  const int id = Bind(c.time ? kStamped : kPlain);
  const std::size_t room = c.time ? 79 - 15 : 79;  // message bytes in the first slot
  const std::string head(room - c.inside, 'a');
  const std::string tail = kThree + "end";
  const std::string message = head + OfLength(c.bytes) + tail;
  ASSERT_EQ(RIMLA_WriteVB(id, message.c_str()), 0);
  ASSERT_EQ(Slots(), 2u);
  const std::string first = Slot(1);
  const std::string second = Slot(2);
  if (c.time) {
    EXPECT_TRUE(IsStamp(first)) << first;
    EXPECT_EQ(first.substr(15), head + Blanks(c.inside));
    EXPECT_EQ(second, Padded(Blanks(15) + OfLength(c.bytes) + tail));
  } else {
    EXPECT_EQ(first, head + Blanks(c.inside));
    EXPECT_EQ(second, Padded(OfLength(c.bytes) + tail));
  }
  RIMLA_FreeID(id);
}

INSTANTIATE_TEST_SUITE_P(Table, SlotBoundary,
                         ::testing::Values(SlotCase{2, 1, false}, SlotCase{3, 1, false},
                                           SlotCase{3, 2, false}, SlotCase{4, 1, false},
                                           SlotCase{4, 2, false}, SlotCase{4, 3, false},
                                           SlotCase{2, 1, true}, SlotCase{3, 2, true},
                                           SlotCase{4, 1, true}, SlotCase{4, 3, true}));

TEST_F(Utf8LogTest, ALongRecordOfEveryLengthStaysWellFormedInEverySlot) {
  // 255 bytes of mixed characters over four slots; each slot alone and the
  // record joined again are well-formed, and no character is lost.
  const int id = Bind(kStamped);
  std::string message;
  for (int i = 0; message.size() + 4 <= 240; ++i) message += OfLength(1 + i % 4);
  ASSERT_EQ(RIMLA_WriteVB(id, message.c_str()), 0);
  std::string joined = Slot(1).substr(15);
  for (std::size_t k = 2; k <= Slots(); ++k) {
    EXPECT_TRUE(utf8_test::WellFormed(Slot(k))) << "slot " << k;
    EXPECT_EQ(Slot(k).substr(0, 15), Blanks(15));
    joined += Slot(k).substr(15);
  }
  std::string characters;
  for (char ch : joined)
    if (ch != ' ') characters += ch;
  EXPECT_EQ(characters, message);
  RIMLA_FreeID(id);
}

TEST_F(Utf8LogTest, CutKeepsTheFirstSlotWhole) {
  const int id = Bind("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=1");
  for (int bytes = 2; bytes <= 4; ++bytes) {
    const std::string message = std::string(78, 'a') + OfLength(bytes) + "rest";
    ASSERT_EQ(RIMLA_WriteVB(id, message.c_str()), 0);
    EXPECT_EQ(Slot(bytes - 1), std::string(78, 'a') + " ") << bytes;
  }
  EXPECT_EQ(Slots(), 3u);
  RIMLA_FreeID(id);
}

TEST_F(Utf8LogTest, StampedRecordIsCutAtACharacterBoundary) {
  // A stamp and 240 bytes fill the 255-byte record text; an emoji at bytes
  // 238 to 241 of the message does not fit and goes whole.
  len_ = 254;
  const int id = Bind("Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,Len=254");
  const std::string message = std::string(238, 'a') + kFour + "zz";
  ASSERT_EQ(RIMLA_Write(id, "%s", message.c_str()), 0);
  ASSERT_EQ(Slots(), 1u);
  EXPECT_EQ(Slot(1).substr(15), std::string(238, 'a') + Blanks(254 - 15 - 238));
  RIMLA_FreeID(id);
}

TEST_F(Utf8LogTest, FormattedMessageIsCutAtACharacterBoundary) {
  len_ = 254;
  const int id = Bind("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,Len=254");
  // 253 bytes and a kanji: the 255-byte cut keeps the 253 bytes alone.
  ASSERT_EQ(RIMLA_Write(id, "%s%s", std::string(253, 'c').c_str(), kThree.c_str()), 0);
  ASSERT_EQ(Slots(), 1u);  // 253 bytes fit one slot of 254
  EXPECT_EQ(Slot(1), std::string(253, 'c') + " ");
  RIMLA_FreeID(id);
}

// ---- the byte-order mark ---------------------------------------------------

TEST_F(Utf8LogTest, ByteOrderMarkBeforeTheHeaderIsPassedOverAndNotWrittenBack) {
  // The first key behind the mark is found: Cnt 5 sends the record to slot 6.
  WriteFile(path_, "\xEF\xBB\xBF" "Cnt=5,Time=0,OverW=0\r\n");
  const int id = RIMLA_GetID();
  ASSERT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0) << RIMLA_GetErrorNo(id);
  ASSERT_EQ(RIMLA_WriteVB(id, ("mark " + kTwo).c_str()), 0);
  EXPECT_EQ(Slot(0), Padded("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=6,Init=0"));
  EXPECT_EQ(Slot(6), Padded("mark " + kTwo));
  RIMLA_FreeID(id);
}

TEST_F(Utf8LogTest, ByteOrderMarkOnlyBeforeTheHeader) {
  // Anywhere else the mark is part of the text: here it makes the key
  // unknown, so Lvl keeps its default and Cnt is read.
  WriteFile(path_, "Time=0,OverW=0,\xEF\xBB\xBFLvl=0,Cnt=2\r\n");
  const int id = RIMLA_GetID();
  ASSERT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0);
  ASSERT_EQ(RIMLA_WriteVB(id, "level 1"), 0);
  EXPECT_EQ(Slot(3), Padded("level 1"));
  RIMLA_FreeID(id);
}

// ---- the echo and the dump ---------------------------------------------------

TEST_F(Utf8LogTest, DumpOfUtf8TextIsWellFormedInEveryRow) {
  const int id = Bind(kStamped);
  const std::string block = "Gr\xC3\xBC\xC3\x9F" "e aus " + kThree + "\xE4\xBA\xAC " + kFour +
                            std::string(1, '\0') + "\xFF\x80" + kFour + kThree + kTwo;
  ASSERT_EQ(RIMLA_WriteHexVB(id, block.data(), static_cast<unsigned>(block.size()),
                             ("title " + kFour).c_str()),
            0);
  const std::size_t rows = (block.size() + 15) / 16;
  ASSERT_EQ(Slots(), 2 + rows);
  for (std::size_t k = 3; k < 3 + rows; ++k) {
    const std::string row = Slot(k);
    EXPECT_EQ(row.substr(0, 78).find_first_of(std::string("\0\n", 2)), std::string::npos);
    EXPECT_EQ(row[78], ' ') << "rows are 78 bytes: " << Printable(row);
  }
  RIMLA_FreeID(id);
}

}  // namespace
