// One name, one lock: lock objects removed from /dev/shm while writers use
// them (a clean-up of /dev/shm, RemoveIPC) never let two processes hold one
// per-log lock at once; and objects no one uses do not pile up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "locks/locks_support.h"
#include "platform/platform.h"
#include "rimla.h"
#include "tests/stress/log_checker.h"

namespace {

using namespace rimla_locks;
using rimla_stress::CheckLog;
using rimla_stress::CheckOptions;
using rimla_stress::Figures;
using rimla_stress::RecordId;

// The user's registry objects in /dev/shm, not the table of per-log locks,
// which whichever process first needs it makes, and a test may remove.
std::size_t RegistryObjects() {
  const std::string prefix = "rimla2." + std::to_string(geteuid()) + ".";
  std::size_t n = 0;
  for (const std::string& entry : ShmEntries())
    if (entry.rfind(prefix, 0) == 0 && entry.size() == prefix.size() + 32 &&
        entry.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos)
      ++n;
  return n;
}

std::vector<RecordId> Records(int process, int threads, int records) {
  std::vector<RecordId> all;
  for (int t = 0; t < threads; ++t)
    for (int r = 0; r < records; ++r) all.push_back({process, t, r});
  return all;
}

TEST(ObjectsRemoved, InTheMiddleOfALockedStressRunLoseNothing) {
  rimla_stress::TempDir dir("removed");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/removed.log";
  rimla_stress::WriteWholeFile(path, rimla_stress::HeaderLine(79, 99999));
  // Writers start one after another, so that later ones open the lock's
  // name after earlier ones' object was removed; everything in /dev/shm
  // (ours: the run has a tmpfs of its own) goes, again and again.
  constexpr int kProcesses = 8, kThreads = 2, kRecords = 400;
  std::vector<rimla_stress::Child> writers;
  int sweeps = 0, removed = 0;
  const auto end = Clock::now() + 60s;
  auto nextStart = Clock::now();
  bool running = true;
  while ((running || static_cast<int>(writers.size()) < kProcesses) && Clock::now() < end) {
    if (static_cast<int>(writers.size()) < kProcesses && Clock::now() >= nextStart) {
      const int p = static_cast<int>(writers.size()) + 1;
      writers.push_back(rimla_stress::StartProgram(
          RIMLA_WRITER, {"write", path, std::to_string(p), std::to_string(kThreads),
                         std::to_string(kRecords), "1"}));
      nextStart = Clock::now() + 15ms;
    }
    for (const std::string& entry : ShmEntries())
      if (unlink(("/dev/shm/" + entry).c_str()) == 0) ++removed;
    ++sweeps;
    usleep(1000);
    running = false;
    for (const rimla_stress::Child& writer : writers)
      if (waitpid(writer.pid, nullptr, WNOHANG) == 0) running = true;
  }
  for (rimla_stress::Child& writer : writers) rimla_stress::Finish(writer, Clock::now() + 30s);
  CheckOptions options;
  for (int p = 1; p <= kProcesses; ++p) {
    std::vector<RecordId> mine = Records(p, kThreads, kRecords);
    options.written.insert(options.written.end(), mine.begin(), mine.end());
  }
  Figures f = CheckLog(rimla_stress::ReadWholeFile(path), options);
  std::printf("%d sweeps removed %d objects; %s\n", sweeps, removed, f.Summary().c_str());
  EXPECT_GT(removed, 0) << "nothing was removed: the test showed nothing";
  EXPECT_TRUE(f.Clean()) << f.Summary();
  EXPECT_EQ(f.found, f.written);
}

// ---- nothing piles up ----------------------------------------------------------

int MappedShmObjects() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("/dev/shm/") != std::string::npos) ++count;
  return count;
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

TEST(NothingPilesUp, HundredThousandLockedPathsThroughOneId) {
  rimla_stress::TempDir dir("many-paths");
  ASSERT_FALSE(dir.path().empty());
  const int id = RIMLA_GetID();
  ASSERT_GT(id, 0);
  const int descriptors = OpenDescriptors();
  const std::size_t objects = ShmEntries().size();
  // Most paths have no file (the bind still takes the lock, and fails with
  // 4211); every hundredth is a real log that is written.
  for (int i = 0; i < 100000; ++i) {
    const std::string path = dir.path() + "/log." + std::to_string(i);
    const bool real = i % 100 == 0;
    if (real) rimla_stress::WriteWholeFile(path, PlainHeader(79, 10));
    const int bound = RIMLA_Init(id, path.c_str(), 1);
    if (real) {
      ASSERT_EQ(bound, 0) << path;
      ASSERT_EQ(RIMLA_WriteVB(id, "x"), 0) << path;
      unlink(path.c_str());
    } else {
      ASSERT_EQ(bound, -1);
      ASSERT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_OPEN);
    }
  }
  std::printf("after 100000 paths: %d objects mapped, %zu in /dev/shm (%zu before), %d descriptors (%d before)\n",
              MappedShmObjects(), ShmEntries().size(), objects, OpenDescriptors(), descriptors);
  // The registry locks and the last log's lock.
  EXPECT_LE(MappedShmObjects(), 4);
  EXPECT_LE(ShmEntries().size(), objects + 2);
  EXPECT_LE(OpenDescriptors(), descriptors + 2);
  EXPECT_EQ(RIMLA_FreeID(id), 0);
  EXPECT_LE(ShmEntries().size(), objects + 1);
  EXPECT_LE(OpenDescriptors(), descriptors + 1);
}

TEST(NothingPilesUp, AnObjectInUseElsewhereStaysAndTheLastUserRemovesIt) {
  const std::string name = "/tmp/rimla-pile/" + std::to_string(getpid());
  const std::size_t before = RegistryObjects();
  rimla::platform::NamedLock* mine = rimla::platform::OpenNamedLock(name.c_str());
  ASSERT_EQ(rimla::platform::KindOfLock(mine), rimla::platform::LockKind::kShared);
  ASSERT_EQ(RegistryObjects(), before + 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  rimla_stress::Child other;
  std::fflush(nullptr);
  other.pid = fork();
  if (other.pid == 0) {
    // A child that goes on using the lock it inherited.
    close(fds[0]);
    rimla::platform::NamedLock* theirs = rimla::platform::OpenNamedLock(name.c_str());
    (void)!write(fds[1], theirs != nullptr ? "o" : "n", 1);
    for (;;) pause();
  }
  close(fds[1]);
  char opened = 0;
  ASSERT_EQ(read(fds[0], &opened, 1), 1);
  close(fds[0]);
  rimla::platform::CloseNamedLock(mine);
  EXPECT_EQ(RegistryObjects(), before + 1) << "removed while another process used it";
  rimla::platform::NamedLock* again = rimla::platform::OpenNamedLock(name.c_str());
  rimla_stress::KillNow(other);
  rimla::platform::CloseNamedLock(again);
  EXPECT_EQ(RegistryObjects(), before) << "the last user left its object behind";
}

TEST(NothingPilesUp, ObjectsOfProcessesThatEndedWithoutClosingGoWithTheNextThatEnds) {
  auto endAsProcessesDo = [] {
    return RunInChild([] {
      const int id = PORDU_GetID();
      std::exit(id > 0 ? 0 : 1);
      return 1;
    });
  };
  // What processes of earlier tests left goes first (the suites share one
  // /dev/shm), so that only this test's leftovers are counted.
  ASSERT_EQ(endAsProcessesDo(), 0);
  const std::size_t before = RegistryObjects();
  // A process killed with its locks open leaves their objects behind.
  EXPECT_EQ(RunInChild([] {
              for (int i = 0; i < 20; ++i) {
                const std::string name = "/tmp/rimla-left/" + std::to_string(i);
                if (rimla::platform::OpenNamedLock(name.c_str()) == nullptr) return 1;
              }
              raise(SIGKILL);
              return 2;
            }),
            -SIGKILL);
  EXPECT_EQ(RegistryObjects(), before + 20);
  // Any process of the user that ends as processes do removes them, and
  // leaves those in use (this process's) alone.
  EXPECT_EQ(endAsProcessesDo(), 0);
  EXPECT_EQ(RegistryObjects(), before);
}

}  // namespace
