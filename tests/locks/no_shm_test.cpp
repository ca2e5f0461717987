// A lock that cannot be had is never silently nothing.  With /dev/shm full,
// read-only, out of inodes, or no mapping left in the process, nothing
// crashes, the registries run under this process's own lock and stay
// correct, and a per-log lock still excludes other processes through the
// log file's own lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <set>
#include <thread>

#include "locks/locks_support.h"
#include "platform/platform.h"
#include "rimla.h"

namespace {

using namespace rimla_locks;
namespace plat = rimla::platform;

constexpr int kLen = 79;

// Makes the condition in the calling child; false when it cannot be made.
struct Condition {
  const char* what;
  std::function<bool()> make;
};
void PrintTo(const Condition& c, std::ostream* os) { *os << c.what; }

bool FullShm() {
  if (!OwnShm("size=4k")) return false;
  // One page, taken by a file of our own.
  int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT, 0600);
  std::string page(8192, 'x');
  if (fd < 0) return false;
  (void)!write(fd, page.data(), page.size());
  close(fd);
  return true;
}

bool ReadOnlyShm() { return OwnShm("size=1m", true); }

bool NoInodesShm() {
  if (!OwnShm("size=1m,nr_inodes=2")) return false;
  // The root takes one inode; a file takes the last.
  int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
  return open("/dev/shm/another", O_WRONLY | O_CREAT, 0600) < 0;
}

// Fills the process's map count with one-page mappings that cannot merge,
// opens what the checks need while none is left, then gives them back so
// that threads and processes can start.
std::vector<void*> g_filler;
bool NoMappingLeft() {
  for (;;) {
    void* page = mmap(nullptr, 4096, (g_filler.size() & 1) ? PROT_READ : PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) break;
    g_filler.push_back(page);
  }
  return !g_filler.empty();
}
void GiveMappingsBack() {
  for (void* page : g_filler) munmap(page, 4096);
  g_filler.clear();
}

class NoSharedLock : public ::testing::TestWithParam<Condition> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/no-shm.log";
    rimla_stress::WriteWholeFile(path_, PlainHeader(kLen, 99999));
  }
  rimla_stress::TempDir dir_{"no-shm"};
  std::string path_;
};

// Eight threads create and free CSV contexts; every ID alive is unique and
// every context found again is the one made.
int RegistryUnderThreads() {
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&faults, t] {
      for (int i = 0; i < 400; ++i) {
        const int id = PORDU_GetID();
        if (id <= 0) {
          ++faults;
          continue;
        }
        const std::string mark = std::to_string(t) + ";";
        char out[16] = {};
        if (PORDU_SetDelimiter(id, ";") != 0 ||
            PORDU_GetFieldAsString(id, (mark + "x").c_str(), 1, out, sizeof out) != 0 ||
            std::string(out) != "x")
          ++faults;
        if (PORDU_FreeID(id) != 0) ++faults;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return faults.load();
}

// Two processes write 3000 locked records each into the log.
int TwoLockedWriters(const std::string& path) {
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      const int id = RIMLA_GetID();
      if (id <= 0 || RIMLA_Init(id, path.c_str(), 1) != 0) _exit(20);
      for (int i = 0; i < 3000; ++i)
        if (RIMLA_WriteVB(id, w == 0 ? "first" : "second") != 0) _exit(21);
      _exit(0);
    }
    writers.push_back(pid);
  }
  int failures = 0;
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  return failures;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_P(NoSharedLock, RegistriesStayCorrectAndTheLogLockStillExcludes) {
  const std::string path = path_;
  const bool mappings = std::string(GetParam().what) == "NoMappingLeft";
  if (mappings && kSanitized)
    GTEST_SKIP() << "a sanitizer's run time needs mappings of its own while none are left";
  const int status = RunInChild([&] {
    if (!GetParam().make()) return 77;
    // Opened while the condition holds.
    plat::NamedLock* registry = plat::OpenNamedLock("Mutex of PORDU");
    plat::NamedLock* log = plat::OpenLogLock(path.c_str(), path.c_str());
    const int id = RIMLA_GetID();
    const int bound = RIMLA_Init(id, path.c_str(), 1);
    if (mappings) GiveMappingsBack();
    if (registry == nullptr || plat::KindOfLock(registry) != plat::LockKind::kProcess) return 10;
    if (log == nullptr || plat::KindOfLock(log) != plat::LockKind::kFile) return 11;
    if (id <= 0 || bound != 0) return 12;
    if (RIMLA_WriteVB(id, "opened") != 0) return 13;
    if (RegistryUnderThreads() != 0) return 14;
    // The processes below open their locks while the condition holds, too.
    if (mappings) return 0;
    return TwoLockedWriters(path) == 0 ? 0 : 15;
  }, 60s);
  if (status == 77) GTEST_SKIP() << "cannot make the condition here";
  ASSERT_EQ(status, 0);
  std::map<std::string, int> slots = SlotTexts(rimla_stress::ReadWholeFile(path_), kLen);
  EXPECT_EQ(slots["opened"], 1);
  if (!mappings) {
    EXPECT_EQ(slots["first"], 3000);
    EXPECT_EQ(slots["second"], 3000);
    EXPECT_EQ(rimla_stress::CurrentCnt(path_), 6001);
  }
}

INSTANTIATE_TEST_SUITE_P(Conditions, NoSharedLock,
                         ::testing::Values(Condition{"Full", FullShm},
                                           Condition{"ReadOnly", ReadOnlyShm},
                                           Condition{"NoInodes", NoInodesShm},
                                           Condition{"NoMappingLeft", NoMappingLeft}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
