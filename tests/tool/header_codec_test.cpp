// The header codec of the reader library (what the tool and the Python
// module call) reads every line as the library's writer reads it, odd ones
// included, and says what a hand-edited header does that it does not show.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "log/log.h"
#include "rimla.h"
#include "rimla_reader.h"

namespace {

// Two table-driven suites and three plain tests exercise the codec. The first suite reads the same
// bytes with the library and twice with the codec, from the file and from memory, and takes the
// library's settings as the reference. The second checks how many warnings a header draws and what
// they say. The plain tests change settings and write the line back, ask what becomes of a text
// under given settings, and look up error texts.
struct Case {
  const char* name;
  std::string fileBytes;
};

// Lets gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HeaderAgreement : public ::testing::TestWithParam<Case> {};

TEST_P(HeaderAgreement, CodecReadsAsTheLibraryDoes) {
  const Case& c = GetParam();
  char path[] = "/tmp/rimla-agree-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The explicit size carries embedded zero bytes into the file, so that the library and both
  // codec calls get the same input.
  ASSERT_EQ(write(fd, c.fileBytes.data(), c.fileBytes.size()),
            static_cast<ssize_t>(c.fileBytes.size()));
  close(fd);

  // The library's reading, through a log ID's own two contexts.
  int id = RIMLA_GetID();
  ASSERT_GT(id, 0);
  rimla::log::LogContext* context = rimla::log::FindLogContext(id, nullptr);
  ASSERT_NE(context, nullptr);
  rimla::platform::TextFile* file = rimla::platform::OpenTextFileForUpdate(path);
  ASSERT_NE(file, nullptr);
  rimla::log::LogSettings lib{};
  int libResult = rimla::log::ParseSettingsLine(context, file, &lib);
  rimla::platform::CloseTextFile(file);
  RIMLA_FreeID(id);

  // The codec's, from the file and from its bytes.
  RimlaHeaderFile loaded;
  // The result is only kept here and judged after the file is removed, so a disagreement between
  // codec and library leaves nothing behind in /tmp.
  const int loadResult = RimlaHeader_Load(path, 0, &loaded);
  std::remove(path);
  RimlaSettings parsed;
  const int parseResult = RimlaHeader_Parse(c.fileBytes.data(), c.fileBytes.size(),
                                            c.fileBytes.size(), &parsed, nullptr, 0);
  // The codec succeeds with any result from 0 up, because it returns the number of warnings:
  // OverW=2 parses and still gives 1 in the suite below. The library's success is exactly 0.
  ASSERT_EQ(parseResult >= 0, libResult == 0) << "codec " << parseResult << ", library " << libResult;
  ASSERT_EQ(loadResult >= 0, libResult == 0);
  if (libResult != 0) {
    // The codec returns its error numbers negated, which keeps them apart from a count of
    // warnings.
    EXPECT_EQ(parseResult, -RIMLA_READER_ERR_HEADER);
    // Only the loaded result can be searched for words, since the Parse call above was given no
    // buffer for warnings.
    EXPECT_NE(std::strstr(loaded.warnings, "does not parse"), nullptr);
    return;
  }
  for (const RimlaSettings* codec : {&parsed, &loaded.settings}) {
    EXPECT_EQ(codec->Time, lib.Time);
    EXPECT_EQ(codec->StdO, lib.StdO);
    EXPECT_EQ(codec->OverW, lib.OverW);
    EXPECT_EQ(codec->Lvl, lib.Lvl);
    EXPECT_EQ(codec->Hex, lib.Hex);
    EXPECT_EQ(codec->Cut, lib.Cut);
    EXPECT_EQ(codec->CR, lib.CR);
    EXPECT_EQ(codec->Len, lib.Len);
    EXPECT_EQ(codec->Max, lib.Max);
    EXPECT_EQ(codec->Cnt, lib.Cnt);
    EXPECT_EQ(codec->Init, lib.Init);
  }
  // This is the size of the whole file, not of its first line: OnlyTheFirstLine must give 14,
  // though its header line takes 7.
  EXPECT_EQ(loaded.size, c.fileBytes.size());
}

// The text is padded to 79 characters and CR LF makes it 81 bytes, which is Len + 2. The warnings
// suite relies on that length when it expects no warning for this line.
const std::string kDefault =
    "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=0,Init=0      \r\n";

// In ItemCutAt255Fails 6 bytes and 250 x's come before the equals sign, so a line cut at 255 bytes
// loses it and the item fails like one written without it. The zero-byte case needs its length of
// 14, or the string would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    Lines, HeaderAgreement,
    ::testing::Values(
        Case{"EmptyFileGivesDefaults", ""},
        Case{"DefaultHeader", kDefault},
        Case{"EmptyFirstLineFails", "\r\nTime=0\r\n"},
        Case{"LenRaisedTo79", "Len=40\r\n"},
        Case{"LenHeldAt254", "Len=300\r\n"},
        Case{"NegativeLenHeldAt254", "Len=-1\r\n"},
        Case{"KeysWithoutCase", "lvl=3,TIME=0,cnt=5,oVeRw=0\r\n"},
        Case{"FlagsReadAsNumbers", "OverW=2,Time= 1,Hex=abc,Cut=-3,StdO=0x1\r\n"},
        Case{"CrTakesTheFirstByte", "CR=xyz,Len=100\r\n"},
        Case{"EmptyCrReadsAsDefault", "CR=,Max=3\r\n"},
        Case{"LaterDuplicateWins", "Max=5,Max=7,Lvl=2,lvl=-4\r\n"},
        Case{"UnknownShortKeyIgnored", "Unknown=1,Cnt=12\r\n"},
        Case{"KeyOfEightCharactersFails", "LongKeys=1,Cnt=12\r\n"},
        Case{"ItemWithoutEqualsFails", "Time=1,Cnt\r\n"},
        Case{"TrailingCommaFails", "Time=1,\r\n"},
        Case{"QuoteEscapesTheComma", "Time=1,CR=\",Len=100,Max=9\r\n"},
        Case{"ValueStopsAtSecondEquals", "Max=12=34,Cnt=1=\r\n"},
        Case{"UnsignedWrapAndSaturation", "Cnt=-1,Max=99999999999,Lvl=-99999999999\r\n"},
        Case{"OnlyTheFirstLine", "Lvl=2\r\nLvl=3\r\n"},
        Case{"LoneCarriageReturnStaysInTheLine", "Lvl=2\rX,Max=4\r\n"},
        Case{"NoLineEnd", "Max=8"},
        Case{"FirstLineCutAt255", "Lvl=2,Max=" + std::string(260, '7') + ",Cnt=3\r\n"},
        Case{"ItemCutAt255Fails", "Lvl=2," + std::string(250, 'x') + "=1,Cnt=3\r\n"},
        Case{"ZeroByteEndsTheLine", std::string("Lvl=3\0,Max=2\r\n", 14)}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });


// What a person is told about a header: one warning per thing the library
// reads otherwise than it looks, naming the item and the value taken.
struct Warned {
  const char* name;
  std::string head;
  int count;          // of warnings; -1: at least one, as the code page has it
  const char* words;  // in the warnings
};

void PrintTo(const Warned& w, std::ostream* out) { *out << w.name; }

class HeaderWarnings : public ::testing::TestWithParam<Warned> {};

TEST_P(HeaderWarnings, SayWhatTheLibraryDoes) {
  const Warned& w = GetParam();
  RimlaSettings s;
  char warnings[4096];
  // Two slots of 81 bytes follow the header, so there are records that a header of the wrong
  // length can shift. A first line of 79 bytes makes them start at 79, while Len=79 puts them at
  // 81: 2 bytes off.
  const std::string file = w.head + std::string(81 * 2, 'r');
  const int count =
      RimlaHeader_Parse(file.data(), file.size(), file.size(), &s, warnings, sizeof warnings);
  if (w.count >= 0) EXPECT_EQ(count, w.count) << warnings;
  EXPECT_NE(std::strstr(warnings, w.words), nullptr) << warnings;
}

// Pads with blanks, or cuts, to len characters and adds CR LF, so the default gives the 81 bytes
// that Len=79 asks for. The len argument does not touch the Len key, which is how a case gets a
// line that contradicts its own settings.
std::string Line(std::string text, std::size_t len = 79) {
  text.resize(len, ' ');
  return text + "\r\n";
}

// Each count covers the whole header, so a case must be free of side effects. BareLineFeed takes
// 80 characters and a line feed, keeping 81 bytes so that only the line end is wrong. TwoAtOnce
// expects three: Lvl=x, the unknown Foo, and a line of 92 bytes instead of 81.
INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderWarnings,
    ::testing::Values(
        Warned{"Clean", kDefault, 0, ""},
        Warned{"LetterLevel", Line("Lvl=abc,Max=50"), 1, "Lvl=abc does not parse as a number in range; the library takes Lvl=0"},
        Warned{"FlagOfTwo", Line("OverW=2"), 1, "the library takes OverW=1"},
        Warned{"NumberWithTail", Line("Max=12x"), 1, "the library takes Max=12"},
        Warned{"TooLarge", Line("Cnt=99999999999"), 1, "the library takes Cnt=2147483647"},
        Warned{"LenBelowItsRange", Line("Len=40"), 1, "Len=40 lies outside 79 to 254; the library takes Len=79"},
        Warned{"LongCr", Line("CR=xy"), 1, "the library takes CR=x"},
        Warned{"EmptyCr", Line("CR=,Max=3"), 1, "CR= is empty; the library takes CR=|"},
        Warned{"UnknownKey", Line("Colour=1"), 1, "'Colour' of item 1 is unknown"},
        Warned{"BlanksAroundAKey", Line("Lvl=2, time = 0 "), 1, "' time ' of item 2 has blanks around it"},
        Warned{"TwiceGiven", Line("Max=5,Max=7"), 1, "Max is given more than once"},
        Warned{"ShortenedBySed", Line("Max=50", 77), 1, "the first line is 79 bytes, not Len + 2 = 81"},
        Warned{"ShiftsTheSlots", Line("Max=50", 77), 1, "read 2 bytes off where it was written"},
        Warned{"ShiftsTheSlotsByOne", Line("Max=50", 78), 1, "read 1 byte off where it was written"},
        Warned{"ByteOrderMark", "\xEF\xBB\xBF" + kDefault, -1, "byte-order mark"},
        Warned{"BareLineFeed", Line("Lvl=2", 80).substr(0, 80) + "\n", 1, "does not end in CR LF"},
        Warned{"TwoAtOnce", Line("Lvl=x,Foo=1", 90), 3, "keep the line's length"}),
    [](const ::testing::TestParamInfo<Warned>& info) { return std::string(info.param.name); });

// One settings object runs through the whole test, so the order of steps matters: the expected
// line further down shows the Lvl and CR changed before it.
TEST(HeaderCodec, ChangesAreCheckedAndTheLineIsTheLibrarys) {
  RimlaSettings s;
  RimlaHeader_Defaults(&s);
  char why[512];
  // Changing is stricter than reading: a header with Len=40 or OverW=2 is read with a corrected
  // value, while a new value out of range is refused. A comma cannot be CR because it separates
  // the items.
  const struct {
    const char* assignment;
    const char* words;
  } refused[] = {
      {"Colour=1", "unknown key"},    {"Len=78", "79 to 254"},      {"Time=2", "0 or 1"},
      {"CR=,", "CR must be"},         {"Max=0", "Max must be from 1"},
      {"Lvl=99999999999", "out of range"}, {"Len=1000000000000000000000", "out of range"},
      {"Lvl", "Key=Value"},
  };
  for (const auto& r : refused) {
    RimlaSettings before = s;
    EXPECT_EQ(RimlaHeader_Change(&s, r.assignment, why, sizeof why), -1) << r.assignment;
    EXPECT_NE(std::strstr(why, r.words), nullptr) << r.assignment << ": " << why;
    // Compares the whole struct, so a refused assignment may not alter any setting, not even one
    // it did not name.
    EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
  }
  ASSERT_EQ(RimlaHeader_Change(&s, "lvl=3", why, sizeof why), 0);
  ASSERT_EQ(RimlaHeader_Change(&s, "CR=#", why, sizeof why), 0);
  EXPECT_EQ(s.Lvl, 3);
  EXPECT_EQ(s.CR, '#');
  char line[300];
  ASSERT_EQ(RimlaHeader_Line(&s, line, sizeof line), 81);
  EXPECT_EQ(std::string(line),
            Line("Time=1,StdO=0,OverW=1,Lvl=3,Hex=1,Cut=0,CR=#,Len=79,Max=1000,Cnt=0,Init=0"));
  EXPECT_EQ(RimlaHeader_Check(&s, why, sizeof why), 0);
  // Fits at Cnt=0, but not once Cnt reaches Max: every write would fail.
  ASSERT_EQ(RimlaHeader_Change(&s, "Max=200000", why, sizeof why), 0);
  // With Cnt=0 the items take 75 characters. Cnt=200000 adds five digits and makes 80, one more
  // than Len=79 allows.
  EXPECT_EQ(RimlaHeader_Check(&s, why, sizeof why), -1);
  EXPECT_NE(std::strstr(why, "once Cnt reaches Max=200000"), nullptr) << why;
  // Set directly, past the checks of RimlaHeader_Change, so that the items come to 98 characters
  // and RimlaHeader_Line itself has to refuse.
  s.Max = 2000000000;
  s.Cnt = 2000000000;
  s.Lvl = -2000000000;
  EXPECT_EQ(RimlaHeader_Line(&s, line, sizeof line), -1);
  // Items are counted from 0 here, so 8 is Max, whereas the warnings count from 1. One item can
  // still be written when the whole line does not fit.
  EXPECT_EQ(RimlaHeader_ItemText(&s, 8, line, sizeof line), 14);
  EXPECT_STREQ(line, "Max=2000000000");
}

TEST(HeaderCodec, FateOfATextUnderTheSettings) {
  RimlaSettings s;
  RimlaHeader_Defaults(&s);
  s.Lvl = 2;
  // Starts at a value no call should leave, so the check for 0 proves that the call stores it.
  std::size_t cut = 7;
  // A level above Lvl=2 is dropped, and a dropped text does not count as cut. The next call shows
  // that a level equal to Lvl is still written.
  EXPECT_EQ(RimlaHeader_Fate(&s, 3, 10, &cut), 0);
  EXPECT_EQ(cut, 0u);
  EXPECT_EQ(RimlaHeader_Fate(&s, 2, 240, &cut), 1);  // fits behind the stamp
  EXPECT_EQ(cut, 0u);
  EXPECT_EQ(RimlaHeader_Fate(&s, 1, 241, &cut), 1);
  EXPECT_EQ(cut, 1u);
  // With Cut=1 a text gets one slot only: 79 characters less the 64 left for text give the stamp
  // 15.
  s.Cut = 1;
  EXPECT_EQ(RimlaHeader_Fate(&s, 1, 65, &cut), 1);    // one slot holds 64 behind a stamp
  EXPECT_EQ(cut, 1u);
  EXPECT_EQ(RimlaHeader_Fate(&s, 0, 1000, &cut), 1);
  // The same call now gives 0, so a level 0 text depends on Hex and not on Lvl alone.
  s.Hex = 0;
  EXPECT_EQ(RimlaHeader_Fate(&s, 0, 1000, &cut), 0);
  // 81 bytes are the header line alone, with no record to lose; 162 are that line and one slot.
  EXPECT_EQ(RimlaHeader_WouldEmpty(&s, 81), 0);
  EXPECT_EQ(RimlaHeader_WouldEmpty(&s, 162), 1);
}

TEST(HeaderCodec, EveryNumberHasItsText) {
  for (int number : {4101, 4119, 4120, 4201, 4207, 4211, 4212, 4213})
    EXPECT_EQ(std::strstr(RimlaReader_ErrorText(number), "no error number"), nullptr) << number;
  EXPECT_NE(std::strstr(RimlaReader_ErrorText(4999), "no error number"), nullptr);
  // The number 4204 has two meanings: a reader result, which is negative, and a library error
  // about the log ID. Each needs its own lookup function.
  EXPECT_NE(std::strstr(RimlaReader_ReaderErrorText(-4204), "reader"), nullptr);
  EXPECT_NE(std::strstr(RimlaReader_ErrorText(4204), "log ID"), nullptr);
}

}  // namespace
