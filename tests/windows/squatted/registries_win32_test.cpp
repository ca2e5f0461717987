// The registries when their lock names are taken by events: every
// CreateMutexA of "Mutex of PORDU" and of the host path then fails, for
// every process of the session, so these tests run alone (the suite's
// other tests expect those mutexes).  Each test runs in a process of its
// own, and the events are made before the library's first call.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "rimla.h"

namespace plat = rimla::platform;

namespace {

std::string HostLockName() {
  char host[MAX_PATH + 1];
  DWORD n = GetModuleFileNameA(nullptr, host, sizeof host);
  std::string name(host, n);
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

class SquattedRegistries : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : {std::string("Mutex of PORDU"), HostLockName()}) {
      HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
      ASSERT_NE(event, nullptr) << "another process holds a mutex named " << name;
      events_.push_back(event);
      ASSERT_EQ(CreateMutexA(nullptr, FALSE, name.c_str()), nullptr);
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
  }
  void TearDown() override {
    for (HANDLE event : events_) CloseHandle(event);
  }
  std::vector<HANDLE> events_;
};

TEST_F(SquattedRegistries, LocksAreThisProcesssOwnAndStillExclude) {
  for (const std::string& name : {std::string("Mutex of PORDU"), HostLockName()}) {
    SCOPED_TRACE(name);
    plat::NamedLock* lock = plat::OpenNamedLock(name.c_str());
    plat::NamedLock* second = plat::OpenNamedLock(name.c_str());
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(plat::KindOfLock(lock), plat::LockKind::kProcess);
    plat::WaitNamedLock(lock);
    plat::WaitNamedLock(lock);
    std::atomic<bool> got{false};
    std::thread other([&] {
      plat::WaitNamedLock(lock);
      got = true;
      plat::ReleaseNamedLock(lock);
    });
    plat::ReleaseNamedLock(lock);
    Sleep(100);
    EXPECT_FALSE(got);
    plat::ReleaseNamedLock(lock);
    other.join();
    EXPECT_TRUE(got);
    plat::CloseNamedLock(second);
    plat::CloseNamedLock(lock);
  }
}

// Eight threads take and free CSV and log IDs at once: no ID is handed out
// twice while held, and the registries end empty.
TEST_F(SquattedRegistries, IdsOfEightThreadsStayUnique) {
  constexpr int kThreads = 8, kRounds = 150, kHeld = 4;
  std::mutex guard;
  std::set<int> csvHeld, logHeld;
  std::atomic<int> faults{0};
  auto take = [&](std::set<int>& held, int id) {
    std::lock_guard<std::mutex> hold(guard);
    if (id <= 0 || !held.insert(id).second) ++faults;
  };
  auto give = [&](std::set<int>& held, int id) {
    std::lock_guard<std::mutex> hold(guard);
    held.erase(id);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        int csv[kHeld], log[kHeld];
        for (int i = 0; i < kHeld; ++i) {
          take(csvHeld, csv[i] = PORDU_GetID());
          take(logHeld, log[i] = RIMLA_GetID());
        }
        for (int i = 0; i < kHeld; ++i) {
          if (PORDU_GetErrorNo(csv[i]) != 0) ++faults;
          give(csvHeld, csv[i]);
          if (PORDU_FreeID(csv[i]) != 0) ++faults;
          give(logHeld, log[i]);
          if (RIMLA_FreeID(log[i]) != 0) ++faults;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults, 0);
  // Empty registries number from 1 again (a log ID owns two CSV IDs).
  const int csv = PORDU_GetID();
  EXPECT_EQ(csv, 1);
  const int log = RIMLA_GetID();
  EXPECT_EQ(log, 1);
  RIMLA_FreeID(log);
  PORDU_FreeID(csv);
}

}  // namespace
