// The tool reads a header line through its own PORDU_ contexts; the library
// reads it with ParseSettingsLine.  Both must agree on every line, odd ones
// included, or `rimla config` would show settings the library does not use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "log/log.h"
#include "rimla.h"
#include "tools/header.h"

namespace {

// Each case's bytes go into a temporary file that is read twice, by the library's
// ParseSettingsLine and by the tool's ReadFirstLine and HeaderParser. The two must first agree on
// whether the line parses; only then are the settings compared, field by field. The library's
// reading is the reference, so a case states no expected values, and its name is a label that
// nothing checks.
struct Case {
  const char* name;
  std::string fileBytes;
};
// gtest finds this overload by the argument's type; without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HeaderAgreement : public ::testing::TestWithParam<Case> {};

TEST_P(HeaderAgreement, ToolReadsAsTheLibraryDoes) {
  const Case& c = GetParam();
  // A writable array, because mkstemp puts the chosen name over the X's.
  char path[] = "/tmp/rimla-agree-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Written by size, not as a C string, so that the zero byte of the last case reaches the file.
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

  // The tool's.
  rimla_tool::HeaderParser parser;
  ASSERT_EQ(parser.status(), 0);
  std::FILE* stream = std::fopen(path, "rb");
  ASSERT_NE(stream, nullptr);
  std::string line;
  ASSERT_TRUE(rimla_tool::ReadFirstLine(stream, &line));
  std::fclose(stream);
  std::remove(path);
  rimla_tool::Settings tool;
  // c_str() ends at the first zero byte for Parse, so Lvl=3, a zero byte and ,Max=2 arrive as
  // Lvl=3 alone.
  int toolResult = parser.Parse(line.c_str(), &tool);

  // Only success or failure has to match here, since the two sides may report different codes. A
  // mismatch ends the test before any settings are compared.
  ASSERT_EQ(toolResult == 0, libResult == 0) << "tool " << toolResult << ", library " << libResult;
  if (libResult != 0) {
    EXPECT_EQ(toolResult, RIMLA_ERR_HEADER);
    return;
  }
  EXPECT_EQ(tool.Time, lib.Time);
  EXPECT_EQ(tool.StdO, lib.StdO);
  EXPECT_EQ(tool.OverW, lib.OverW);
  EXPECT_EQ(tool.Lvl, lib.Lvl);
  EXPECT_EQ(tool.Hex, lib.Hex);
  EXPECT_EQ(tool.Cut, lib.Cut);
  EXPECT_EQ(tool.CR, lib.CR);
  EXPECT_EQ(tool.Len, lib.Len);
  EXPECT_EQ(tool.Max, lib.Max);
  EXPECT_EQ(tool.Cnt, lib.Cnt);
  EXPECT_EQ(tool.Init, lib.Init);
}

const std::string kDefault =
    "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=0,Init=0      \r\n";

// The names become test names, so they must be unique and hold only letters and digits. In
// FirstLineCutAt255 ten bytes precede the 260 sevens, so Cnt=3 lies wholly beyond byte 255.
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

}  // namespace
