// Named locks: re-entrancy, exclusion between threads and processes, a holder
// that dies, and handles of one name.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/posix_helpers.h"

namespace {

using namespace rimla_test;
using rimla::platform::CloseNamedLock;
using rimla::platform::NamedLock;
using rimla::platform::OpenNamedLock;
using rimla::platform::ReleaseNamedLock;
using rimla::platform::WaitNamedLock;

// Opens locks under fresh names and removes their objects from /dev/shm at
// the end, so runs leave nothing behind.
class NamedLockTest : public ::testing::Test {
 protected:
  NamedLock* Open(const std::string& name) {
    std::string object;
    NamedLock* lock = OpenAndLocate(name, &object);
    if (!object.empty()) objects_.push_back(object);
    if (lock != nullptr) handles_.push_back(lock);
    return lock;
  }
  // Forget a handle the test closed itself.
  void Closed(NamedLock* lock) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it)
      if (*it == lock) {
        handles_.erase(it);
        return;
      }
  }
  void TearDown() override {
    for (NamedLock* lock : handles_) CloseNamedLock(lock);
    for (const std::string& object : objects_) unlink(object.c_str());
  }

  // A child process that opens `name`, reports 'o' once it has, then waits
  // for the lock and reports 'g' when it holds it, and releases at once.
  pid_t ChildTakes(const std::string& name, Pipe& report) {
    return Spawn([&] {
      report.CloseRead();
      NamedLock* lock = OpenNamedLock(name.c_str());
      if (lock == nullptr) return 10;
      report.Send('o');
      WaitNamedLock(lock);
      report.Send('g');
      ReleaseNamedLock(lock);
      CloseNamedLock(lock);
      return 0;
    });
  }

  // Starts a child with ChildTakes and checks that it does not get the lock
  // while this process holds it; returns the child, still waiting.
  pid_t ChildBlocked(const std::string& name, Pipe& report) {
    pid_t child = ChildTakes(name, report);
    report.CloseWrite();
    EXPECT_EQ(report.Receive(), 'o') << "child could not open the lock";
    EXPECT_EQ(report.Receive(kGrace), 0) << "child got a lock this process holds";
    return child;
  }

  std::vector<std::string> objects_;
  std::vector<NamedLock*> handles_;
};

TEST_F(NamedLockTest, OwnerReentersAndOthersWaitForTheLastRelease) {
  NamedLock* lock = Open(UniqueName("reenter"));
  ASSERT_NE(lock, nullptr);
  Worker owner, other;
  owner.Do([&] { WaitNamedLock(lock); }, "first wait");
  owner.Do([&] { WaitNamedLock(lock); }, "second wait by the owner");

  std::future<void> got = other.Run([&] { WaitNamedLock(lock); });
  owner.Do([&] { ReleaseNamedLock(lock); }, "first release");
  EXPECT_FALSE(FinishesWithin(got, kGrace)) << "lock free after one of two releases";
  owner.Do([&] { ReleaseNamedLock(lock); }, "second release");
  MustFinish(got, "waiter after the last release");
  other.Do([&] { ReleaseNamedLock(lock); }, "release by the other thread");
}

TEST_F(NamedLockTest, ThreadsExcludeEachOther) {
  const std::string name = UniqueName("threads");
  NamedLock* lock = Open(name);
  ASSERT_NE(lock, nullptr);

  // A read-modify-write that loses updates unless the lock excludes; each
  // thread opens its own handle as separate callers would.
  constexpr int kThreads = 4, kRounds = 20000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      NamedLock* mine = OpenNamedLock(name.c_str());
      for (int i = 0; i < kRounds; ++i) {
        WaitNamedLock(mine);
        long seen = *static_cast<volatile long*>(&counter);
        *static_cast<volatile long*>(&counter) = seen + 1;
        ReleaseNamedLock(mine);
      }
      CloseNamedLock(mine);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST_F(NamedLockTest, HolderBlocksAnotherThreadUntilRelease) {
  NamedLock* lock = Open(UniqueName("block"));
  ASSERT_NE(lock, nullptr);
  WaitNamedLock(lock);
  Worker other;
  std::future<void> got = other.Run([&] { WaitNamedLock(lock); });
  EXPECT_FALSE(FinishesWithin(got, kGrace));
  ReleaseNamedLock(lock);
  MustFinish(got, "second thread after release");
  other.Do([&] { ReleaseNamedLock(lock); }, "release");
}

TEST_F(NamedLockTest, ProcessesExcludeEachOther) {
  const std::string name = UniqueName("process");
  NamedLock* lock = Open(name);
  ASSERT_NE(lock, nullptr);
  WaitNamedLock(lock);
  Pipe report;
  ASSERT_TRUE(report.ok());
  pid_t child = ChildBlocked(name, report);
  ReleaseNamedLock(lock);
  EXPECT_EQ(report.Receive(), 'g') << "child never got the released lock";
  EXPECT_EQ(Reap(child), 0);
}

TEST_F(NamedLockTest, ProcessesExcludeEachOtherUnderContention) {
  const std::string name = UniqueName("contention");
  ASSERT_NE(Open(name), nullptr);  // keeps the object for the clean-up
  void* shared = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  volatile long* counter = static_cast<volatile long*>(shared);
  *counter = 0;
  constexpr int kChildren = 3, kRounds = 20000;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c)
    children.push_back(Spawn([&] {
      NamedLock* mine = OpenNamedLock(name.c_str());
      if (mine == nullptr) return 10;
      for (int i = 0; i < kRounds; ++i) {
        WaitNamedLock(mine);
        long seen = *counter;
        *counter = seen + 1;
        ReleaseNamedLock(mine);
      }
      return 0;
    }));
  for (pid_t child : children) EXPECT_EQ(Reap(child), 0);
  EXPECT_EQ(*counter, long{kChildren} * kRounds);
  munmap(shared, sizeof(long));
}

// A holder that dies leaves the lock to the next waiter, as an abandoned
// mutex does; whoever gets it then must hold it like any fresh owner,
// re-entrancy count included.
TEST_F(NamedLockTest, KilledHolderPassesTheLockOn) {
  const std::string name = UniqueName("killed");
  NamedLock* lock = Open(name);
  ASSERT_NE(lock, nullptr);

  Pipe held;
  pid_t holder = Spawn([&] {
    held.CloseRead();
    NamedLock* mine = OpenNamedLock(name.c_str());
    if (mine == nullptr) return 10;
    WaitNamedLock(mine);
    WaitNamedLock(mine);  // dies holding it twice over
    held.Send('h');
    for (;;) pause();
  });
  held.CloseWrite();
  ASSERT_EQ(held.Receive(), 'h');

  // Already waiting when the holder dies: the kernel must wake us.
  Worker waiter;
  std::future<void> got = waiter.Run([&] { WaitNamedLock(lock); });
  EXPECT_FALSE(FinishesWithin(got, kGrace)) << "got the lock from a live holder";
  kill(holder, SIGKILL);
  EXPECT_EQ(Reap(holder), -SIGKILL);
  MustFinish(got, "wait after the holder was killed");

  // The new owner re-enters; others wait for both releases.
  waiter.Do([&] { WaitNamedLock(lock); }, "re-entering the recovered lock");
  waiter.Do([&] { ReleaseNamedLock(lock); }, "first release");
  Pipe report;
  pid_t next = ChildBlocked(name, report);
  waiter.Do([&] { ReleaseNamedLock(lock); }, "second release");
  EXPECT_EQ(report.Receive(), 'g') << "a further process could not take the lock";
  EXPECT_EQ(Reap(next), 0);

  // And the recovered lock still excludes this process's threads.
  WaitNamedLock(lock);
  std::future<void> again = waiter.Run([&] { WaitNamedLock(lock); });
  EXPECT_FALSE(FinishesWithin(again, kGrace));
  ReleaseNamedLock(lock);
  MustFinish(again, "wait on the recovered lock");
  waiter.Do([&] { ReleaseNamedLock(lock); }, "release");
}

TEST_F(NamedLockTest, KilledHolderBeforeAnyWaiter) {
  const std::string name = UniqueName("killed-first");
  NamedLock* lock = Open(name);
  ASSERT_NE(lock, nullptr);
  Pipe held;
  pid_t holder = Spawn([&] {
    held.CloseRead();
    NamedLock* mine = OpenNamedLock(name.c_str());
    if (mine == nullptr) return 10;
    WaitNamedLock(mine);
    held.Send('h');
    for (;;) pause();
  });
  held.CloseWrite();
  ASSERT_EQ(held.Receive(), 'h');
  kill(holder, SIGKILL);
  EXPECT_EQ(Reap(holder), -SIGKILL);

  Worker waiter;
  waiter.Do([&] { WaitNamedLock(lock); }, "wait on the abandoned lock");
  waiter.Do([&] { ReleaseNamedLock(lock); }, "release");
  Pipe report;
  pid_t next = ChildTakes(name, report);
  report.CloseWrite();
  EXPECT_EQ(report.Receive(), 'o');
  EXPECT_EQ(report.Receive(), 'g');
  EXPECT_EQ(Reap(next), 0);
}

TEST_F(NamedLockTest, ThreadThatEndsHoldingPassesTheLockOn) {
  NamedLock* lock = Open(UniqueName("thread-ends"));
  ASSERT_NE(lock, nullptr);
  std::thread([&] { WaitNamedLock(lock); }).join();
  Worker waiter;
  waiter.Do([&] { WaitNamedLock(lock); }, "wait after the holding thread ended");
  waiter.Do([&] { ReleaseNamedLock(lock); }, "release");
}

TEST_F(NamedLockTest, DifferentNamesAreDifferentLocks) {
  // Names that differ only in case or in the last byte.
  const std::string base = UniqueName("names");
  NamedLock* a = Open(base + "/a");
  NamedLock* b = Open(base + "/A");
  NamedLock* c = Open(base + "/b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  WaitNamedLock(a);
  Worker other;
  other.Do([&] { WaitNamedLock(b); }, "another name's lock (case differs)");
  other.Do([&] { WaitNamedLock(c); }, "another name's lock");
  other.Do([&] { ReleaseNamedLock(c); ReleaseNamedLock(b); }, "release");

  // Another process sees the same separation.
  Pipe report;
  pid_t child = ChildTakes(base + "/b", report);
  report.CloseWrite();
  EXPECT_EQ(report.Receive(), 'o');
  EXPECT_EQ(report.Receive(), 'g');
  EXPECT_EQ(Reap(child), 0);
  ReleaseNamedLock(a);
}

TEST_F(NamedLockTest, TwoHandlesOfOneNameShareTheLock) {
  const std::string name = UniqueName("handles");
  NamedLock* first = Open(name);
  NamedLock* second = Open(name);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  // One lock: waiting through one handle and again through the other is
  // re-entry, and another thread waits for both releases.
  WaitNamedLock(first);
  WaitNamedLock(second);
  Worker other;
  std::future<void> got = other.Run([&] { WaitNamedLock(second); });
  ReleaseNamedLock(second);
  EXPECT_FALSE(FinishesWithin(got, kGrace));
  ReleaseNamedLock(first);
  MustFinish(got, "wait after both releases");
  other.Do([&] { ReleaseNamedLock(second); }, "release");

  // Closing one handle leaves the other working, within and across processes.
  CloseNamedLock(first);
  Closed(first);
  WaitNamedLock(second);
  Pipe report;
  pid_t child = ChildBlocked(name, report);
  ReleaseNamedLock(second);
  EXPECT_EQ(report.Receive(), 'g');
  EXPECT_EQ(Reap(child), 0);

  // Closing every handle and opening again gives the same lock as before.
  CloseNamedLock(second);
  Closed(second);
  Pipe held;
  pid_t holder = Spawn([&] {
    held.CloseRead();
    NamedLock* mine = OpenNamedLock(name.c_str());
    if (mine == nullptr) return 10;
    WaitNamedLock(mine);
    held.Send('h');
    for (;;) pause();
  });
  held.CloseWrite();
  ASSERT_EQ(held.Receive(), 'h');
  NamedLock* reopened = Open(name);
  ASSERT_NE(reopened, nullptr);
  std::future<void> blocked = other.Run([&] { WaitNamedLock(reopened); });
  EXPECT_FALSE(FinishesWithin(blocked, kGrace)) << "reopened name is a new lock";
  kill(holder, SIGKILL);
  Reap(holder);
  MustFinish(blocked, "wait on the reopened lock");
  other.Do([&] { ReleaseNamedLock(reopened); }, "release");
}

// Closing the last handle while still holding the lock must not leave the
// thread's record of held locks pointing at memory that is gone: taking
// another lock afterwards, or the thread ending, would then touch it.
TEST_F(NamedLockTest, ClosingWhileHeldLeavesOtherLocksWorking) {
  const std::string name = UniqueName("close-held");
  const std::string other = UniqueName("close-held-other");
  ASSERT_NE(Open(other), nullptr);  // located for the clean-up
  const std::string object = LocateObject(name);
  ASSERT_FALSE(object.empty());
  objects_.push_back(object);

  Pipe report;
  pid_t child = Spawn([&] {
    report.CloseRead();
    // A thread that closes its only handle while holding, uses another
    // lock, and ends still holding the first.
    std::thread([&] {
      NamedLock* held = OpenNamedLock(name.c_str());
      WaitNamedLock(held);
      CloseNamedLock(held);
      NamedLock* next = OpenNamedLock(other.c_str());
      WaitNamedLock(next);
      ReleaseNamedLock(next);
      CloseNamedLock(next);
    }).join();
    report.Send('t');
    // The lock was abandoned when the thread ended.
    NamedLock* again = OpenNamedLock(name.c_str());
    WaitNamedLock(again);
    report.Send('g');
    ReleaseNamedLock(again);
    CloseNamedLock(again);
    return 0;
  });
  report.CloseWrite();
  EXPECT_EQ(report.Receive(), 't');
  EXPECT_EQ(report.Receive(), 'g');
  EXPECT_EQ(Reap(child), 0);
}

TEST_F(NamedLockTest, NullHandlesAreAccepted) {
  WaitNamedLock(nullptr);
  ReleaseNamedLock(nullptr);
  CloseNamedLock(nullptr);
  { rimla::platform::LockHold hold(nullptr); }
  SUCCEED();
}

TEST_F(NamedLockTest, LockHoldReleasesAtScopeEnd) {
  NamedLock* lock = Open(UniqueName("hold"));
  ASSERT_NE(lock, nullptr);
  Worker other;
  std::future<void> got;
  {
    rimla::platform::LockHold hold(lock);
    got = other.Run([&] { WaitNamedLock(lock); });
    EXPECT_FALSE(FinishesWithin(got, kGrace));
  }
  MustFinish(got, "wait after the scope ended");
  other.Do([&] { ReleaseNamedLock(lock); }, "release");
}

}  // namespace

#endif  // !_WIN32
