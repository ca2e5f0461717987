// Headers that claim what the file does not hold.  Whatever Max, Cnt or
// Len say, a look hands out the records the file holds and costs what the
// file holds: a ring of two records claiming 4294967295 slots is read as
// two slots (an allocation or a walk sized from the header would take
// gigabytes and minutes, and fail the run under the sanitizers' limits).
#include "reader/reader_fixture.h"

namespace reader_test {
namespace {

struct HostileCase {
  const char* header;  // the first line as edited
  int result;          // of the look: the records, or a negative error
  int records;         // handed out (r1, r2, ... as many)
};

const HostileCase kCases[] = {
    {"Time=1,Len=79,Max=-1,Cnt=2", 2, 2},
    {"Time=1,Len=79,Max=4294967295,Cnt=2", 2, 2},
    {"Time=1,Len=79,Max=200000000,Cnt=2", 2, 2},
    {"Time=1,Len=79,Max=200000000,Cnt=150000000", 2, 2},
    {"Time=1,Len=79,Max=-1,Cnt=-1", 2, 2},
    {"Time=1,Len=79,Max=1000,Cnt=-1", 2, 2},
    {"Time=1,Len=79,Max=1000,Cnt=4294967295", 2, 2},
    {"Time=1,Len=79,Max=0,Cnt=2", 1, 1},
    {"Time=1,Len=79,Max=1,Cnt=7", 1, 1},
    {"Time=1,Len=0,Max=1000,Cnt=2", 2, 2},
    // Wider slots than the file's: the parser keeps Len at 254, and the file
    // holds no slot of that width.
    {"Time=1,Len=-1,Max=-1,Cnt=2", 0, 0},
    {"Time=1,Len=300,Max=1000,Cnt=2", 0, 0},
    {"Time=1,Len=2147483648,Max=-1,Cnt=-1", 0, 0},
    {"Cnt=2", 2, 2},
    {"Time=0,Len=79,Max=-1,Cnt=2", 2, 2},
    {"Time=1,Cut=1,Len=79,Max=-1,Cnt=2", 2, 2},
    {"garbage", -RIMLA_READER_ERR_HEADER, 0},
    {"Time=1,,Max=-1", -RIMLA_READER_ERR_HEADER, 0},
    {"Time=1,Len=79,Max=-1,Cnt=2,", -RIMLA_READER_ERR_HEADER, 0},
};

TEST(HostileHeader, LooksCostWhatTheFileHolds) {
  TempDir dir;
  const std::string path = dir.File("ring.log");
  for (const HostileCase& c : kCases) {
    SCOPED_TRACE(c.header);
    Ring ring;
    ring.max = 1000;
    ring.Write("r1");
    ring.Write("r2");
    ring.header = c.header;
    Put(path, ring.Bytes());
    ReaderHandle handle(path);
    ASSERT_NE(handle.reader, nullptr);
    for (int flags : {0, RIMLA_LOOK_FINAL, RIMLA_LOOK_SOME}) {
      ReaderHandle each(path);
      const Look look = LookAt(each.reader, flags);
      EXPECT_EQ(look.result, c.result) << "flags " << flags;
      EXPECT_EQ(RimlaReader_Pending(each.reader), 0u);
      for (std::size_t i = 0; i < look.texts.size(); ++i) {
        const std::string expected = "r" + std::to_string(i + 1);
        EXPECT_NE(look.texts[i].find(expected), std::string::npos) << look.texts[i];
      }
    }
    // Following the log: the next looks find nothing new and cost nothing
    // more than the first.
    const Look first = LookAt(handle.reader, 0);
    EXPECT_EQ(first.result, c.result);
    if (c.result >= 0) {
      EXPECT_EQ(static_cast<int>(first.records.size()), c.records);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(RimlaReader_Look(handle.reader, 0), 0);
      // Resuming from the position such a look leaves works the same.
      RimlaPosition p;
      RimlaReader_Position(handle.reader, &p);
      ReaderHandle again(path);
      EXPECT_EQ(RimlaReader_Resume(again.reader, &p), 0);
      EXPECT_EQ(RimlaReader_Look(again.reader, RIMLA_LOOK_FINAL), 0);
    }
  }
}

TEST(HostileHeader, SettingsSayWhatTheHeaderClaims) {
  TempDir dir;
  const std::string path = dir.File("ring.log");
  Ring ring;
  ring.Write("r1");
  ring.header = "Time=1,Len=79,Max=-1,Cnt=1";
  Put(path, ring.Bytes());
  ReaderHandle handle(path);
  ASSERT_EQ(RimlaReader_Look(handle.reader, 0), 1);
  std::uint32_t time = 0, len = 0, max = 0, cnt = 0;
  ASSERT_EQ(RimlaReader_Settings(handle.reader, &time, &len, &max, &cnt), 0);
  EXPECT_EQ(max, 4294967295u);
  EXPECT_EQ(len, 79u);
  EXPECT_EQ(cnt, 1u);
}

// A file that is not a log, or no longer there: an error, never a block.
TEST(HostileHeader, EmptyMissingAndDirectory) {
  TempDir dir;
  const std::string empty = dir.File("empty.log");
  Put(empty, "");
  {
    ReaderHandle handle(empty);
    EXPECT_EQ(RimlaReader_Look(handle.reader, 0), 0);
  }
  {
    ReaderHandle handle(dir.File("missing.log"));
    EXPECT_EQ(RimlaReader_Look(handle.reader, 0), -RIMLA_READER_ERR_OPEN);
  }
  {
    ReaderHandle handle(dir.File(""));
    EXPECT_EQ(RimlaReader_Look(handle.reader, 0), -RIMLA_READER_ERR_OPEN);
  }
}

}  // namespace
}  // namespace reader_test
