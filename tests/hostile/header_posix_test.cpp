// Hostile log files: a first line that no tool of ours wrote, followed by a
// text record and a hex dump.  Either the header parses and the writes land
// in whole slots where its Len, Max and Cnt put them, with every other byte
// of the file untouched, or the write fails with 4207 and the file stays as
// it was.  Nothing crashes.
#include "tests/hostile/hostile_support.h"

namespace {

using namespace rimla_hostile;

struct HeaderCase {
  const char* name;
  std::string file;
  // Result and error number of the text record, then of the dump.
  int text, dump, error;
  // How the header reads when it parses: the slot width, Max and Cnt.
  std::uint32_t len, max, cnt;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::string Pad(std::string line, std::size_t len) {
  line.append(len > line.size() ? len - line.size() : 0, ' ');
  return line + "\r\n";
}

const char kValid[] = "Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=10,Init=0";
const char kNulLine[] = "Len=90,Cnt=1\0\x01\xff,Max=5\r\n";
const std::string kTail = Pad("untouched slot one", 79) + Pad("untouched slot two", 79);

std::vector<HeaderCase> Cases() {
  return {
      {"EmptyFile", "", 0, 0, 0, 79, 1000, 0},
      {"OnlyANewline", "\r\n" + kTail, -1, -1, 4207, 0, 0, 0},
      {"Line300LongPaddedHeader", Pad(kValid, 300) + kTail, 0, 0, 0, 79, 1000, 10},
      {"Line300LongNoEquals", std::string(300, 'x') + "\r\n" + kTail, -1, -1, 4207, 0, 0, 0},
      {"NoNewline", "Len=100,Cnt=2", 0, 0, 0, 100, 1000, 2},
      {"NulEndsTheLine", std::string(kNulLine, sizeof kNulLine - 1) + kTail, 0, 0, 0, 90, 1000, 1},
      {"BinaryWithoutEquals", std::string("\x80\xfe\xff\x01\x7f\r\n") + kTail, -1, -1, 4207, 0, 0, 0},
      {"Len0", "Len=0,Cnt=3\r\n" + kTail, 0, 0, 0, 79, 1000, 3},
      {"Len40", "Len=40,Cnt=3\r\n" + kTail, 0, 0, 0, 79, 1000, 3},
      {"Len254", "Len=254,Cnt=3\r\n" + kTail, 0, 0, 0, 254, 1000, 3},
      {"Len255", "Len=255,Cnt=3\r\n" + kTail, 0, 0, 0, 254, 1000, 3},
      {"LenMinus1", "Len=-1,Cnt=3\r\n" + kTail, 0, 0, 0, 254, 1000, 3},
      {"Len4294967295", "Len=4294967295,Cnt=3\r\n" + kTail, 0, 0, 0, 254, 1000, 3},
      {"Max0", "Max=0,Cnt=0\r\n" + kTail, 0, 0, 0, 79, 0, 0},
      {"MaxMinus1", "Max=-1,Cnt=1\r\n" + kTail, 0, 0, 0, 79, 0xFFFFFFFFu, 1},
      {"CntMinus1", "Max=9,Cnt=-1\r\n" + kTail, 0, 0, 0, 79, 9, 0xFFFFFFFFu},
      {"CntFarAboveMax", "Max=9,Cnt=99999\r\n" + kTail, 0, 0, 0, 79, 9, 99999},
      {"EmptyCr", "CR=,Len=100\r\n" + kTail, 0, 0, 0, 100, 1000, 0},
      {"KeyOf7Characters", "Abcdefg=1,Len=80\r\n" + kTail, 0, 0, 0, 80, 1000, 0},
      {"KeyOf8Characters", "Abcdefgh=1,Len=80\r\n" + kTail, -1, -1, 4207, 0, 0, 0},
      // The quote escapes the ",": CR reads as "," and swallows Len; the
      // header written then has ",," after "CR=" and no longer parses.
      {"QuoteBeforeComma", "CR=\",Len=100\r\n" + kTail, 0, -1, 4207, 79, 1000, 0},
      // Splitting into items already takes the quote away, so the "=" behind
      // it still splits the item ...
      {"QuoteBeforeEquals", "Len\"=100,Cnt=3\r\n" + kTail, 0, 0, 0, 100, 1000, 3},
      // ... but a doubled quote leaves one, which then escapes the "=": the
      // item has a key of 7 characters and no value.
      {"DoubledQuoteBeforeEquals", "Len\"\"=100,Cnt=3\r\n" + kTail, -1, -1, 4207, 0, 0, 0},
  };
}

// The slots that `count` record lines take from a header with `max` and
// `cnt`, in the order written, and the Cnt afterwards.
std::vector<std::uint64_t> Ring(std::uint32_t max, std::uint32_t* cnt, int count) {
  std::vector<std::uint64_t> slots;
  for (int i = 0; i < count; ++i) {
    if (!(max > *cnt)) *cnt = 0;
    slots.push_back(std::uint64_t{*cnt} + 1);
    ++*cnt;
  }
  return slots;
}

class HostileHeader : public ::testing::TestWithParam<HeaderCase> {
 protected:
  TempDir dir_{"hostile"};
};

TEST_P(HostileHeader, WritesLandInWholeSlotsOrFailWith4207) {
  const HeaderCase& c = GetParam();
  const std::string path = dir_.path() + "/run.log.txt";
  const int id = BindTo(path, c.file);
  unsigned char block[20];
  for (int i = 0; i < 20; ++i) block[i] = static_cast<unsigned char>(i * 13);

  EXPECT_EQ(RIMLA_WriteVB(id, "hostile header text"), c.text);
  const std::string afterText = ReadWholeFile(path);
  EXPECT_EQ(RIMLA_WriteHexVB(id, block, sizeof block, "hostile dump"), c.dump);
  EXPECT_EQ(RIMLA_GetErrorNo(id), c.error);

  if (c.text != 0) {
    EXPECT_EQ(ReadWholeFile(path), c.file) << "a failed write changed the file";
    return;
  }
  std::uint32_t cnt = c.cnt;
  std::vector<std::uint64_t> slots = Ring(c.max, &cnt, c.dump == 0 ? 5 : 1);
  EXPECT_TRUE(OnlyTheseSlotsChanged(path, c.file, c.len, slots));
  const std::string header = ReadAt(path, 0, c.len + 2);
  EXPECT_NE(header.find(",Len=" + std::to_string(c.len) + ","), std::string::npos) << header;
  EXPECT_NE(header.find(",Cnt=" + std::to_string(static_cast<std::int32_t>(cnt)) + ","),
            std::string::npos)
      << header;
  const std::string first = ReadAt(path, slots[0] * (c.len + 2), c.len);
  if (c.dump == 0 && c.max != 0) EXPECT_NE(first.find("hostile header text"), std::string::npos) << first;
  if (c.dump != 0) EXPECT_EQ(ReadWholeFile(path), afterText) << "a failed dump changed the file";
}

INSTANTIATE_TEST_SUITE_P(Files, HostileHeader, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Slot offsets are 64-bit: Cnt 60000000 in a ring without end puts the
// next slot at byte 4,860,000,081 of a sparse file, beyond 2^32.
TEST(HostileHeaderFar, SlotBeyondTwoGigabytes) {
  TempDir dir("hostile-far");
  const std::string path = dir.path() + "/far.log.txt";
  const std::string original = "Time=0,Max=-1,Cnt=60000000\r\n";
  const int id = BindTo(path, original);
  ASSERT_EQ(RIMLA_WriteVB(id, "far away"), 0) << "error " << RIMLA_GetErrorNo(id);
  const std::uint64_t offset = 60000001ull * 81;
  EXPECT_EQ(FileSize(path), offset + 81);
  EXPECT_EQ(ReadAt(path, offset, 81), Pad("far away", 79));
  EXPECT_NE(ReadAt(path, 0, 81).find(",Cnt=60000001,"), std::string::npos);
  // Nothing landed where a 32-bit product of the offset would point.
  EXPECT_EQ(ReadAt(path, offset % (1ull << 32), 81), std::string(81, '\0'));
}

}  // namespace
