// Another local user against our writers: the user nobody (played through
// setpriv), who can read the log and create files in /dev/shm.  Whatever
// they put under our lock's names or into a small /dev/shm, and however they
// lock the log, a write completes while they still hold their lock, no
// record is lost when a clean-up removes our objects meanwhile, and the
// clean-up at exit never opens their files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "locks/locks_support.h"
#include "platform/platform.h"
#include "rimla.h"
#include "tests/stress/log_checker.h"

namespace {

using namespace rimla_locks;
using rimla_stress::Child;
using rimla_stress::RecordId;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr uid_t kDaemon = 1;

// The arguments of setpriv that make the rest run as `user`.
std::vector<std::string> As(const std::string& user, const std::string& group,
                            std::vector<std::string> args) {
  std::vector<std::string> all = {"--reuid=" + user, "--regid=" + group, "--clear-groups",
                                  RIMLA_WRITER};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

Child AsNobody(std::vector<std::string> args) {
  return rimla_stress::StartProgram(kSetpriv, As("nobody", "nogroup", std::move(args)));
}

int Finish(Child& child, std::chrono::seconds limit = 30s) {
  return rimla_stress::Finish(child, Clock::now() + limit);
}

bool Running(const Child& child) { return waitpid(child.pid, nullptr, WNOHANG) == 0; }

// Waits for the writers, then ends the hostile holder: 20 + the writers
// that failed, 12 when the holder had gone before them (so it held nothing
// the whole time), else 0.
int WritersThroughHolder(std::vector<Child>& writers, Child& holder) {
  int failed = 0;
  for (Child& writer : writers)
    if (Finish(writer, 90s) != 0) ++failed;
  const bool held = Running(holder);
  rimla_stress::KillNow(holder);
  if (failed != 0) return 20 + failed;
  return held ? 0 : 12;
}

class AnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " is missing";
    ASSERT_FALSE(dir_.path().empty());
    // nobody may read the log, as the case needs.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    path_ = dir_.path() + "/victim.log";
    rimla_stress::WriteWholeFile(path_, rimla_stress::HeaderLine(79, 99999));
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  }
  // Starts nobody's read lock on the byte of the per-log lock; -1 when it
  // did not say it holds it.
  Child ReadLock() {
    Child holder = AsNobody({"read-lock", path_});
    std::string line;
    if (!rimla_stress::ReadLine(holder, &line) || line != "held") {
      rimla_stress::KillNow(holder);
      holder.pid = -1;
    }
    return holder;
  }
  rimla_stress::TempDir dir_{"another-user"};
  std::string path_;
};

std::vector<RecordId> Records(int process, int threads, int records) {
  std::vector<RecordId> all;
  for (int t = 0; t < threads; ++t)
    for (int r = 0; r < records; ++r) all.push_back({process, t, r});
  return all;
}

// ---- the lock's name taken, or /dev/shm filled, and the log locked ----------------

struct Preemption {
  const char* what;
  bool rootVictim;  // else the victim is the user daemon
  // What nobody does to /dev/shm first (arguments of rimla_writer).
  std::vector<std::string> (*attack)(uid_t victim);
};

std::vector<std::string> TakeTheTableName(uid_t victim) {
  return {"plant", "/dev/shm", "rimla2." + std::to_string(victim) + ".logs"};
}
std::vector<std::string> FillShm(uid_t) { return {"fill", "/dev/shm"}; }

class Preempted : public AnotherUser, public ::testing::WithParamInterface<Preemption> {};

// Three short-lived writers, one after another, each while nobody holds a
// read lock on the log: every one completes and writes all it was asked.
TEST_P(Preempted, EveryWriterCompletesWhileTheReadLockIsHeld) {
  const Preemption& c = GetParam();
  const uid_t victim = c.rootVictim ? 0 : kDaemon;
  if (!c.rootVictim) ASSERT_EQ(chown(path_.c_str(), kDaemon, kDaemon), 0);
  constexpr int kWriters = 3, kRecords = 20;
  const int status = RunInChild([&] {
    if (!OwnShm("size=256k,mode=1777")) return 77;
    Child attack = AsNobody(c.attack(victim));
    if (Finish(attack) != 0) return 10;
    Child holder = ReadLock();
    if (holder.pid < 0) return 11;
    for (int p = 1; p <= kWriters; ++p) {
      std::vector<std::string> write = {"write", path_, std::to_string(p), "1",
                                        std::to_string(kRecords), "1"};
      const auto started = Clock::now();
      Child writer = c.rootVictim ? rimla_stress::StartProgram(RIMLA_WRITER, write)
                                  : rimla_stress::StartProgram(kSetpriv,
                                                               As("daemon", "daemon", write));
      const int written = Finish(writer);
      std::printf("%s: writer %d took %.3f s\n", c.what, p,
                  std::chrono::duration<double>(Clock::now() - started).count());
      if (written != 0) return 20 + p;
    }
    const bool held = Running(holder);
    rimla_stress::KillNow(holder);
    return held ? 0 : 12;
  }, 120s);
  if (status == 77) GTEST_SKIP() << "no /dev/shm of our own here";
  ASSERT_EQ(status, 0) << "10/11: the attack failed; 12: the read lock ended early; "
                          "20+n: writer n failed or was still waiting";
  rimla_stress::CheckOptions options;
  for (int p = 1; p <= kWriters; ++p) {
    std::vector<RecordId> mine = Records(p, 1, kRecords);
    options.written.insert(options.written.end(), mine.begin(), mine.end());
  }
  rimla_stress::Figures f = rimla_stress::CheckLog(rimla_stress::ReadWholeFile(path_), options);
  EXPECT_TRUE(f.Clean()) << f.Summary();
  EXPECT_EQ(f.found, f.written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Preempted,
    ::testing::Values(Preemption{"TableNameTakenRootVictim", true, TakeTheTableName},
                      Preemption{"TableNameTakenUnprivilegedVictim", false, TakeTheTableName},
                      Preemption{"ShmFilledRootVictim", true, FillShm}),
    [](const auto& info) { return std::string(info.param.what); });

// Writers of several processes at once while nobody holds both the table's
// name and a read lock on the log: our processes still share one table (of
// a name nobody can guess when the victim cannot take the name back), so
// they stay apart and nothing is lost; the tables that lost the choice are
// gone, one table of the victim is left.
TEST_F(AnotherUser, TableNameTakenAndTheLogReadLockedWritersStayApart) {
  constexpr int kProcesses = 3, kThreads = 2, kRecords = 2000;
  for (const bool rootVictim : {true, false}) {
    SCOPED_TRACE(rootVictim ? "root victim" : "unprivileged victim");
    const uid_t victim = rootVictim ? 0 : kDaemon;
    rimla_stress::WriteWholeFile(path_, rimla_stress::HeaderLine(79, 99999));
    ASSERT_EQ(chown(path_.c_str(), victim, victim), 0);
    const int status = RunInChild([&] {
      if (!OwnShm("size=1m,mode=1777")) return 77;
      Child attack = AsNobody(TakeTheTableName(victim));
      if (Finish(attack) != 0) return 10;
      Child holder = ReadLock();
      if (holder.pid < 0) return 11;
      std::vector<Child> writers;
      for (int p = 1; p <= kProcesses; ++p) {
        std::vector<std::string> write = {"write", path_, std::to_string(p), std::to_string(kThreads),
                                          std::to_string(kRecords), "1"};
        writers.push_back(rootVictim ? rimla_stress::StartProgram(RIMLA_WRITER, write)
                                     : rimla_stress::StartProgram(kSetpriv,
                                                                  As("daemon", "daemon", write)));
      }
      if (const int status = WritersThroughHolder(writers, holder)) return status;
      int tables = 0;
      const std::string prefix = "rimla2." + std::to_string(victim) + ".logs";
      for (const std::string& entry : ShmEntries()) {
        struct stat st;
        if (entry.rfind(prefix, 0) == 0 && stat(("/dev/shm/" + entry).c_str(), &st) == 0 &&
            st.st_uid == victim)
          ++tables;
      }
      std::printf("%s: %d table(s) of the victim\n", rootVictim ? "root" : "daemon", tables);
      return 30 + std::min(tables, 9);
    }, 150s);
    if (status == 77) GTEST_SKIP() << "no /dev/shm of our own here";
    ASSERT_GE(status, 30) << "10/11: the attack failed; 12: the read lock ended early; "
                             "20+n: n writers failed or were still waiting";
    EXPECT_EQ(status - 30, 1) << "tables of the victim left in /dev/shm";
    rimla_stress::CheckOptions options;
    for (int p = 1; p <= kProcesses; ++p) {
      std::vector<RecordId> mine = Records(p, kThreads, kRecords);
      options.written.insert(options.written.end(), mine.begin(), mine.end());
    }
    rimla_stress::Figures f = rimla_stress::CheckLog(rimla_stress::ReadWholeFile(path_), options);
    EXPECT_TRUE(f.Clean()) << f.Summary();
    EXPECT_EQ(f.found, f.written);
  }
}

// ---- the table in use, the log locked ----------------------------------------------

TEST_F(AnotherUser, ShortLivedWritersOfAnOldTableDoNotWaitForTheReadLock) {
  constexpr int kWriters = 10;
  const int status = RunInChild([&] {
    if (!OwnShm("size=1m,mode=1777")) return 77;
    Child first = rimla_stress::StartProgram(RIMLA_WRITER, {"write", path_, "1", "1", "1", "1"});
    if (Finish(first) != 0) return 10;
    // Past the first seconds of the table, in which a read lock is still
    // waited for (the table is kept, so a machine's is almost always older).
    std::this_thread::sleep_for(2500ms);
    Child holder = ReadLock();
    if (holder.pid < 0) return 11;
    const auto started = Clock::now();
    for (int p = 2; p <= kWriters + 1; ++p) {
      Child writer = rimla_stress::StartProgram(
          RIMLA_WRITER, {"write", path_, std::to_string(p), "1", "1", "1"});
      if (Finish(writer) != 0) return 20;
    }
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%d writers took %.3f s together\n", kWriters, took);
    const bool held = Running(holder);
    rimla_stress::KillNow(holder);
    if (!held) return 12;
    // A wait for the reader would cost each writer seconds; none is a
    // small part of that on any machine.
    return took < kWriters * 1.0 ? 0 : 13;
  }, 120s);
  if (status == 77) GTEST_SKIP() << "no /dev/shm of our own here";
  ASSERT_EQ(status, 0) << "20: a writer failed or still waited; 12: the read lock ended early; "
                          "13: the writers waited for the reader";
  EXPECT_EQ(rimla_stress::CurrentCnt(path_), kWriters + 1);
}

// nobody holds the read lock throughout; a clean-up removes our objects
// three times while two locked writers run: nothing is lost, nothing torn.
TEST_F(AnotherUser, ObjectsRemovedWhileTheReadLockIsHeldLoseNothing) {
  constexpr int kProcesses = 2, kThreads = 2, kRecords = 1500;
  const int status = RunInChild([&] {
    if (!OwnShm("size=16m,mode=1777")) return 77;
    Child holder = ReadLock();
    if (holder.pid < 0) return 11;
    std::vector<Child> writers;
    for (int p = 1; p <= kProcesses; ++p)
      writers.push_back(rimla_stress::StartProgram(
          RIMLA_WRITER, {"write", path_, std::to_string(p), std::to_string(kThreads),
                         std::to_string(kRecords), "1"}));
    // Removed as the log fills: a quarter, half and three quarters in.
    const long long total = kProcesses * kThreads * kRecords;
    const auto end = Clock::now() + 90s;
    for (int done = 0; done < 3 && Clock::now() < end;) {
      if (rimla_stress::CurrentCnt(path_) < total * (done + 1) / 4) {
        usleep(2000);
        continue;
      }
      for (const std::string& entry : ShmEntries()) unlink(("/dev/shm/" + entry).c_str());
      ++done;
      std::printf("removal %d at Cnt %lld\n", done, rimla_stress::CurrentCnt(path_));
    }
    return WritersThroughHolder(writers, holder);
  }, 200s);
  if (status == 77) GTEST_SKIP() << "no /dev/shm of our own here";
  ASSERT_EQ(status, 0);
  rimla_stress::CheckOptions options;
  for (int p = 1; p <= kProcesses; ++p) {
    std::vector<RecordId> mine = Records(p, kThreads, kRecords);
    options.written.insert(options.written.end(), mine.begin(), mine.end());
  }
  rimla_stress::Figures f = rimla_stress::CheckLog(rimla_stress::ReadWholeFile(path_), options);
  std::printf("%s\n", f.Summary().c_str());
  EXPECT_TRUE(f.Clean()) << f.Summary();
  EXPECT_EQ(f.found, f.written);
}

// ---- files planted for the clean-up at exit ----------------------------------------

// nobody plants 20,000 files shaped like root's lock objects.  A root
// process that ends opens none of them (inotify sees every open in
// /dev/shm) and leaves them all, and still removes our own leftovers.
TEST_F(AnotherUser, TheCleanUpAtExitNeverOpensAnotherUsersFiles) {
  constexpr int kPlanted = 20000;
  const std::string planted = "rimla2.0.0123456789abcdef0123456789a";  // + 5 digits: 32 hex
  const int status = RunInChild([&] {
    if (!OwnShm("size=64m,mode=1777,nr_inodes=40000")) return 77;
    Child plant = AsNobody({"plant", "/dev/shm", planted, std::to_string(kPlanted)});
    if (Finish(plant, 60s) != 0) return 10;
    // Leftovers of ours: a process killed with three locks open.
    if (RunInChild([] {
          for (int i = 0; i < 3; ++i)
            if (rimla::platform::OpenNamedLock(("/tmp/rimla-left/" + std::to_string(i)).c_str()) ==
                nullptr)
              return 1;
          raise(SIGKILL);
          return 2;
        }) != -SIGKILL)
      return 11;
    auto ours = [&] {
      int n = 0;
      for (const std::string& entry : ShmEntries())
        if (entry.rfind("rimla2.0.", 0) == 0 && entry.rfind(planted, 0) != 0 &&
            entry != "rimla2.0.logs")
          ++n;
      return n;
    };
    if (ours() != 3) return 12;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, "/dev/shm", IN_OPEN) < 0) return 13;
    Child writer = rimla_stress::StartProgram(RIMLA_WRITER, {"write", path_, "1", "1", "1", "1"});
    if (Finish(writer) != 0) return 14;
    int opens = 0, foreign = 0;
    bool overflow = false;
    alignas(inotify_event) char events[65536];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->mask & IN_Q_OVERFLOW) overflow = true;
        if (event->len > 0) {
          ++opens;
          if (std::strncmp(event->name, planted.c_str(), planted.size()) == 0) ++foreign;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watch);
    int left = 0;
    for (const std::string& entry : ShmEntries())
      if (entry.rfind(planted, 0) == 0) ++left;
    std::printf("the writer's exit: %d opens in /dev/shm, %d of nobody's %d files; %d of them "
                "left; %d leftovers of ours left\n",
                opens, foreign, kPlanted, left, ours());
    if (overflow || foreign != 0) return 20;
    if (left != kPlanted) return 21;
    return ours() == 0 ? 0 : 22;
  }, 120s);
  if (status == 77) GTEST_SKIP() << "no /dev/shm of our own here";
  EXPECT_EQ(status, 0) << "20: nobody's files were opened; 21: some were removed; "
                          "22: our leftovers stayed";
}

}  // namespace
