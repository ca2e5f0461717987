// A dump as a whole: its title, its heading line, the header settings that
// govern it, its failures, and dumps from two processes into one log.
#include <sys/wait.h>

#include <map>
#include <set>

#include "hexdump/log_fixture.h"

namespace hexdump_test {
namespace {

const unsigned char kFive[] = {0x41, 0x42, 0x00, 0x7F, 0xB1};
const char kFiveRow[] =
    "     00000000|41 42 00 7F B1         |                       |AB..\xB1           ";
const char kEmptyRow[] =
    "     00000000|                       |                       |                ";
static_assert(sizeof kFiveRow - 1 == 78 && sizeof kEmptyRow - 1 == 78);

TEST_F(HexLogTest, TitleCarriesTheStampOtherLinesStartInColumnOne) {
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "five bytes"), 0);
  ExpectDump("five bytes", kFive, {kFiveRow});
  std::string base = Slot(2);
  EXPECT_EQ(base.substr(0, 5), "BASE ");
  EXPECT_EQ(base.substr(13),
            "|+0 +1 +2 +3 +4 +5 +6 +7|+8 +9 +A +B +C +D +E +F|0123456789ABCDEF ");
}

TEST_F(HexLogTest, WithoutTimeTheTitleHasNoStamp) {
  EditHeader("Time=1", "Time=0");
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "five bytes"), 0);
  EXPECT_EQ(Slot(1), Pad("five bytes"));
  EXPECT_EQ(Slot(2), Pad(BaseLine(kFive)));
  EXPECT_EQ(Slot(3), Pad(kFiveRow));
  EXPECT_EQ(Cnt(), 3u);
}

TEST_F(HexLogTest, FormatTakesItsValuesOnce) {
  ASSERT_EQ(RIMLA_WriteHex(id_, kFive, 5, "dump %d of %s at %03u", 42, "50%d", 7u), 0);
  ExpectDump("dump 42 of 50%d at 007", kFive, {kFiveRow});
}

TEST_F(HexLogTest, FixedArgumentTitleIsNeverAFormat) {
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "100%s %d%% %n"), 0);
  ExpectDump("100%s %d%% %n", kFive, {kFiveRow});
}

TEST_F(HexLogTest, DumpsFollowOneAnotherAndTextRecords) {
  ASSERT_EQ(RIMLA_Write(id_, "before"), 0);
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "first"), 0);
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 0, "second"), 0);
  EXPECT_EQ(RecordSlots(), 7u);
  EXPECT_EQ(Cnt(), 7u);
  ExpectTitleSlot(2, "first");
  EXPECT_EQ(Slot(3), Pad(BaseLine(kFive)));
  EXPECT_EQ(Slot(4), Pad(kFiveRow));
  ExpectTitleSlot(5, "second");
  EXPECT_EQ(Slot(6), Pad(BaseLine(kFive)));
  EXPECT_EQ(Slot(7), Pad(kEmptyRow));
}

// With Hex 0 nothing is formatted: the bogus string value and the
// unreadable block would crash a dump that looked at them.
TEST_F(HexLogTest, HexZeroWritesNothingAndReadsNoValue) {
  ASSERT_EQ(RIMLA_Write(id_, "before"), 0);
  EditHeader("Hex=1", "Hex=0");
  const std::string before = ReadAll();
  const char* bogus = reinterpret_cast<const char*>(guard_.Unreadable());
  EXPECT_EQ(RIMLA_WriteHex(id_, guard_.Unreadable(), 16, "%s", bogus), 0);
  EXPECT_EQ(RIMLA_WriteHexVB(id_, guard_.Unreadable(), 16, "title"), 0);
  EXPECT_EQ(ReadAll(), before);
  EXPECT_EQ(Cnt(), 1u);
}

TEST_F(HexLogTest, LevelZeroKeepsDumpsAndDropsTextRecords) {
  EditHeader("Lvl=1", "Lvl=0");
  EXPECT_EQ(RIMLA_Write(id_, "dropped"), 0);
  EXPECT_EQ(RecordSlots(), 0u);
  ASSERT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "kept"), 0);
  EXPECT_EQ(RIMLA_Write(id_, "dropped too"), 0);
  ExpectDump("kept", kFive, {kFiveRow});
}

TEST_F(HexLogTest, NegativeLevelDropsTheWholeDump) {
  EditHeader("Lvl=1", "Lvl=-1");
  const std::string before = ReadAll();
  EXPECT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "dropped"), 0);
  EXPECT_EQ(RIMLA_WriteHex(id_, kFive, 5, "dropped %d", 1), 0);
  EXPECT_EQ(ReadAll(), before);
}

TEST_F(HexLogTest, NullAddressWithLengthZeroIsAnEmptyDump) {
  ASSERT_EQ(RIMLA_WriteHexVB(id_, nullptr, 0, "nothing"), 0);
  ExpectDump("nothing", nullptr, {kEmptyRow});
  EXPECT_EQ(Slot(2), Pad("BASE 00000000|+0 +1 +2 +3 +4 +5 +6 +7|+8 +9 +A +B +C +D +E +F|"
                         "0123456789ABCDEF"));
}

#if UINTPTR_MAX > 0xFFFFFFFFu
// On a 64-bit host the heading shows the low 32 bits and keeps its width.
TEST_F(HexLogTest, WideAddressShowsItsLow32Bits) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* want = reinterpret_cast<void*>(std::uintptr_t{0x7ABCDEF12000});
  void* map = mmap(want, page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (map == MAP_FAILED || map != want) {
    if (map != MAP_FAILED) munmap(map, page);
    GTEST_SKIP() << "the address is not free here";
  }
  std::memcpy(map, kFive, sizeof kFive);
  EXPECT_EQ(RIMLA_WriteHexVB(id_, map, 5, "high"), 0);
  munmap(map, page);
  EXPECT_EQ(Slot(2), Pad("BASE DEF12000|+0 +1 +2 +3 +4 +5 +6 +7|+8 +9 +A +B +C +D +E +F|"
                         "0123456789ABCDEF"));
  EXPECT_EQ(Slot(3), Pad(kFiveRow));
}
#endif

// Calls that must fail before writing anything.  The block is unreadable,
// so a call that touched one of its bytes crashes.
struct Refused {
  const char* name;
  bool nullAddress;
  unsigned length;
  bool nullTitle;
};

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
  EXPECT_EQ(RIMLA_WriteHex(id_, address, c.length, title), -1);
  EXPECT_EQ(ReadAll(), before);
  // The ID stays usable.
  EXPECT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "after"), 0);
  ExpectDump("after", kFive, {kFiveRow});
}

INSTANTIATE_TEST_SUITE_P(Calls, HexRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(HexLogTest, AbsentIdGivesItsErrorNumber) {
  const std::string before = ReadAll();
  for (int absent : {id_ + 1, 0, -1}) {
    SCOPED_TRACE(absent);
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
  EXPECT_EQ(RIMLA_WriteHex(unbound, kFive, 5, "t %d", 1), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(unbound), RIMLA_ERR_OPEN);
  EXPECT_EQ(RIMLA_WriteHexVB(unbound, kFive, 5, "t"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(unbound), RIMLA_ERR_OPEN);
  EXPECT_EQ(RIMLA_FreeID(unbound), 0);
  EXPECT_EQ(RecordSlots(), 0u);
}

TEST_F(HexLogTest, MissingFileFailsAndIsNotCreated) {
  ASSERT_TRUE(std::filesystem::remove(path_));
  EXPECT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "t"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id_), RIMLA_ERR_OPEN);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(HexLogTest, UnparseableHeaderFailsAndLeavesTheFile) {
  WriteAll("no settings here\r\n");
  EXPECT_EQ(RIMLA_WriteHexVB(id_, kFive, 5, "t"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id_), RIMLA_ERR_HEADER);
  EXPECT_EQ(ReadAll(), "no settings here\r\n");
}

// Two processes share the log through its lock: every dump's five lines
// stand together, and none is lost.
TEST_F(HexLogTest, TwoProcessesKeepEachDumpTogether) {
  constexpr int kDumps = 25;
  constexpr std::size_t kLines = 5;  // title, BASE, three rows of 33 bytes
  EditHeader("OverW=1", "OverW=0");  // the children's Init must not empty it
  static const std::vector<std::string> kRows[2] = {
      {"     00000000|78 78 78 78 78 78 78 78|78 78 78 78 78 78 78 78|xxxxxxxxxxxxxxxx",
       "     00000010|78 78 78 78 78 78 78 78|78 78 78 78 78 78 78 78|xxxxxxxxxxxxxxxx",
       "     00000020|78                     |                       |x               "},
      {"     00000000|79 79 79 79 79 79 79 79|79 79 79 79 79 79 79 79|yyyyyyyyyyyyyyyy",
       "     00000010|79 79 79 79 79 79 79 79|79 79 79 79 79 79 79 79|yyyyyyyyyyyyyyyy",
       "     00000020|79                     |                       |y               "}};

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(4);  // wait for the other one
      unsigned char block[33];
      std::memset(block, c == 0 ? 'x' : 'y', sizeof block);
      int id = RIMLA_GetID();
      if (id <= 0 || RIMLA_Init(id, path_.c_str(), 1) != 0) _exit(2);
      for (int n = 0; n < kDumps; ++n) {
        char title[32];
        std::snprintf(title, sizeof title, "proc %d dump %d", c, n);
        // Both entry points take the same road through the lock.
        int result = n % 2 == 0 ? RIMLA_WriteHex(id, block, sizeof block, "%s", title)
                                : RIMLA_WriteHexVB(id, block, sizeof block, title);
        if (result != 0) _exit(3);
      }
      RIMLA_FreeID(id);
      _exit(0);
    }
  }
  close(start[0]);
  close(start[1]);  // both children start now
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  const std::size_t total = 2 * kDumps * kLines;
  ASSERT_EQ(RecordSlots(), total);
  EXPECT_EQ(Cnt(), total);
  int next[2] = {0, 0};  // each process's dumps arrive in its own order
  static const std::regex title("[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} proc ([01]) dump ([0-9]+) *");
  for (std::size_t k = 1; k <= total; k += kLines) {
    std::smatch m;
    std::string head = Slot(k);
    ASSERT_TRUE(std::regex_match(head, m, title)) << "slot " << k << ": " << head;
    int c = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[c]) << "slot " << k;
    ++next[c];
    EXPECT_EQ(Slot(k + 1).substr(0, 5), "BASE ") << "slot " << k + 1;
    for (std::size_t r = 0; r < 3; ++r)
      EXPECT_EQ(Slot(k + 2 + r), Pad(kRows[c][r])) << "slot " << k + 2 + r;
  }
  EXPECT_EQ(next[0], kDumps);
  EXPECT_EQ(next[1], kDumps);
}

}  // namespace
}  // namespace hexdump_test
