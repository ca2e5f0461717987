// A Ctrl-Z (0x1A) in the header line ends it, on Linux as in a Windows text
// stream: a log file that moves between the systems reads alike on both.
// The same table runs in both suites.
#include "log/log_fixture.h"

namespace {

using rimla_test::Line;
using rimla_test::LogTest;
using rimla_test::ReadFile;
using rimla_test::WriteFile;

struct CtrlZCase {
  const char* name;
  std::string header;      // the first line of the file, CR LF included
  int write;               // what RIMLA_WriteVB of one record returns
  int errorNo;             // the log ID's error number afterwards
  std::string headerAfter; // the header line afterwards, without its CR LF
};
void PrintTo(const CtrlZCase& c, std::ostream* os) { *os << c.name; }

const std::string kDefaults79 =
    "Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=1,Init=0      ";

const CtrlZCase kCases[] = {
    // The item behind the Ctrl-Z, which would fail the header, is never read;
    // Lvl is empty and so 0, and the record of level 1 is dropped.
    {"EndsTheLineBeforeABadItem", "OverW=0,Time=0,Lvl=\x1A,NoEquals\r\n", 0, 0,
     "OverW=0,Time=0,Lvl=\x1A,NoEquals"},
    // CR is empty (the default bar) and Max is not read: the header written
    // back says so.
    {"SettingsBehindItAreNotRead", "OverW=0,Time=0,CR=\x1A,Max=5\r\n", 0, 0, kDefaults79},
    {"AtTheEndOfTheLastItem", "OverW=0,Time=0,Max=1000\x1Ajunk,\r\n", 0, 0, kDefaults79},
    // An empty header reads as every default: OverW 1 empties the file at
    // the binding, and the record goes to slot 1.
    {"AtTheStartIsAnEmptyHeader", "\x1AOverW=0,Time=0,Lvl=-1\r\n", 0, 0,
     "Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=1,Init=0      "},
    // A Ctrl-Z behind the line's end changes nothing.
    {"BehindTheNewlineIsNotRead", "OverW=0,Time=0\r\n\x1A", 0, 0, kDefaults79},
};

class CtrlZHeader : public LogTest, public ::testing::WithParamInterface<CtrlZCase> {};

TEST_P(CtrlZHeader, EndsTheHeaderLine) {
  const CtrlZCase& c = GetParam();
  WriteFile(path_, c.header);
  const int id = RIMLA_GetID();
  ASSERT_EQ(RIMLA_Init(id, path_.c_str(), 0), 0) << RIMLA_GetErrorNo(id);
  EXPECT_EQ(RIMLA_WriteVB(id, "record"), c.write);
  EXPECT_EQ(RIMLA_GetErrorNo(id), c.errorNo);
  const std::string file = ReadFile(path_);
  const std::size_t end = file.find("\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(file.substr(0, end), c.headerAfter);
  RIMLA_FreeID(id);
}

INSTANTIATE_TEST_SUITE_P(Table, CtrlZHeader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CtrlZCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
