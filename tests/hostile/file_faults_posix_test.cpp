// File faults: a log that is read-only, deleted, replaced by a directory,
// on a full disk, or that reaches the file size limit in the middle of a
// record.  Each gives a clear -1 (with 4211 where the file does not open),
// the process goes on, and nothing is written where it must not be.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>

#include "tests/hostile/hostile_support.h"

namespace {

using namespace rimla_hostile;

const std::string kHeader = "Time=0,OverW=0,Cnt=0\r\n";

std::string Line(const std::string& text) { return text + std::string(79 - text.size(), ' ') + "\r\n"; }

// Runs `body` in a child process that has dropped to user nobody when this
// one is root (root opens any file for writing); its text, empty when all
// went well, comes back as the result.
std::string AsUnprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string failure;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0))
      failure = "cannot become nobody";
    else
      failure = body();
    if (write(fds[1], failure.data(), failure.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += " (child ended abnormally)";
  return text;
}

class FileFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/run.log.txt";
  }
  TempDir dir_{"faults"};
  std::string path_;
  unsigned char block_[20] = {1, 2, 3};
};

TEST_F(FileFaults, ReadOnlyLogFailsWith4211AndStaysAsItWas) {
  WriteWholeFile(path_, kHeader + Line("old record"));
  const std::string before = ReadWholeFile(path_);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  std::string failure = AsUnprivileged([&]() -> std::string {
    int id = RIMLA_GetID();
    if (RIMLA_Init(id, path_.c_str(), 1) != -1) return "Init did not fail";
    if (RIMLA_GetErrorNo(id) != 4211) return "Init: error " + std::to_string(RIMLA_GetErrorNo(id));
    if (RIMLA_WriteVB(id, "x") != -1) return "write did not fail";
    if (RIMLA_WriteHexVB(id, block_, sizeof block_, "t") != -1) return "dump did not fail";
    if (RIMLA_GetErrorNo(id) != 4211) return "write: error " + std::to_string(RIMLA_GetErrorNo(id));
    return "";
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(ReadWholeFile(path_), before);
}

TEST_F(FileFaults, DeletedLogFailsWith4211AndIsNotCreated) {
  const int id = BindTo(path_, kHeader);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_EQ(RIMLA_WriteVB(id, "x"), -1);
  EXPECT_EQ(RIMLA_Write(id, "%d", 1), -1);
  EXPECT_EQ(RIMLA_WriteHexVB(id, block_, sizeof block_, "t"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), 4211);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Once the file is back, the same ID writes again.
  WriteWholeFile(path_, kHeader);
  EXPECT_EQ(RIMLA_WriteVB(id, "back"), 0);
  EXPECT_EQ(ReadWholeFile(path_).substr(81), Line("back"));
}

TEST_F(FileFaults, DirectoryInPlaceOfTheLogFailsWith4211) {
  const int id = BindTo(path_, kHeader);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  EXPECT_EQ(RIMLA_WriteVB(id, "x"), -1);
  EXPECT_EQ(RIMLA_WriteHexVB(id, block_, sizeof block_, "t"), -1);
  EXPECT_EQ(RIMLA_Init(id, path_.c_str(), 0), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), 4211);
  EXPECT_TRUE(std::filesystem::is_empty(path_));
}

// A device that takes nothing is no log: refused before anything is
// written to it.
TEST_F(FileFaults, FullDiskDeviceIsRefused) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const int id = RIMLA_GetID();
  EXPECT_EQ(RIMLA_Init(id, "/dev/full", 1), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), 4211);
  EXPECT_EQ(RIMLA_WriteVB(id, "x"), -1);
  EXPECT_EQ(RIMLA_Write(id, "%s", "x"), -1);
  EXPECT_EQ(RIMLA_WriteHexVB(id, block_, sizeof block_, "t"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), 4211);
  EXPECT_EQ(RIMLA_FreeID(id), 0);
}

// Sets the file size limit for the life of the object, with SIGXFSZ
// ignored so that crossing the limit is a failed write, not the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
  bool ok_ = false;
};

struct LimitCase {
  const char* name;
  rlim_t limit;     // bytes
  bool dump;        // a hex dump instead of a text of three slots
  long long cnt;    // the header's Cnt after the failed write
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class SizeLimit : public FileFaults, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SizeLimit, ReachedInTheMiddleOfARecord) {
  const LimitCase& c = GetParam();
  const int id = BindTo(path_, kHeader);
  const std::string text = std::string(79, 'a') + std::string(79, 'b') + std::string(40, 'c');
  {
    FileSizeLimit limit(c.limit);
    ASSERT_TRUE(limit.ok());
    int result = c.dump ? RIMLA_WriteHexVB(id, block_, sizeof block_, "title")
                        : RIMLA_WriteVB(id, text.c_str());
    EXPECT_EQ(result, -1);
    EXPECT_LE(FileSize(path_), c.limit);
  }
  const std::string file = ReadWholeFile(path_);
  // The header counts exactly the slots that reached the file whole.
  if (c.cnt == 0) {
    EXPECT_EQ(file.substr(0, kHeader.size()), kHeader) << "no slot got through, yet the header changed";
  } else {
    EXPECT_NE(file.find(",Cnt=" + std::to_string(c.cnt) + ","), std::string::npos) << file.substr(0, 81);
    for (long long k = 0; k <= c.cnt; ++k)
      EXPECT_TRUE(WholeLine(file.substr(k * 81, 81), 79)) << "slot " << k;
    if (!c.dump) EXPECT_EQ(file.substr(81, 81), Line(std::string(79, 'a')));
  }
  // The log goes on where the header says, once the limit is lifted.
  EXPECT_EQ(RIMLA_WriteVB(id, "after"), 0);
  const std::string after = ReadWholeFile(path_);
  EXPECT_EQ(after.size(), static_cast<std::size_t>((c.cnt + 2) * 81));
  EXPECT_EQ(after.substr((c.cnt + 1) * 81), Line("after"));
}

INSTANTIATE_TEST_SUITE_P(Limits, SizeLimit,
                         ::testing::Values(LimitCase{"InsideTheSecondSlot", 81 * 2 + 40, false, 1},
                                           LimitCase{"AtTheSecondSlot", 81 * 2, false, 1},
                                           LimitCase{"InsideTheFirstSlot", 81 + 10, false, 0},
                                           LimitCase{"InsideTheFirstRowOfADump", 81 * 3 + 10, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
