// A dump as a whole: its title, its heading line, the header settings that
// govern it, and its failures.
#include "hexdump/log_fixture.h"

namespace hexdump_test {
namespace {

const unsigned char kFive[] = {0x41, 0x42, 0x00, 0x7F, 0xB1};
// The text column shows 00 and 7F as dots but passes B1 through as the raw byte; places past the
// fifth byte are blank, so the row keeps its width.
const char kFiveRow[] =
    "     00000000|41 42 00 7F B1         |                       |AB..\xB1           ";
const char kEmptyRow[] =
    "     00000000|                       |                       |                ";
// Five blanks, eight offset digits, two hex columns of 23, sixteen text places and three bars: 5 +
// 8 + 46 + 16 + 3 = 78. A miscounted blank in either literal stops the build here.
static_assert(sizeof kFiveRow - 1 == 78 && sizeof kEmptyRow - 1 == 78);

TEST_F(HexLogTest, TitleCarriesTheStampOtherLinesStartInColumnOne) {
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "five bytes"), 0);
  ExpectDump("five bytes", kFive, {kFiveRow});
  std::string base = Slot(2);
  EXPECT_EQ(base.substr(0, 5), "BASE ");
  // The eight address digits at offsets 5 to 12 are skipped because they can differ from run to
  // run. The heading is 78 characters long, so the blank at the end is the padding to a slot's 79.
  EXPECT_EQ(base.substr(13),
            "|+0 +1 +2 +3 +4 +5 +6 +7|+8 +9 +A +B +C +D +E +F|0123456789ABCDEF ");
}

TEST_F(HexLogTest, WithoutTimeTheTitleHasNoStamp) {
  // The edit is made after the fixture has set up the log, so the dump has to take the setting
  // from the file's header when it is called.
  EditHeader("Time=1", "Time=0");
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "five bytes"), 0);
  EXPECT_EQ(Slot(1), Pad("five bytes"));
  EXPECT_EQ(Slot(2), Pad(BaseLine(kFive)));
  EXPECT_EQ(Slot(3), Pad(kFiveRow));
  EXPECT_EQ(Cnt(), 3u);
}

TEST_F(HexLogTest, FormatTakesItsValuesOnce) {
  // The value "50%d" holds a conversion itself. If the finished title went through a second
  // formatting, that %d would ask for an argument nobody passed.
  ASSERT_EQ(RIMLA_WriteHex(id_, kFive, 5, "dump %d of %s at %03u", 42, "50%d", 7u), 0);
  ExpectDump("dump 42 of 50%d at 007", kFive, {kFiveRow});
}

TEST_F(HexLogTest, FixedArgumentTitleIsNeverAFormat) {
  // No values follow the title, so treating it as a format would make %s and %n use arguments that
  // do not exist.
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "100%s %d%% %n"), 0);
  ExpectDump("100%s %d%% %n", kFive, {kFiveRow});
}

TEST_F(HexLogTest, DumpsFollowOneAnotherAndTextRecords) {
  ASSERT_EQ(RIMLA_Write(id_, "before"), 0);
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "first"), 0);
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 0, "second"), 0);
  // One slot for the text record and three for each dump make 7. The dump of length 0 still writes
  // its title, its heading with the block's address, and one blank row.
  EXPECT_EQ(RecordSlots(), 7u);
  EXPECT_EQ(Cnt(), 7u);
  ExpectTitleSlot(2, "first");
  EXPECT_EQ(Slot(3), Pad(BaseLine(kFive)));
  EXPECT_EQ(Slot(4), Pad(kFiveRow));
  ExpectTitleSlot(5, "second");
  EXPECT_EQ(Slot(6), Pad(BaseLine(kFive)));
  EXPECT_EQ(Slot(7), Pad(kEmptyRow));
}

// A title longer than its slot goes on in the next slot like any record,
// and the heading line follows it; with Cut 1 the rest of it is dropped.
TEST_F(HexLogTest, LongTitleContinuesBeforeTheBaseLine) {
  std::string title;
  for (int i = 0; i < 10; ++i) title += "0123456789";
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, title.c_str()), 0);
  EXPECT_EQ(RecordSlots(), 4u);
  EXPECT_EQ(Cnt(), 4u);
  ExpectTitleSlot(1, title.substr(0, 64));
  // The stamp and the blank behind it take 15 columns, which leaves 64 for the title. Of the 100
  // characters, the other 36 go to slot 2, indented by 15 blanks so that they line up under the
  // first 64.
  EXPECT_EQ(Slot(2), Pad(std::string(15, ' ') + title.substr(64)));
  EXPECT_EQ(Slot(3), Pad(BaseLine(kFive)));
  EXPECT_EQ(Slot(4), Pad(kFiveRow));
}

TEST_F(HexLogTest, CutKeepsTheFirstSlotOfALongTitle) {
  EditHeader("Cut=0", "Cut=1");
  std::string title(100, 'T');
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, title.c_str()), 0);
  ExpectDump(title.substr(0, 64), kFive, {kFiveRow});
}

// With Hex 0 nothing is formatted: the bogus string value and the
// unreadable block would crash a dump that looked at them.
TEST_F(HexLogTest, HexZeroWritesNothingAndReadsNoValue) {
  ASSERT_EQ(RIMLA_Write(id_, "before"), 0);
  EditHeader("Hex=1", "Hex=0");
  // Taken after the header edit, so the comparison below covers only what the two dump calls do to
  // the file.
  const std::string before = ReadAll();
  const char* bogus = reinterpret_cast<const char*>(guard_.Unreadable());
  EXPECT_EQ(RIMLA_WriteHex(id_, guard_.Unreadable(), 16, "%s", bogus), 0);
  EXPECT_EQ(RIMLA_WriteHexVB(id_, guard_.Unreadable(), 16, "title"), 0);
  EXPECT_EQ(ReadAll(), before);
  // The one record counted is the text record written before Hex was turned off.
  EXPECT_EQ(Cnt(), 1u);
}

TEST_F(HexLogTest, LevelZeroKeepsDumpsAndDropsTextRecords) {
  EditHeader("Lvl=1", "Lvl=0");
  // A record dropped because of the level counts as success: the call returns 0 and no slot is
  // used. The dump that follows therefore lands in slot 1.
  EXPECT_EQ(RIMLA_Write(id_, "dropped"), 0);
  EXPECT_EQ(RecordSlots(), 0u);
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "kept"), 0);
  EXPECT_EQ(RIMLA_Write(id_, "dropped too"), 0);
  ExpectDump("kept", kFive, {kFiveRow});
}

TEST_F(HexLogTest, NegativeLevelDropsTheWholeDump) {
  EditHeader("Lvl=1", "Lvl=-1");
  // Both entry points must return 0 and leave the whole file, header included, byte for byte as it
  // was.
  const std::string before = ReadAll();
  EXPECT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "dropped"), 0);
  EXPECT_EQ(RIMLA_WriteHex(id_, kFive, 5, "dropped %d", 1), 0);
  EXPECT_EQ(ReadAll(), before);
}

TEST_F(HexLogTest, NullAddressWithLengthZeroIsAnEmptyDump) {
  // A null address is accepted only because the length is 0; the table of refused calls below has
  // the same address with lengths 1 and 16.
  ASSERT_EQ(RIMLA_WriteHexVB(id_, nullptr, 0, "nothing"), 0);
  ExpectDump("nothing", nullptr, {kEmptyRow});
  EXPECT_EQ(Slot(2), Pad("BASE 00000000|+0 +1 +2 +3 +4 +5 +6 +7|+8 +9 +A +B +C +D +E +F|"
                         "0123456789ABCDEF"));
}


// Calls that must fail before writing anything.  The block is unreadable,
// so a call that touched one of its bytes crashes.
struct Refused {
  const char* name;
  bool nullAddress;
  unsigned length;
  bool nullTitle;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Refused. A failure then shows the case's name instead of the raw bytes of the struct.
void PrintTo(const Refused& c, std::ostream* out) { *out << c.name; }

// The lengths start at 2^31, where a signed 32-bit int turns negative. Those near 2^32 would wrap
// if rounded up to whole rows in 32 bits: 0xFFFFFFF1 + 15 gives 0 and 0xFFFFFFFF + 15 gives 14,
// both meaning no rows at all.
const Refused kRefused[] = {
    {"LengthOf2To31", false, 0x80000000u, false},
    {"LengthOf2To31Plus16", false, 0x80000010u, false},
    {"LengthMinus1", false, 0xFFFFFFFFu, false},
    {"LengthMinus14", false, 0xFFFFFFF2u, false},
    {"LengthMinus15", false, 0xFFFFFFF1u, false},
    {"NullAddressWithLength", true, 1, false},
    {"NullAddressWithLength16", true, 16, false},
    {"NullTitle", false, 0, true},
    {"NullTitleWithBlock", false, 5, true},
};

class HexRefusedTest : public HexLogTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(HexRefusedTest, FailsAndWritesNothing) {
  const Refused& c = GetParam();
  const void* address = nullptr;
  if (!c.nullAddress) {
    // Lengths the block cannot have get an unreadable one; a null title
    // gets a real block, so that only the title is at fault.
    address = c.nullTitle ? static_cast<const void*>(kFive) : guard_.Unreadable();
  }
  const char* title = c.nullTitle ? nullptr : "refused";
  const std::string before = ReadAll();
  EXPECT_EQ(RIMLA_WriteHexVB(id_, address, c.length, title), -1);
  EXPECT_EQ(ReadAll(), before);
  // Here the title is the format itself, so the null title cases also cover a null format string.
  EXPECT_EQ(RIMLA_WriteHex(id_, address, c.length, title), -1);
  EXPECT_EQ(ReadAll(), before);
  // The ID stays usable.
  EXPECT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "after"), 0);
  ExpectDump("after", kFive, {kFiveRow});
}

INSTANTIATE_TEST_SUITE_P(Calls, HexRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& info) {
                           // The name becomes part of the test's name, where GoogleTest takes only
                           // letters, digits and underscores and wants no duplicates. New table
                           // entries must keep to that.
                           return std::string(info.param.name);
                         });

TEST_F(HexLogTest, AbsentIdGivesItsErrorNumber) {
  const std::string before = ReadAll();
  for (int absent : {id_ + 1, 0, -1}) {
    SCOPED_TRACE(absent);
    // An absent ID returns the error number itself, not -1 as the other failures do. It has no
    // context of its own to hold the error, so the number is read back through ID 0.
    EXPECT_EQ(RIMLA_WriteHex(absent, kFive, 5, "t %d", 1), RIMLA_ERR_NOID);
    EXPECT_EQ(RIMLA_GetErrorNo(0), RIMLA_ERR_NOID);
    EXPECT_EQ(RIMLA_WriteHexVB(absent, kFive, 5, "t"), RIMLA_ERR_NOID);
    EXPECT_EQ(RIMLA_GetErrorNo(0), RIMLA_ERR_NOID);
  }
  EXPECT_EQ(RIMLA_GetErrorNo(id_ + 1), RIMLA_ERR_NOID);
  EXPECT_EQ(ReadAll(), before);
}

TEST_F(HexLogTest, UnboundIdFailsWithOpenError) {
  int unbound = RIMLA_GetID();
  ASSERT_GT(unbound, 0);
  // An ID that was never bound to a log does exist, so the result is -1 and the error number is
  // kept under that ID.
  EXPECT_EQ(RIMLA_WriteHex(unbound, kFive, 5, "t %d", 1), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(unbound), RIMLA_ERR_OPEN);
  EXPECT_EQ(RIMLA_WriteHexVB(unbound, kFive, 5, "t"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(unbound), RIMLA_ERR_OPEN);
  EXPECT_EQ(RIMLA_FreeID(unbound), 0);
  EXPECT_EQ(RecordSlots(), 0u);
}

TEST_F(HexLogTest, MissingFileFailsAndIsNotCreated) {
  // The file goes away after the ID was bound to it. The dump must report the failed open and not
  // bring back a log without its header.
  ASSERT_TRUE(std::filesystem::remove(path_));
  EXPECT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "t"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id_), RIMLA_ERR_OPEN);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(HexLogTest, UnparseableHeaderFailsAndLeavesTheFile) {
  // The file opens but its settings cannot be read, which gives a different error number from a
  // missing file. Nothing may be appended or repaired.
  WriteAll("no settings here\r\n");
  EXPECT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "t"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id_), RIMLA_ERR_HEADER);
  EXPECT_EQ(ReadAll(), "no settings here\r\n");
}

}  // namespace
}  // namespace hexdump_test
