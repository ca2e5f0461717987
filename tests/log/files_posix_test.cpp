// What needs POSIX to arrange: offsets past 4 GiB on a sparse file, a
// file size limit that refuses a slot, and host executables under other
// names for the default log path.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "log/log_fixture.h"

namespace {

using rimla_test::Blanks;
using rimla_test::DirEntries;
using rimla_test::Chars;
using rimla_test::Exact;
using rimla_test::ExpectFile;
using rimla_test::Line;
using rimla_test::LogTest;
using rimla_test::Stamped;
using rimla_test::WriteFile;

// ---- offsets past 4 GiB ------------------------------------------------

std::string ReadAt(const std::string& path, off_t offset, size_t size) {
  std::string bytes(size, '\x01');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), size, offset);
  if (fd >= 0) close(fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

// Slot 16777217 of 256-byte slots begins at 2^32 + 256: computed in 32 bits
// it would land on slot 1.
TEST_F(LogTest, SlotOffsetsPass4GiB) {
  const off_t offset = 16777217LL * 256;
  {
    std::string probe = dir_ + "/sparse-probe";
    int fd = open(probe.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    bool sparse = ftruncate(fd, offset + 4096) == 0;
    close(fd);
    std::remove(probe.c_str());
    if (!sparse) GTEST_SKIP() << "no sparse file of 4 GiB here";
  }
  int id = Bind(Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=254,"
                     "Max=20000000,Cnt=16777216,Init=0",
                     254));
  ASSERT_EQ(RIMLA_WriteVB(id, "beyond 4 GiB"), 0);
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, offset + 256);
  EXPECT_EQ(ReadAt(path_, offset, 300), "beyond 4 GiB" + Blanks(242) + "\r\n");
  EXPECT_EQ(ReadAt(path_, 0, 256),
            Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=254,"
                 "Max=20000000,Cnt=16777217,Init=0",
                 254));
  EXPECT_EQ(ReadAt(path_, 256, 256), std::string(256, '\0'));
  std::remove(path_.c_str());
}

// ---- a slot that cannot be written -------------------------------------

// With the file size limited to three slots, the third slot fails: the
// writer reports it, Cnt stays at the last slot written, no error number.
TEST_F(LogTest, UnwritableSlotFailsWithoutAdvancingCnt) {
  WriteFile(path_, Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                        "Max=1000,Cnt=0,Init=0"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {3 * 81, 3 * 81};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    int id = RIMLA_GetID();
    int bits = 0;
    if (RIMLA_Init(id, path_.c_str(), 0) == 0) bits |= 1;
    if (RIMLA_WriteVB(id, "one") == 0) bits |= 2;
    // two slots: the first fits, the second passes the limit
    if (RIMLA_WriteVB(id, (Chars(79, 'A') + "B").c_str()) == -1) bits |= 4;
    if (RIMLA_WriteVB(id, "three") == -1) bits |= 8;
    if (RIMLA_GetErrorNo(id) == 0) bits |= 16;
    _exit(bits);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no file size limit";
  EXPECT_EQ(WEXITSTATUS(status), 31)
      << "bits: 1 init, 2 first write, 4 second fails, 8 third fails, "
         "16 no error number";
  ExpectFile(File(), {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,"
                            "Len=79,Max=1000,Cnt=2,Init=0      "),
                      Exact("one" + Blanks(76)), Exact(Chars(79, 'A'))});
}

// ---- the default path beside the host executable -----------------------

// Runs a copy of the helper host at dir_/relative with `arg` ("null" or
// "empty": how it passes the default path), returns what it printed.
std::string RunHostCopy(const std::string& dir, const std::string& relative,
                        const char* arg) {
  std::string exe = dir + "/" + relative;
  std::filesystem::create_directories(
      std::filesystem::path(exe).parent_path());
  std::filesystem::copy_file(RIMLA_LOG_TEST_HOST, exe);
  std::string out = dir + "/host-output";
  pid_t child = fork();
  if (child == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    execl(exe.c_str(), exe.c_str(), arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string printed = rimla_test::ReadFile(out);
  std::remove(out.c_str());
  return printed;
}

struct DefaultPathCase {
  const char* name;
  const char* exe;  // relative to the test directory
  const char* log;  // the default log path it must use
  const char* arg;
};
void PrintTo(const DefaultPathCase& c, std::ostream* os) { *os << c.name; }

class DefaultPath : public LogTest,
                    public ::testing::WithParamInterface<DefaultPathCase> {};

TEST_P(DefaultPath, LastExtensionBecomesLogTxt) {
  const DefaultPathCase& c = GetParam();
  std::string log = dir_ + "/" + c.log;
  std::filesystem::create_directories(std::filesystem::path(log).parent_path());
  WriteFile(log, "");
  EXPECT_EQ(RunHostCopy(dir_, c.exe, c.arg), "init 0 0\nwrite 0\n");
  ExpectFile(rimla_test::ReadFile(log),
             {Exact("Time=1,StdO=0,OverW=1,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                    "Max=1000,Cnt=1,Init=0      "),
              Stamped("from the host" + Blanks(51))});
}

INSTANTIATE_TEST_SUITE_P(
    Log, DefaultPath,
    ::testing::Values(
        DefaultPathCase{"WithExtension", "app.exe", "app.log.txt", "null"},
        DefaultPathCase{"EmptyPath", "app.exe", "app.log.txt", "empty"},
        DefaultPathCase{"WithoutExtension", "app", "app.log.txt", "null"},
        DefaultPathCase{"OnlyLastExtension", "my.tool.exe", "my.tool.log.txt",
                        "null"},
        DefaultPathCase{"DotInDirectory", "dir.d/app", "dir.d/app.log.txt",
                        "empty"}),
    [](const auto& info) { return info.param.name; });

// The default file must exist like any other: nothing is created.
TEST_F(LogTest, MissingDefaultLogIsNotCreated) {
  EXPECT_EQ(RunHostCopy(dir_, "dir.d/app", "null"), "init -1 4211\nwrite -1\n");
  EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"dir.d"});
  EXPECT_EQ(DirEntries(dir_ + "/dir.d"), std::vector<std::string>{"app"});
}


}  // namespace
