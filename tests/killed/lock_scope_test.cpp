// The reach of a lock: locks belong to one user.  A process of another user
// (nobody) neither waits on our per-log lock nor can take it from us, and
// its own writes to the same log go on without it.  Runs only as root,
// which can start a process as another user.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <set>
#include <thread>

#include "tests/stress/log_checker.h"
#include "tests/stress/process_support.h"

namespace {

using namespace rimla_stress;

constexpr int kNobody = 65534;

std::set<std::string> NobodysLockObjects() {
  std::set<std::string> names;
  const std::string prefix = "rimla." + std::to_string(kNobody) + ".";
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir))
      if (std::string(entry->d_name).rfind(prefix, 0) == 0) names.insert(entry->d_name);
    closedir(dir);
  }
  return names;
}

std::vector<RecordId> Records(int process, int threads, int records) {
  std::vector<RecordId> all;
  for (int t = 0; t < threads; ++t)
    for (int r = 0; r < records; ++r) all.push_back({process, t, r});
  return all;
}

class LockScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    ASSERT_FALSE(dir_.path().empty());
    before_ = NobodysLockObjects();
    // nobody runs a copy of the writer from a directory it can reach, and
    // writes a log in a directory of its own.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    program_ = dir_.path() + "/rimla_writer";
    std::filesystem::copy_file(RIMLA_WRITER, program_);
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
    const std::string logs = dir_.path() + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0777), 0);
    ASSERT_EQ(chmod(logs.c_str(), 0777), 0);
    path_ = logs + "/scope.log.txt";
    WriteWholeFile(path_, HeaderLine(79, 99999));
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  }

  void TearDown() override {
    for (const std::string& name : NobodysLockObjects())
      if (before_.count(name) == 0) unlink(("/dev/shm/" + name).c_str());
  }

  Child Holder(int user) {
    Child holder = StartProgram(program_, {"hold-log", path_}, user);
    std::string line;
    EXPECT_TRUE(ReadLine(holder, &line) && line == "held") << "no holder as user " << user;
    return holder;
  }

  Child Writer(int process, int user) {
    return StartProgram(program_, {"write", path_, std::to_string(process), "2", "20", "1"}, user);
  }

  void ExpectRecordsOf(const std::vector<int>& processes) {
    CheckOptions options;
    for (int process : processes) {
      std::vector<RecordId> some = Records(process, 2, 20);
      options.written.insert(options.written.end(), some.begin(), some.end());
    }
    Figures f = CheckLog(ReadWholeFile(path_), options);
    std::printf("lock scope: %s\n", f.Summary().c_str());
    EXPECT_TRUE(f.Clean()) << f.Summary();
  }

  TempDir dir_{"scope"};
  std::set<std::string> before_;
  std::string program_;
  std::string path_;
};

TEST_F(LockScopeTest, OtherUserDoesNotWaitOnOurLock) {
  Child ours = Holder(-1);
  // nobody's writer goes through while we hold the lock of the same path.
  Child theirs = Writer(1, kNobody);
  EXPECT_EQ(Finish(theirs, Clock::now() + 10s), 0) << "nobody's writes waited on our lock";
  // A writer of ours does wait: the lock is real.
  const long long before = CurrentCnt(path_);
  Child mine = Writer(2, -1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(CurrentCnt(path_), before) << "our writer went past our own lock's holder";
  kill(ours.pid, SIGKILL);
  Finish(ours, Clock::now() + 10s);
  EXPECT_EQ(Finish(mine, Clock::now() + 30s), 0);
  EXPECT_GT(CurrentCnt(path_), before);
  ExpectRecordsOf({1, 2});
}

TEST_F(LockScopeTest, OtherUserCannotTakeOurLock) {
  Child theirs = Holder(kNobody);
  Child mine = Writer(1, -1);
  EXPECT_EQ(Finish(mine, Clock::now() + 10s), 0) << "our writes waited on nobody's lock";
  kill(theirs.pid, SIGKILL);
  Finish(theirs, Clock::now() + 10s);
  ExpectRecordsOf({1});
}

}  // namespace
