// However a holder goes, the next waiter gets the lock within about a
// second: a process killed inside a signal handler's write, a lock word
// left with a dead owner (as a damaged robust list once left it), an owner
// whose thread id a new thread has been given, a killed holder not yet
// reaped, and holders killed at random moments of lock and unlock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <atomic>
#include <random>

#include "locks/locks_support.h"
#include "platform/platform.h"
#include "rimla.h"
#include "tests/platform/posix_helpers.h"

namespace {

using namespace rimla_locks;
namespace plat = rimla::platform;

constexpr int kLen = 79;
// The largest ring whose header still fits in 79 characters when Cnt
// reaches Max: six rounds of a killed host write over 100,000 records.
constexpr int kSlots = 99999;

class DeadOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/dead.log";
    rimla_stress::WriteWholeFile(path_, PlainHeader(kLen, kSlots));
  }
  rimla_stress::TempDir dir_{"dead-owner"};
  std::string path_;
};

// ---- a host whose signal handler writes while the interrupted code writes ----

int g_id = 0;
std::atomic<int> g_handlerWritten{0};
std::atomic<int> g_handlerRefused{0};
std::atomic<int> g_handlerOther{0};

void WriteFromHandler(int) {
  const int saved = errno;
  if (RIMLA_WriteVB(g_id, "handler") == 0)
    ++g_handlerWritten;
  else if (RIMLA_GetErrorNo(0) == RIMLA_ERR_NESTED)
    ++g_handlerRefused;
  else
    ++g_handlerOther;
  errno = saved;
}

// Writes "main" records for `seconds` while a timer's handler writes
// "handler" records every 100 us; prints the counts on standard output.
int HandlerHost(const std::string& path, double seconds) {
  g_id = RIMLA_GetID();
  if (RIMLA_Init(g_id, path.c_str(), 1) != 0) return 10;
  struct sigaction action{};
  action.sa_handler = WriteFromHandler;
  action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &action, nullptr);
  itimerval every{{0, 100}, {0, 100}};
  setitimer(ITIMER_REAL, &every, nullptr);
  long written = 0, failed = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end && written < 30000) {
    if (RIMLA_WriteVB(g_id, "main") == 0)
      ++written;
    else
      ++failed;
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarm, nullptr);
  std::printf("%ld %ld %d %d %d\n", written, failed, g_handlerWritten.load(),
              g_handlerRefused.load(), g_handlerOther.load());
  return RIMLA_FreeID(g_id) == 0 ? 0 : 11;
}

TEST_F(DeadOwner, SignalHandlerWritingDuringAWriteNeitherHangsNorLoses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string path = path_;
  const int status = RunInChild([&] {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    return HandlerHost(path, 1.0);
  });
  close(fds[1]);
  char text[128] = {};
  ASSERT_GT(read(fds[0], text, sizeof text - 1), 0);
  close(fds[0]);
  ASSERT_EQ(status, 0) << "the host crashed or hung";
  long written = 0, failed = 0;
  int handlerWritten = 0, refused = 0, other = 0;
  ASSERT_EQ(std::sscanf(text, "%ld %ld %d %d %d", &written, &failed, &handlerWritten, &refused,
                        &other),
            5)
      << text;
  std::printf("main %ld written, handler %d written, %d refused as nested\n", written,
              handlerWritten, refused);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(other, 0) << "a handler's write failed for another reason than nesting";
  EXPECT_GT(handlerWritten + refused, 0) << "the timer never fired";
  // Every write that reported success is in the file, once.
  std::map<std::string, int> slots = SlotTexts(rimla_stress::ReadWholeFile(path_), kLen);
  EXPECT_EQ(slots["main"], written);
  EXPECT_EQ(slots["handler"], handlerWritten);
  EXPECT_EQ(slots.size(), 2u) << "a slot holds something else";
}

TEST_F(DeadOwner, HostKilledWhileItsHandlerWritesLeavesNoLockHeld) {
  std::mt19937 random(12345);
  for (int round = 0; round < 6; ++round) {
    rimla_stress::Child host;
    std::fflush(nullptr);
    host.pid = fork();
    if (host.pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      _exit(HandlerHost(path_, 30.0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
    kill(host.pid, SIGKILL);
    EXPECT_EQ(rimla_stress::Finish(host, Clock::now() + 10s), -SIGKILL);
    // Another process of the same user gets both the log's lock and the
    // registry locks at once, and writes.
    const std::string path = path_;
    const auto start = Clock::now();
    EXPECT_EQ(RunInChild([&] {
                const int id = RIMLA_GetID();
                if (id <= 0 || RIMLA_Init(id, path.c_str(), 1) != 0) return 1;
                // A write that fails is said, with its error number, and
                // tried once more.
                for (int i = 0; i < 20; ++i) {
                  if (RIMLA_WriteVB(id, "after") == 0) continue;
                  std::printf("write %d failed: error %d (module %d)\n", i, RIMLA_GetErrorNo(id),
                              RIMLA_GetErrorNo(0));
                  if (RIMLA_WriteVB(id, "after") != 0) return 2;
                }
                return 0;
              }, 10s),
              0)
        << "round " << round;
    EXPECT_LT(Clock::now() - start, 2s) << "round " << round;
  }
}

// ---- lock words left by owners that are gone ---------------------------------

// The lock word of a registry lock's shared object, mapped by hand.
struct ForgedWord {
  explicit ForgedWord(const std::string& object) {
    fd = open(object.c_str(), O_RDWR);
    if (fd >= 0) map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ~ForgedWord() {
    if (map != MAP_FAILED) munmap(map, 4096);
    if (fd >= 0) close(fd);
  }
  bool ok() const { return map != MAP_FAILED; }
  // The layout of the object: a magic word, a reserved word, then the lock:
  // owner and waiter bit, depth, and the owner's id and start time.
  std::uint32_t* word() const { return static_cast<std::uint32_t*>(map) + 2; }
  std::uint32_t* depth() const { return static_cast<std::uint32_t*>(map) + 3; }
  std::uint64_t* stamp() const { return reinterpret_cast<std::uint64_t*>(static_cast<char*>(map) + 16); }
  int fd = -1;
  void* map = MAP_FAILED;
};

// Another process takes and releases `lock` within about a second.
void ExpectAnotherProcessGetsIt(plat::NamedLock* lock) {
  const auto start = Clock::now();
  EXPECT_EQ(RunInChild([&] {
              plat::WaitNamedLock(lock);
              plat::ReleaseNamedLock(lock);
              return 0;
            }, 10s),
            0);
  EXPECT_LT(Clock::now() - start, 2s);
}

pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

struct Forgery {
  const char* what;
  std::function<void(ForgedWord&)> forge;
};
void PrintTo(const Forgery& c, std::ostream* os) { *os << c.what; }

class ForgedOwner : public ::testing::TestWithParam<Forgery> {};

TEST_P(ForgedOwner, NextWaiterTakesTheLockWithinAboutASecond) {
  const std::string name = rimla_test::UniqueName("forged");
  std::string object;
  plat::NamedLock* lock = rimla_test::OpenAndLocate(name, &object);
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(plat::KindOfLock(lock), plat::LockKind::kShared);
  ForgedWord forged(object);
  ASSERT_TRUE(forged.ok()) << object;
  GetParam().forge(forged);
  ExpectAnotherProcessGetsIt(lock);
  plat::CloseNamedLock(lock);
}

INSTANTIATE_TEST_SUITE_P(
    Words, ForgedOwner,
    ::testing::Values(
        // A dead thread's id with the waiter bit, as a damaged robust list
        // left it (0x80001746 with no owner-died mark).
        Forgery{"DeadOwnerWithWaiters",
                [](ForgedWord& w) {
                  *w.word() = 0x80000000u | static_cast<std::uint32_t>(DeadPid());
                  *w.depth() = 0xffffffffu;
                }},
        Forgery{"DeadOwnerNoWaiters",
                [](ForgedWord& w) { *w.word() = static_cast<std::uint32_t>(DeadPid()); }},
        // The owner's id now belongs to a live process that started later
        // than the owner did.
        Forgery{"OwnerIdGivenToANewThread",
                [](ForgedWord& w) {
                  const std::uint32_t live = static_cast<std::uint32_t>(getpid());
                  *w.word() = live | 0x80000000u;
                  *w.stamp() = std::uint64_t{live} << 40 | 1;
                }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DeadOwner, KilledHolderNotYetReaped) {
  const std::string name = rimla_test::UniqueName("zombie");
  plat::NamedLock* lock = plat::OpenNamedLock(name.c_str());
  ASSERT_NE(lock, nullptr);
  rimla_test::Pipe held;
  pid_t holder = fork();
  if (holder == 0) {
    plat::WaitNamedLock(lock);
    held.Send('h');
    for (;;) pause();
  }
  ASSERT_EQ(held.Receive(10s), 'h');
  kill(holder, SIGKILL);
  // Not reaped: the holder stays a zombie whose id still answers kill(0).
  usleep(20000);
  ExpectAnotherProcessGetsIt(lock);
  waitpid(holder, nullptr, 0);
  plat::CloseNamedLock(lock);
}

// ---- holders killed at random moments of lock and unlock ---------------------

struct LockUnderTest {
  const char* what;
  bool logLock;
};
void PrintTo(const LockUnderTest& c, std::ostream* os) { *os << c.what; }

class KilledAtRandom : public ::testing::TestWithParam<LockUnderTest> {};

TEST_P(KilledAtRandom, NextWaiterAlwaysGetsTheLock) {
  rimla_stress::TempDir dir("random-kill");
  const std::string path = dir.path() + "/random.log";
  rimla_stress::WriteWholeFile(path, PlainHeader(kLen, 10));
  plat::NamedLock* lock = GetParam().logLock ? plat::OpenLogLock(path.c_str(), path.c_str())
                                             : plat::OpenNamedLock(rimla_test::UniqueName("random").c_str());
  ASSERT_NE(lock, nullptr);
  std::mt19937 random(777);
  int rounds = 0;
  double slowest = 0;
  const auto end = Clock::now() + 5s;
  while (rounds < 3000 && Clock::now() < end) {
    std::fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
      for (;;) {
        plat::WaitNamedLock(lock);
        plat::WaitNamedLock(lock);
        plat::ReleaseNamedLock(lock);
        plat::ReleaseNamedLock(lock);
      }
    }
    // From before its first lock to deep in its loop.
    const auto pause = std::chrono::microseconds(random() % 1500);
    const auto until = Clock::now() + pause;
    while (Clock::now() < until) {
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const auto start = Clock::now();
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      plat::WaitNamedLock(lock);
      got = true;
      plat::ReleaseNamedLock(lock);
    });
    while (!got && Clock::now() - start < 10s) usleep(50);
    if (!got) {
      ADD_FAILURE() << "round " << rounds << ": the lock never came";
      std::_Exit(3);  // the waiter cannot be joined
    }
    waiter.join();
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    ++rounds;
  }
  std::printf("%d holders killed; the slowest next wait took %.0f ms\n", rounds, slowest * 1000);
  EXPECT_GE(rounds, 200);
  EXPECT_LT(slowest, 1.5);
  plat::CloseNamedLock(lock);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledAtRandom,
                         ::testing::Values(LockUnderTest{"RegistryLock", false},
                                           LockUnderTest{"LogLock", true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
