// Nothing waits for ever on a path or on standard output: a log path that is
// a FIFO, a socket or a device is refused at once; an echo to a standard
// output that nobody drains holds up no other writer, and one whose reader
// has gone neither kills the host nor changes a result; a thread cancelled
// inside a call leaks no descriptor and leaves no lock held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/un.h>

#include <atomic>
#include <random>

#include "locks/locks_support.h"
#include "rimla.h"

namespace {

using namespace rimla_locks;

constexpr int kLen = 79;

// ---- paths that are no files ---------------------------------------------------

struct NotAFile {
  const char* what;
  std::function<std::string(const std::string& dir)> make;
};
void PrintTo(const NotAFile& c, std::ostream* os) { *os << c.what; }

class NotAFilePath : public ::testing::TestWithParam<NotAFile> {};

TEST_P(NotAFilePath, IsRefusedWithoutWaiting) {
  rimla_stress::TempDir dir("not-a-file");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = GetParam().make(dir.path());
  ASSERT_FALSE(path.empty());
  // RIMLA_Init refuses it by its type before anything opens it: opening a
  // device may do what a log never should (a terminal multiplexer
  // allocates a terminal).  The folder's watch sees every open of the FIFO
  // or socket made in it.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN), 0);
  auto opens = [watch] {
    int n = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;)
      for (char* at = events; at < events + got;
           at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
        ++n;
    return n;
  };
  for (int lock : {0, 1}) {
    EXPECT_EQ(RunInChild([&] {
                const int id = RIMLA_GetID();
                if (RIMLA_Init(id, path.c_str(), lock) != -1) return 10;
                if (RIMLA_GetErrorNo(id) != RIMLA_ERR_OPEN) return 11;
                return 0;
              }, 10s),
              0)
        << path << " with lock " << lock;
    EXPECT_EQ(opens(), 0) << path << " was opened by RIMLA_Init with lock " << lock;
    // A write on the path that stays bound fails at once too.
    EXPECT_EQ(RunInChild([&] {
                const int id = RIMLA_GetID();
                RIMLA_Init(id, path.c_str(), lock);
                return RIMLA_WriteVB(id, "x") == -1 ? 0 : 12;
              }, 10s),
              0)
        << path << " with lock " << lock;
    opens();
  }
  close(watch);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NotAFilePath,
    ::testing::Values(
        NotAFile{"Fifo",
                 [](const std::string& dir) {
                   std::string path = dir + "/fifo";
                   return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
                 }},
        NotAFile{"Socket",
                 [](const std::string& dir) {
                   std::string path = dir + "/socket";
                   int s = socket(AF_UNIX, SOCK_STREAM, 0);
                   sockaddr_un address{};
                   address.sun_family = AF_UNIX;
                   std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
                   const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
                   close(s);
                   return bound ? path : std::string();
                 }},
        NotAFile{"Device", [](const std::string&) { return std::string("/dev/null"); }},
        NotAFile{"Terminal", [](const std::string&) { return std::string("/dev/tty"); }}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- the echo --------------------------------------------------------------------

class Echo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/echo.log";
    rimla_stress::WriteWholeFile(path_, PlainHeader(kLen, 99999, 1));
  }
  rimla_stress::TempDir dir_{"echo"};
  std::string path_;
};

TEST_F(Echo, StandardOutputNobodyDrainsHoldsUpNoOtherWriter) {
  int full[2];
  ASSERT_EQ(pipe(full), 0);
  rimla_stress::Child stuck;
  std::fflush(nullptr);
  stuck.pid = fork();
  if (stuck.pid == 0) {
    close(full[0]);
    dup2(full[1], STDOUT_FILENO);
    const int id = RIMLA_GetID();
    RIMLA_Init(id, path_.c_str(), 1);
    // Soon the pipe is full and the echo blocks, for ever.
    for (;;) RIMLA_WriteVB(id, "stuck");
  }
  close(full[1]);
  // Until the stuck writer's echo blocks.
  for (int i = 0; i < 400; ++i) {
    int queued = 0;
    ioctl(full[0], FIONREAD, &queued);
    if (queued >= 65536 - 128) break;
    usleep(5000);
  }
  const std::string path = path_;
  EXPECT_EQ(RunInChild([&] {
              int devnull = open("/dev/null", O_WRONLY);
              dup2(devnull, STDOUT_FILENO);
              const int id = RIMLA_GetID();
              if (RIMLA_Init(id, path.c_str(), 1) != 0) return 10;
              for (int i = 0; i < 100; ++i)
                if (RIMLA_WriteVB(id, "free") != 0) return 11;
              return 0;
            }, 10s),
            0)
      << "a writer waited on another's blocked echo";
  rimla_stress::KillNow(stuck);
  close(full[0]);
  std::map<std::string, int> slots = SlotTexts(rimla_stress::ReadWholeFile(path_), kLen);
  EXPECT_EQ(slots["free"], 100);
}

TEST_F(Echo, ReaderGoneNeitherKillsTheHostNorFailsTheWrite) {
  const std::string path = path_;
  for (bool dump : {false, true}) {
    EXPECT_EQ(RunInChild([&] {
                int gone[2];
                if (pipe(gone) != 0) return 9;
                close(gone[0]);
                dup2(gone[1], STDOUT_FILENO);
                close(gone[1]);
                signal(SIGPIPE, SIG_DFL);
                const int id = RIMLA_GetID();
                if (RIMLA_Init(id, path.c_str(), 1) != 0) return 10;
                const unsigned char block[40] = {1, 2, 3};
                for (int i = 0; i < 5; ++i) {
                  const int result = dump ? RIMLA_WriteHexVB(id, block, sizeof block, "dump")
                                          : RIMLA_WriteVB(id, "gone");
                  if (result != 0) return 11;
                }
                // A SIGPIPE of the host's own, pending before, stays pending.
                sigset_t pipeSignal, pending;
                sigemptyset(&pipeSignal);
                sigaddset(&pipeSignal, SIGPIPE);
                sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);
                raise(SIGPIPE);
                if (RIMLA_WriteVB(id, "gone") != 0) return 12;
                sigpending(&pending);
                if (sigismember(&pending, SIGPIPE) != 1) return 13;
                return 0;
              }, 10s),
              0)
        << (dump ? "dump" : "text");
  }
  std::map<std::string, int> slots = SlotTexts(rimla_stress::ReadWholeFile(path_), kLen);
  EXPECT_EQ(slots["gone"], 7);
  EXPECT_EQ(slots["dump"], 5);
}

// ---- cancellation ----------------------------------------------------------------

// What the process's descriptors lead to, one line each.
std::string Descriptors() {
  std::string list;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[512] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      (void)!readlink(link.c_str(), target, sizeof target - 1);
      if (std::string(target).find("/proc/") != std::string::npos) continue;  // the listing's own
      list += std::string(entry->d_name) + " -> " + target + "\n";
    }
    closedir(dir);
  }
  return list;
}

struct Writing {
  int id;
  std::atomic<long>* written;
};

void* WriteUntilCancelled(void* argument) {
  Writing* writing = static_cast<Writing*>(argument);
  int old;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old);
  for (;;) {
    if (RIMLA_WriteVB(writing->id, "cancel") == 0) ++*writing->written;
    pthread_testcancel();
  }
  return nullptr;
}

// Deferred cancellation: inside a call, every open, read and write of the
// log would be a cancellation point; the host's own one comes after.
void* WriteUntilCancelledDeferred(void* argument) {
  Writing* writing = static_cast<Writing*>(argument);
  for (;;) {
    if (RIMLA_WriteVB(writing->id, "cancel") == 0) ++*writing->written;
    pthread_testcancel();
  }
  return nullptr;
}

TEST(Cancellation, LeaksNoDescriptorAndLeavesNoLockHeld) {
  rimla_stress::TempDir dir("cancel");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/cancel.log";
  rimla_stress::WriteWholeFile(path, PlainHeader(kLen, 99999));
  const int id = RIMLA_GetID();
  ASSERT_EQ(RIMLA_Init(id, path.c_str(), 1), 0);
  ASSERT_EQ(RIMLA_WriteVB(id, "first"), 0);
  const std::string descriptors = Descriptors();
  std::atomic<long> written{0};
  Writing writing{id, &written};
  std::mt19937 random(99);
  for (int i = 0; i < 50; ++i) {
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr,
                             i % 2 ? WriteUntilCancelled : WriteUntilCancelledDeferred, &writing),
              0);
    usleep(200 + random() % 2000);
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
  }
  EXPECT_EQ(Descriptors(), descriptors) << "cancelled calls left descriptors open";
  // Neither this process nor another waits on a lock a cancelled thread held.
  EXPECT_EQ(RIMLA_WriteVB(id, "after"), 0);
  EXPECT_EQ(RunInChild([&] {
              const int other = RIMLA_GetID();
              if (RIMLA_Init(other, path.c_str(), 1) != 0) return 10;
              return RIMLA_WriteVB(other, "other") == 0 ? 0 : 11;
            }, 10s),
            0);
  std::map<std::string, int> slots = SlotTexts(rimla_stress::ReadWholeFile(path), kLen);
  // A write cancelled after it reached the file but before it could count
  // itself may stand there once more than counted.
  EXPECT_GE(slots["cancel"], written.load());
  EXPECT_LE(slots["cancel"], written.load() + 50);
  EXPECT_EQ(slots["after"], 1);
  EXPECT_EQ(slots["other"], 1);
  EXPECT_EQ(RIMLA_FreeID(id), 0);
}

}  // namespace
