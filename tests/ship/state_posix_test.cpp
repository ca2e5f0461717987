// The state file: its line, the checks of every field, and a replacement
// that nothing planted in the folder can redirect.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ship/state.h"

namespace rimla_tool::ship {
namespace {

// Checks how a shipping position is kept between runs: as one line of text, and as a file that is
// replaced on every save. The line tests pass text through FormatState and ParseState, and FitsLog
// compares a position with a log's settings. The folder tests give each case its own temporary
// directory, where StateFile::Open must come first, to examine the folder and any existing state,
// and Save then replaces the file. Several cases change the folder between those two calls,
// because a successful Open does not settle what Save will find.
const RimlaPosition kPosition{80, 1000, 17, 2, 0x0123456789abcdefull};

// The path contains a blank and still comes back whole, which works because log is the last field.
// The hash begins with a zero digit, so the line also shows that it is padded to 16 digits.
TEST(StateLine, RoundTrips) {
  State state{kPosition, "/srv/logs/app log.log"};
  const std::string line = FormatState(state);
  EXPECT_EQ(line, "rimla-ship 2 len 80 max 1000 slot 17 slots 2 hash 0123456789abcdef log /srv/logs/app log.log\n");
  State back;
  std::string why;
  ASSERT_TRUE(ParseState(line, &back, &why)) << why;
  EXPECT_EQ(back.log, state.log);
  EXPECT_EQ(back.position.len, 80u);
  EXPECT_EQ(back.position.max, 1000u);
  EXPECT_EQ(back.position.lastSlot, 17u);
  EXPECT_EQ(back.position.slots, 2u);
  EXPECT_EQ(back.position.hash, kPosition.hash);
}

// Version 1 has no log field. It leaves back.log empty instead of failing, so a caller cannot tell
// from such a line which log it belongs to.
TEST(StateLine, VersionOneIsStillRead) {
  State back;
  std::string why;
  ASSERT_TRUE(ParseState("rimla-ship 1 len 80 max 1000 slot 17 slots 1 hash 00000000000000ff\n", &back, &why))
      << why;
  EXPECT_TRUE(back.log.empty());
  EXPECT_EQ(back.position.hash, 0xffu);
}

struct BadLine {
  const char* name;
  const char* line;
  const char* said;  // a piece of the reason
};

class CorruptState : public ::testing::TestWithParam<BadLine> {};

// The reason is matched by a fragment, so its wording may change as long as it still names the
// offending field or value.
TEST_P(CorruptState, IsRefusedWithItsReason) {
  State state;
  std::string why;
  EXPECT_FALSE(ParseState(GetParam().line, &state, &why));
  EXPECT_NE(why.find(GetParam().said), std::string::npos) << why;
}

// These are macros because adjacent string literals are joined at compile time, which constants
// could not do. TAIL carries the newline that a complete line needs.
#define HEAD "rimla-ship 2 len 80 max 1000 "
#define TAIL " log /a.log\n"
// A number can fail in two ways. Text such as -1, or 99999999999, which exceeds 32 bits, is
// refused as a field. 4294967295 fits in 32 bits and is refused by its range, as is slot 1001 in a
// ring of 1000. A newer version is named before its missing fields are complained about.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptState,
    ::testing::Values(
        BadLine{"empty", "", "cut short"},
        BadLine{"no_newline", HEAD "slot 1 slots 1 hash 0000000000000001 log /a.log", "cut short"},
        BadLine{"two_lines", HEAD "slot 1 slots 1 hash 0000000000000001" TAIL "x\n", "more than one line"},
        BadLine{"other_file", "root:x:0:0:root:/root:/bin/bash\n", "not a state file"},
        BadLine{"future_version", "rimla-ship 3 len 80\n", "version 3"},
        BadLine{"slots_all_ones", HEAD "slot 5 slots 4294967295 hash 0000000000000001" TAIL, "slots 4294967295"},
        BadLine{"slots_minus_one", HEAD "slot 5 slots -1 hash 0000000000000001" TAIL, "field slots is '-1'"},
        BadLine{"slots_huge", HEAD "slot 5 slots 200000000 hash 0000000000000001" TAIL, "slots 200000000"},
        BadLine{"slots_zero", HEAD "slot 5 slots 0 hash 0000000000000001" TAIL, "slots 0"},
        BadLine{"slot_past_max", HEAD "slot 1001 slots 1 hash 0000000000000001" TAIL, "slot 1001"},
        BadLine{"slot_overflow", HEAD "slot 99999999999 slots 1 hash 0000000000000001" TAIL, "field slot"},
        BadLine{"len_small", "rimla-ship 2 len 3 max 10 slot 1 slots 1 hash 0000000000000001" TAIL, "len 3"},
        BadLine{"max_huge", "rimla-ship 2 len 80 max 4294967295 slot 1 slots 1 hash 0000000000000001" TAIL,
                "max 4294967295"},
        BadLine{"hash_text", HEAD "slot 1 slots 1 hash xyz" TAIL, "field hash"},
        BadLine{"zero_with_hash", HEAD "slot 0 slots 1 hash 0000000000000001" TAIL, "slot 0"},
        BadLine{"relative_log", HEAD "slot 1 slots 1 hash 0000000000000001 log a.log\n", "absolute"},
        BadLine{"no_log", HEAD "slot 1 slots 1 hash 0000000000000001\n", "fields"}),
    [](const ::testing::TestParamInfo<BadLine>& info) { return std::string(info.param.name); });

// A default position has slot 0 and so points at no record, which lets it fit a log of any
// settings. For a real position a different Max is enough to refuse it, since slot numbers wrap at
// that value.
TEST(StatePosition, FitsOnlyTheLogItWasKeptFor) {
  std::string why;
  EXPECT_TRUE(FitsLog(kPosition, 80, 1000, &why));
  EXPECT_TRUE(FitsLog(RimlaPosition{}, 79, 5, &why)) << "a position before the first record fits any log";
  EXPECT_FALSE(FitsLog(kPosition, 80, 500, &why));
  EXPECT_NE(why.find("Max=1000"), std::string::npos) << why;
}

class StateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/rimla-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/ship.state";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step reads it.
  static void Spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // The StateFile ends with this call, so the helper suits tests that need only the outcome of
  // opening. Tests that go on to Save keep a StateFile of their own.
  bool Open(const std::string& log, std::string* why, bool* resumed = nullptr) {
    StateFile file;
    State state;
    bool r = false;
    const bool ok = file.Open(file_, log, &state, &r, why);
    if (resumed != nullptr) *resumed = r;
    return ok;
  }
  std::string dir_, file_;
};

TEST_F(StateFolder, SavedStateIsReadBackAndReplaced) {
  StateFile file;
  State state;
  // Starts as true so that the check below proves that Open cleared it when no state file existed.
  bool resumed = true;
  std::string why;
  ASSERT_TRUE(file.Open(file_, "/a.log", &state, &resumed, &why)) << why;
  EXPECT_FALSE(resumed);
  ASSERT_TRUE(file.Save(kPosition, &why)) << why;
  RimlaPosition later = kPosition;
  later.lastSlot = 18;
  ASSERT_TRUE(file.Save(later, &why)) << why;
  // A second StateFile has to read the position from disk. Finding slot 18 rather than 17 shows
  // that the second save replaced the first.
  StateFile again;
  ASSERT_TRUE(again.Open(file_, "/a.log", &state, &resumed, &why)) << why;
  EXPECT_TRUE(resumed);
  EXPECT_EQ(state.position.lastSlot, 18u);
  // Nothing but the state file is left in the folder.
  EXPECT_EQ(std::system(("test \"$(ls -A '" + dir_ + "')\" = ship.state").c_str()), 0);
}

TEST_F(StateFolder, ForeignCorruptAndMissingFolderAreNamed) {
  std::string why;
  Spit(file_, FormatState(State{kPosition, "/other.log"}));
  EXPECT_FALSE(Open("/a.log", &why));
  EXPECT_NE(why.find("another log, /other.log"), std::string::npos) << why;
  EXPECT_NE(why.find("to start afresh, remove " + file_), std::string::npos) << why;

  Spit(file_, "rimla-ship 2 garbage\n");
  EXPECT_FALSE(Open("/a.log", &why));
  EXPECT_NE(why.find("corrupt state file"), std::string::npos) << why;

  file_ = dir_ + "/missing/ship.state";
  EXPECT_FALSE(Open("/a.log", &why));
  EXPECT_NE(why.find("does not exist"), std::string::npos) << why;

  // Here the parent of the state file is a regular file, not a folder. Only the refusal is
  // required, not its wording.
  Spit(dir_ + "/plain", "x");
  file_ = dir_ + "/plain/ship.state";
  EXPECT_FALSE(Open("/a.log", &why));
}

TEST_F(StateFolder, UnwritableFolderIsRefusedBeforeAnythingIsSent) {
  // Root writes into a folder of mode 0555, but not into /proc, whatever
  // its mode says: the folder is tried, not its permission bits.
  const bool root = geteuid() == 0;
  if (root) {
    file_ = "/proc/rimla-ship.state";
  } else {
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  }
  std::string why;
  EXPECT_FALSE(Open("/a.log", &why));
  EXPECT_NE(why.find("the state cannot be kept: no file can be made in its folder"), std::string::npos) << why;
  // Write permission is restored because TearDown could not delete entries inside the folder
  // without it. The checks above are EXPECT, not ASSERT, so this line is reached even when they
  // fail.
  if (!root) chmod(dir_.c_str(), 0755);
}

TEST_F(StateFolder, SymlinkAndFifoAreRefused) {
  const std::string target = dir_ + "/precious";
  Spit(target, "keep me\n");
  ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
  std::string why;
  EXPECT_FALSE(Open("/a.log", &why));
  EXPECT_NE(why.find("symbolic link"), std::string::npos) << why;
  // Removes the link itself, not the file it points to, and frees the name for the FIFO.
  unlink(file_.c_str());
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  EXPECT_FALSE(Open("/a.log", &why));  // and returns: a FIFO is never opened
  EXPECT_NE(why.find("FIFO"), std::string::npos) << why;
  EXPECT_EQ(Slurp(target), "keep me\n");
}

// Open runs while the folder is still empty, so the links planted afterwards are met by Save
// alone.
TEST_F(StateFolder, NothingPlantedRedirectsTheReplacement) {
  const std::string target = dir_ + "/precious";
  Spit(target, "keep me\n");
  StateFile file;
  State state;
  bool resumed;
  std::string why;
  ASSERT_TRUE(file.Open(file_, "/a.log", &state, &resumed, &why)) << why;
  // The names a careless replacement would write through.
  ASSERT_EQ(symlink(target.c_str(), (file_ + ".tmp").c_str()), 0);
  // A link put in the state file's own place after the start is replaced,
  // not followed.
  ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0);
  ASSERT_TRUE(file.Save(kPosition, &why)) << why;
  EXPECT_EQ(Slurp(target), "keep me\n");
  struct stat st;
  // lstat describes the name itself. stat would follow a link and report the regular file behind
  // it, hiding a link that had been left in place.
  ASSERT_EQ(lstat(file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The planted .tmp link must still be a link: Save neither wrote through that name nor replaced
  // it.
  ASSERT_EQ(lstat((file_ + ".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The folder vanishes after a successful Open, so Save has to report the failure itself and name
// the folder in its reason.
TEST_F(StateFolder, AStateThatCannotBeReplacedLaterFails) {
  StateFile file;
  State state;
  bool resumed;
  std::string why;
  ASSERT_TRUE(file.Open(file_, "/a.log", &state, &resumed, &why)) << why;
  ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  EXPECT_FALSE(file.Save(kPosition, &why));
  EXPECT_NE(why.find(dir_), std::string::npos) << why;
}

}  // namespace
}  // namespace rimla_tool::ship
