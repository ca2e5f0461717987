// posix.cpp -- the Linux backend of the platform contract.
//
// Named locks.  Windows names a mutex and every process that opens the name
// shares it; a holder that dies leaves it "abandoned" and the next waiter
// gets it.  Linux has nothing of the kind that survives every way a holder
// can go, so the locks below are built of a lock word of our own (see the
// section), a shared-memory object for a lock that other processes share
// and a lock on the log file itself for the per-log locks.  The registry
// locks are a lock word of this process (OpenRegistryLock).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "platform/sha256.h"

namespace rimla::platform {
namespace {

// ---- named locks ------------------------------------------------------------
//
// Every lock rests on a lock word of our own: 0 when free, else the owner's
// thread id, with kWaiters set once a waiter may sleep on it (a futex).  Not
// a pthread mutex: a robust mutex is only as good as the C library's list of
// held robust mutexes, which a signal handler that takes one in the middle
// of another's lock or unlock damages, and then the kernel never marks a
// dead owner and every later waiter sleeps for ever.  A lock word needs no
// list: a waiter that has slept a turn (100 ms) looks whether the owner
// still lives and, if it does not, takes the lock as it stands (an
// abandoned Windows mutex, in effect).  Whatever instruction a holder dies
// at, the word holds either 0 or its thread id, so nothing can be left
// stuck.  Uncontended, a lock and an unlock are one atomic instruction each.
//
// A registry lock's word lives in a POSIX shared-memory object
// /rimla2.<uid>.<hash>, shared by name with the user's other processes and
// scoped to the user the way an unprefixed Windows name is scoped to a
// session: the name never becomes a file name (SHA-256), objects are 0600
// and opened with O_NOFOLLOW, and one with another owner or other users'
// access is refused.  The per-log locks' words live in one table of the
// user, /rimla2.<uid>.logs, a word for each hash of a lock name: one name
// for another user to squat rather than one for each log, no object to
// create (or to fail to create on a /dev/shm someone filled) for each new
// log, and nothing to remove when the last writer of a log leaves; the
// table stays until the machine restarts or a clean-up removes it.  Two
// logs whose names fall on one word share it, which only makes their
// writers take turns (a per-log lock is never held together with another).
// A table that another user made under our name is removed when we are root
// and may; otherwise our processes agree on a table of a name nobody can
// guess (OldestTable).  Wherever no table can be had (/dev/shm full,
// read-only, out of inodes, no mapping left):
//   - a registry lock becomes this process's own word: the registries guard
//     only this process's lists, so they stay correct;
//   - a per-log lock becomes this process's word for its threads and an
//     open-file-description lock (F_OFD_SETLKW) on a byte far past the end
//     of the log file for other processes.  The kernel drops such a lock
//     when its holder dies, however it dies.  (Classic fcntl locks would
//     not do: they do not exclude threads of one process, and closing any
//     descriptor of the file drops them.)
// A per-log lock on the table takes the file's lock too, as a guard: a
// table removed while in use (a clean-up of /dev/shm, RemoveIPC) makes the
// next opener create a new one, and then only the file's lock keeps the old
// table's holders and the new one's apart.  Each holder looks, once it has
// its word, whether its table still has its name, and moves to the new one
// if not; so the two sets of holders overlap only for as long as a hold
// that began before the removal lasts.  The guard waits without limit for
// a write lock on the byte (a writer of the log).  Anyone who can read the
// log can take a read lock there, which no writer of ours takes; a read
// lock is waited for only while the table is young (kYouth after it was
// made), long enough for the holds of an old table to end, and not at all
// after that.  So another user can neither stop our writers nor split a
// lock on the table (short of one of our holds outlasting kYouth across a
// clean-up: a stopped writer's).  With the file as the only exclusion a read lock is
// waited for two seconds, and then left alone for ten: our writers are
// never stopped, but while another user holds such a lock, the processes
// that have no table are not kept apart by it.
//
// A thread's id and start time tell a live owner from a dead one whose id
// the system gave to a new thread.  Objects and descriptors that no handle
// uses any more are released; an object no process uses is removed.

constexpr std::uint32_t kWaiters = 0x80000000u;
constexpr std::uint32_t kOwnerMask = 0x3fffffffu;  // thread ids are below 2^22
constexpr std::uint32_t kObjectMagic = 0x524c4b32;  // "RLK2"
constexpr std::size_t kObjectSize = 4096;
// The byte a per-log lock locks: far past any data, so it never bars a read
// or a write, not even on a system where locks are mandatory.
constexpr off_t kLockByte = off_t{1} << 62;

struct LockWord {
  std::atomic<std::uint32_t> word;
  std::uint32_t depth;  // the owner's waits not yet released; the owner's alone
  // The owner's thread id (top 24 bits) and start time (low 40 bits), for
  // waiters in other processes, who cannot ask the owner's process.
  std::atomic<std::uint64_t> owner;
};

struct SharedObject {
  std::atomic<std::uint32_t> magic;  // 0 in a new object (fallocate zeroes it)
  std::uint32_t reserved;
  LockWord lock;
};

// The user's table of per-log lock words (one object of 24 KiB), which
// also lists the user's registry objects, so that the clean-up at exit
// finds those that killed processes left without looking through
// /dev/shm, where anyone can put any number of files.
constexpr std::uint32_t kTableMagic = 0x524c5432;  // "RLT2"
constexpr std::size_t kTableSize = 24576;
constexpr std::size_t kTableWords = 1023;
constexpr std::size_t kListed = 256;

struct ListedObject {
  std::atomic<std::uint32_t> state;  // 0 free, 1 being written, 2 listed
  std::uint32_t reserved;
  unsigned char key[16];  // the part of the key that names the object
};

struct LogTable {
  std::atomic<std::uint32_t> magic;  // set once `born` is
  std::atomic<std::uint32_t> overflowed;  // objects were made that are not listed
  // When the table was made (CLOCK_MONOTONIC, ns; never 0 once set).
  std::atomic<std::uint64_t> born;
  LockWord words[kTableWords];
  ListedObject objects[kListed];
};
static_assert(sizeof(LogTable) <= kTableSize, "the table fits its object");

// A table this process mapped, with the descriptor that tells whether it
// still has its name.  Never freed: after a clean-up removed it, threads
// may still wait on its words until they move to the new one.
struct TableMap {
  int fd;
  LogTable* table;
  TableMap* older;  // the one it replaced
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "lock words live in memory shared between processes");

}  // namespace

struct NamedLock {
  unsigned char key[32];
  bool logLock;  // opened by OpenLogLock: a table of names of its own
  LockKind kind;
  long handles;
  bool orphaned;  // its last handle was closed while it was held
  LockWord* word;  // in the shared object, or `local`
  LockWord local;
  // kShared: the object, kept open with a shared flock() while in use
  // (a registry lock), or the table that holds the word (a per-log lock).
  int objectFd;
  SharedObject* object;
  TableMap* tableMap;
  // The lock on the log file: the exclusion itself (kFile) or the guard of
  // a per-log lock on a shared object.
  bool fileGuard;
  double strangerUntil;  // a reader kept the file locked: not waited for until then
  // The guard of a shared object rides on the log's own descriptor: taken
  // when the holder first opens the log, dropped when the descriptor is
  // closed at the release (see OpenTextFileForUpdate).
  int guardFd;
  char* path;
  int fileFd;
  unsigned fileFork;  // opened before this fork of the process: the parent's
  dev_t fileDev;
  ino_t fileIno;
  bool fileReadOnly;
  bool fileLocked;
  NamedLock* next;
};

namespace detail {
__thread int t_callDepth __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace detail

namespace {

// ---- the calling thread -------------------------------------------------------

// Initial-exec TLS: no allocation and no lock on first use, so it is safe in
// a signal handler, and the library stays loadable with dlopen (a few bytes).
#define RIMLA_TLS __attribute__((tls_model("initial-exec"))) thread_local
RIMLA_TLS std::uint32_t t_tid = 0;
RIMLA_TLS std::uint64_t t_start = 0;  // 0: not read yet; ~0: unknown
using detail::t_callDepth;  // the depth of the calls of the exported functions
// The per-log lock on a shared object that this thread holds, whose guard
// the thread's next open of the log takes.
RIMLA_TLS NamedLock* t_guarded = nullptr;
RIMLA_TLS int t_cancelState = 0;
RIMLA_TLS int t_cancelType = 0;

std::uint32_t MyTid() {
  std::uint32_t tid = t_tid;
  if (tid == 0) {
    tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
    t_tid = tid;
  }
  return tid;
}

// The start time of thread `tid` (clock ticks after boot) and whether it
// has ended, from /proc.  Returns false when /proc cannot tell.
bool ReadThreadStat(std::uint32_t tid, bool* gone, std::uint64_t* start) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(tid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) {
      *gone = true;
      return true;
    }
    return false;
  }
  char text[512];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) {
    *gone = n == 0 || errno == ESRCH;
    return *gone;
  }
  text[n] = '\0';
  // "tid (name) state ppid ..." where the name may hold anything: fields
  // are counted after its last ')'.  Field 3 is the state, 22 the start.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return false;
  ++p;
  int field = 2;
  char state = '?';
  std::uint64_t value = 0;
  while (*p != '\0' && field < 22) {
    while (*p == ' ') ++p;
    ++field;
    if (field == 3) state = *p;
    if (field == 22) value = std::strtoull(p, nullptr, 10);
    while (*p != '\0' && *p != ' ') ++p;
  }
  if (field != 22) return false;
  *gone = state == 'Z' || state == 'X' || state == 'x';
  *start = value;
  return true;
}

std::uint64_t MyStart() {
  if (t_start == 0) {
    bool gone = false;
    std::uint64_t start = 0;
    t_start = ReadThreadStat(MyTid(), &gone, &start) && start != 0 ? start : ~std::uint64_t{0};
  }
  return t_start;
}

constexpr std::uint64_t kStartMask = (std::uint64_t{1} << 40) - 1;

std::uint64_t OwnerStamp(std::uint32_t tid, std::uint64_t start) {
  return std::uint64_t{tid} << 40 | (start == ~std::uint64_t{0} ? 0 : start & kStartMask);
}

// Whether the thread that took `word` as `tid` still lives.  A thread of
// this process is asked of the kernel directly; one of another process
// through /proc, where its start time also tells it from a new thread that
// was given the same id.
bool OwnerAlive(const LockWord* word, std::uint32_t tid, bool shared) {
  if (!shared) {
    if (syscall(SYS_tgkill, getpid(), tid, 0) == 0) return true;
    return errno != ESRCH;
  }
  bool gone = false;
  std::uint64_t start = 0;
  if (!ReadThreadStat(tid, &gone, &start)) {
    // No /proc: only whether some thread has the id.
    return !(kill(static_cast<pid_t>(tid), 0) != 0 && errno == ESRCH);
  }
  if (gone) return false;
  const std::uint64_t stamp = word->owner.load(std::memory_order_acquire);
  // A stamp of an earlier owner, or none: the id alone decides.
  if ((stamp >> 40) != tid || (stamp & kStartMask) == 0) return true;
  return (start & kStartMask) == (stamp & kStartMask);
}

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, bool shared,
           const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word),
                 op | (shared ? 0 : FUTEX_PRIVATE_FLAG), value, timeout, nullptr, 0);
}

double Seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9; }

void AcquireSlow(LockWord* lock, bool shared, std::uint32_t me) {
  timespec since;
  clock_gettime(CLOCK_MONOTONIC, &since);
  int spins = 0;
  for (;;) {
    std::uint32_t seen = lock->word.load(std::memory_order_relaxed);
    if (seen == 0) {
      // Others may sleep on the word: the new owner wakes one at release.
      if (lock->word.compare_exchange_weak(seen, me | kWaiters, std::memory_order_acquire,
                                           std::memory_order_relaxed))
        return;
      continue;
    }
    if (spins < 64) {
      ++spins;
      __builtin_ia32_pause();
      continue;
    }
    if (spins == 64) {
      // Before the first sleep, the one-call test: an owner whose id no
      // thread has any more is gone (a zombie still has one: the turns
      // below find it through /proc).
      ++spins;
      const pid_t owner = static_cast<pid_t>(seen & kOwnerMask);
      const long rc = shared ? kill(owner, 0) : syscall(SYS_tgkill, getpid(), owner, 0);
      if (rc != 0 && errno == ESRCH) {
        if (lock->word.compare_exchange_strong(seen, me | kWaiters, std::memory_order_acquire,
                                               std::memory_order_relaxed))
          return;
        continue;
      }
    }
    if ((seen & kWaiters) == 0) {
      if (!lock->word.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed,
                                            std::memory_order_relaxed))
        continue;
      seen |= kWaiters;
    }
    const timespec turn{0, 100 * 1000 * 1000};
    Futex(&lock->word, FUTEX_WAIT, seen, shared, &turn);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (Seconds(now) - Seconds(since) < 0.1) continue;
    since = now;
    // A turn has passed with the lock held: is its owner still there?
    const std::uint32_t held = lock->word.load(std::memory_order_relaxed);
    if (held != 0 && !OwnerAlive(lock, held & kOwnerMask, shared)) {
      std::uint32_t expected = held;
      if (lock->word.compare_exchange_strong(expected, me | kWaiters, std::memory_order_acquire,
                                             std::memory_order_relaxed))
        return;
    }
  }
}

void Acquire(LockWord* lock, bool shared) {
  const std::uint32_t me = MyTid();
  std::uint32_t seen = lock->word.load(std::memory_order_relaxed);
  if ((seen & kOwnerMask) == me) {
    ++lock->depth;
    return;
  }
  seen = 0;
  if (!lock->word.compare_exchange_strong(seen, me, std::memory_order_acquire,
                                          std::memory_order_relaxed))
    AcquireSlow(lock, shared, me);
  lock->depth = 1;
  if (shared) lock->owner.store(OwnerStamp(me, MyStart()), std::memory_order_release);
}

// True when the lock is now free.
bool Release(LockWord* lock, bool shared) {
  const std::uint32_t me = MyTid();
  if ((lock->word.load(std::memory_order_relaxed) & kOwnerMask) != me) return false;
  if (lock->depth > 1) {
    --lock->depth;
    return false;
  }
  lock->depth = 0;
  if (lock->word.exchange(0, std::memory_order_release) & kWaiters)
    Futex(&lock->word, FUTEX_WAKE, 1, shared, nullptr);
  return true;
}

// The word of a per-log lock moves when its table is replaced (its holder
// moves it), so it is read as the other threads' waits read it.
LockWord* WordOf(NamedLock* lock) { return __atomic_load_n(&lock->word, __ATOMIC_ACQUIRE); }

bool HeldByThisProcess(NamedLock* lock) {
  const std::uint32_t seen = WordOf(lock)->word.load(std::memory_order_relaxed);
  if (seen == 0) return false;
  if (lock->kind != LockKind::kShared) return true;
  return syscall(SYS_tgkill, getpid(), seen & kOwnerMask, 0) == 0;
}

// ---- the table of open locks ----------------------------------------------------

constexpr std::size_t kBuckets = 1024;
std::mutex g_tableMutex;
NamedLock* g_table[kBuckets];
// When not even a handle can be allocated: one lock of this process for
// every such name, which over-excludes but never fails to exclude.
NamedLock g_lastResort{};

bool Locked(int fd, int operation);

// Counts the forks this process came out of: cheaper to compare than the
// process id, which costs a system call.
std::atomic<unsigned> g_forks{0};

NamedLock** BucketOf(const unsigned char key[32]) {
  return &g_table[(key[0] | key[1] << 8) % kBuckets];
}

// A child inherits the descriptors of the shared objects, and with them the
// parent's flock(): it takes one of its own on a new open of each, so that
// the parent's leaving never looks like the last user's.  Only calls that
// are safe in a forked child of a threaded process.
void ReopenObjectsInChild() {
  for (NamedLock* bucket : g_table) {
    for (NamedLock* lock = bucket; lock != nullptr; lock = lock->next) {
      // A guard the parent holds stays the parent's: the child's copy of
      // its descriptor would keep it held after the parent's release.
      if (lock->guardFd >= 0) {
        close(lock->guardFd);
        lock->guardFd = -1;
        lock->fileLocked = false;
      }
      if (lock->kind != LockKind::kShared || lock->objectFd < 0) continue;
      char path[32] = "/proc/self/fd/";
      char digits[12];
      int n = 0;
      for (int fd = lock->objectFd; n == 0 || fd > 0; fd /= 10) digits[n++] = static_cast<char>('0' + fd % 10);
      std::size_t at = std::strlen(path);
      while (n > 0) path[at++] = digits[--n];
      path[at] = '\0';
      int fd = open(path, O_RDWR | O_CLOEXEC);
      if (fd < 0) continue;
      if (Locked(fd, LOCK_SH)) dup3(fd, lock->objectFd, O_CLOEXEC);
      close(fd);
    }
  }
}

// A fork copies the table while another thread may be changing it.
[[maybe_unused]] const int g_forkHandlers = [] {
  g_lastResort.kind = LockKind::kProcess;
  g_lastResort.word = &g_lastResort.local;
  g_lastResort.objectFd = -1;
  g_lastResort.fileFd = -1;
  return pthread_atfork([] { g_tableMutex.lock(); }, [] { g_tableMutex.unlock(); },
                        [] {
                          // The child's one thread has an id of its own.
                          t_tid = 0;
                          t_start = 0;
                          t_guarded = nullptr;
                          g_forks.fetch_add(1, std::memory_order_relaxed);
                          ReopenObjectsInChild();
                          g_tableMutex.unlock();
                        });
}();

void KeyOf(const char* name, unsigned char key[32]) {
  Sha256 sha;
  sha.Add(name, std::strlen(name));
  sha.Finish(key);
}

void ObjectName(const unsigned char key[32], char* out, std::size_t size) {
  int n = std::snprintf(out, size, "/rimla2.%lu.", static_cast<unsigned long>(geteuid()));
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16 && n + 2 < static_cast<int>(size); ++i) {
    out[n++] = hex[key[i] >> 4];
    out[n++] = hex[key[i] & 15];
  }
  out[n] = '\0';
}

bool Locked(int fd, int operation) {
  while (flock(fd, operation) != 0)
    if (errno != EINTR) return false;
  return true;
}

void ListObject(const unsigned char key[32]);

// Maps the shared object of `key` into `lock`.  Every process that uses an
// object holds a shared flock() on it; the last one to leave removes it
// (UnmapShared), and an opener that finds it removed under its feet opens
// the name again.  The object's page is allocated for real before it is
// touched: on a full /dev/shm, ftruncate would succeed and the first touch
// would be a SIGBUS.
bool MapShared(const unsigned char key[32], NamedLock* lock) {
  char name[80];
  ObjectName(key, name, sizeof name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = shm_open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        !S_ISREG(st.st_mode) || !Locked(fd, LOCK_SH) || fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    if (st.st_nlink == 0) {  // removed by its last user meanwhile
      close(fd);
      continue;
    }
    if (static_cast<std::size_t>(st.st_size) < kObjectSize &&
        posix_fallocate(fd, 0, kObjectSize) != 0) {
      // Leave no empty object behind on a full /dev/shm.
      if (st.st_size == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) shm_unlink(name);
      close(fd);
      return false;
    }
    void* map = mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return false;
    }
    SharedObject* object = static_cast<SharedObject*>(map);
    std::uint32_t magic = 0;
    // A new object is all zeros, which is a free lock word: whoever comes
    // first only stamps it.
    if (!object->magic.compare_exchange_strong(magic, kObjectMagic, std::memory_order_acq_rel) &&
        magic != kObjectMagic) {
      munmap(map, kObjectSize);
      close(fd);
      return false;
    }
    lock->objectFd = fd;
    lock->object = object;
    lock->word = &object->lock;
    ListObject(key);
    return true;
  }
  return false;
}

// Unmaps the object and removes it when no other process uses it: a
// process that holds it open holds a shared flock(), so an exclusive one
// that can be had at once means nobody does.
void UnmapShared(NamedLock* lock) {
  munmap(lock->object, kObjectSize);
  lock->object = nullptr;
  if (flock(lock->objectFd, LOCK_EX | LOCK_NB) == 0) {
    char name[80];
    ObjectName(lock->key, name, sizeof name);
    // Only when the name still leads to this object, not to a new one.
    int again = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (again >= 0) {
      struct stat mine, named;
      if (fstat(lock->objectFd, &mine) == 0 && fstat(again, &named) == 0 &&
          mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
        shm_unlink(name);
      close(again);
    }
  }
  close(lock->objectFd);
  lock->objectFd = -1;
}

// The table that new per-log locks use (under g_tableMutex to change).
std::atomic<TableMap*> g_currentTable{nullptr};

TableMap* CurrentLogTable();
TableMap* MapLogTable(bool make, bool* absent);
bool StillNamed(const TableMap* map);

// Removes the object `name` (shm_open's) when no process holds it open and
// the name still leads to it; true when it is gone.
bool RemoveIfUnused(const char* name) {
  const int fd = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOENT;
  bool gone = false;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && S_ISREG(st.st_mode) &&
      flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Still the object of that name: an opener finds it removed under its
    // feet and opens the name again.
    struct stat named;
    const int again = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (again >= 0) {
      if (fstat(again, &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev)
        gone = shm_unlink(name) == 0;
      close(again);
    } else {
      gone = errno == ENOENT;
    }
  }
  close(fd);
  return gone;
}

// Where the table cannot be had, or more objects were made than it lists:
// the objects are looked for in the folder.  Anyone may create files under
// our prefix; what is not ours is told by its owner in the folder and is
// never opened.
void RemoveUnusedObjectsInTheFolder() {
  char prefix[40];
  const int length =
      std::snprintf(prefix, sizeof prefix, "rimla2.%lu.", static_cast<unsigned long>(geteuid()));
  DIR* folder = opendir("/dev/shm");
  if (folder == nullptr) return;
  const uid_t me = geteuid();
  while (dirent* entry = readdir(folder)) {
    if (std::strncmp(entry->d_name, prefix, static_cast<std::size_t>(length)) != 0) continue;
    // Only an object's name: 32 hex digits (the table stays).
    const char* digits = entry->d_name + length;
    if (std::strlen(digits) != 32 || std::strspn(digits, "0123456789abcdef") != 32) continue;
    struct stat owner;
    if (fstatat(dirfd(folder), entry->d_name, &owner, AT_SYMLINK_NOFOLLOW) != 0 ||
        owner.st_uid != me || !S_ISREG(owner.st_mode))
      continue;
    char name[300];
    std::snprintf(name, sizeof name, "/%s", entry->d_name);
    RemoveIfUnused(name);
  }
  closedir(folder);
}

// When the process ends (exit, or the library unloaded), it lets go of its
// objects, and every object of this user that no process holds open any
// more is removed: those of processes that ended without closing their
// locks, or were killed.  Nothing is unmapped, since other threads may still
// run; an object removed under them is harmless, as the registries guard
// only this process's lists.  The table of per-log locks stays.  Its list
// names the objects to look at, so the cost does not grow with what other
// users put in /dev/shm.
void RemoveUnusedObjects() {
  std::lock_guard<std::mutex> guard(g_tableMutex);
  for (NamedLock* bucket : g_table)
    for (NamedLock* lock = bucket; lock != nullptr; lock = lock->next)
      if (lock->kind == LockKind::kShared && lock->objectFd >= 0) flock(lock->objectFd, LOCK_UN);
  // A process that made no lock makes no table now: where there is none,
  // no object was listed, nor made (the first to make one makes the table).
  TableMap* map = g_currentTable.load(std::memory_order_acquire);
  bool absent = false;
  if (map == nullptr || !StillNamed(map)) {
    map = MapLogTable(false, &absent);
    if (absent) return;
    if (map != nullptr) {
      map->older = g_currentTable.load(std::memory_order_relaxed);
      g_currentTable.store(map, std::memory_order_release);
    }
  }
  if (map == nullptr || map->table->overflowed.load(std::memory_order_acquire) != 0) {
    RemoveUnusedObjectsInTheFolder();
    if (map != nullptr) map->table->overflowed.store(0, std::memory_order_release);
    return;
  }
  for (ListedObject& listed : map->table->objects) {
    if (listed.state.load(std::memory_order_acquire) != 2) continue;
    unsigned char key[32] = {};
    std::memcpy(key, listed.key, sizeof listed.key);
    char name[80];
    ObjectName(key, name, sizeof name);
    std::uint32_t was = 2;
    if (RemoveIfUnused(name)) listed.state.compare_exchange_strong(was, 0, std::memory_order_acq_rel);
  }
}

[[maybe_unused]] const int g_removeAtExit = [] { return std::atexit(RemoveUnusedObjects); }();

// ---- the table of per-log locks ---------------------------------------------------


std::uint64_t MonotonicNanos() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

bool OursAlone(const struct stat& st) {
  return st.st_uid == geteuid() && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

// Takes the table's name back from another user's file or link: root's
// names are root's, and root may remove what is under them.
bool Reclaim(const char* name) {
  if (geteuid() != 0) return false;
  if (shm_unlink(name) == 0 || errno == ENOENT) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/dev/shm%s", name);
  return rmdir(path) == 0;
}

// Maps the table open at `fd` (ours alone), allocating it first when it is
// short.  Null with `gone` set when it was removed meanwhile.
TableMap* MapTableAt(int fd, bool made, const char* name, const struct stat& st, bool* gone) {
  *gone = false;
  if (static_cast<std::size_t>(st.st_size) < kTableSize && posix_fallocate(fd, 0, kTableSize) != 0) {
    if (made) shm_unlink(name);  // leave no empty table on a full /dev/shm
    close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, kTableSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  LogTable* table = static_cast<LogTable*>(map);
  // A new table is all zeros, which are free words: whoever comes first
  // only dates and stamps it.
  std::uint64_t unborn = 0;
  table->born.compare_exchange_strong(unborn, MonotonicNanos() | 1, std::memory_order_acq_rel);
  std::uint32_t magic = 0;
  if (!table->magic.compare_exchange_strong(magic, kTableMagic, std::memory_order_acq_rel) &&
      magic != kTableMagic) {
    munmap(map, kTableSize);
    close(fd);
    return nullptr;
  }
  struct stat now;
  if (fstat(fd, &now) != 0 || now.st_nlink == 0) {  // removed meanwhile
    munmap(map, kTableSize);
    close(fd);
    *gone = true;
    return nullptr;
  }
  TableMap* mapped = new (std::nothrow) TableMap{fd, table, nullptr};
  if (mapped == nullptr) {
    munmap(map, kTableSize);
    close(fd);
  }
  return mapped;
}

void ForgetTable(TableMap* map) {
  munmap(map->table, kTableSize);
  close(map->fd);
  delete map;
}

// The usual name of the user's table, and the start of its other names.
void TableName(char* out, std::size_t size) {
  std::snprintf(out, size, "rimla2.%lu.logs", static_cast<unsigned long>(geteuid()));
}

// Opens `name` (shm_open's) when it is a table of ours alone.
int OpenOurTable(const char* name, struct stat* st) {
  const int fd = shm_open(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !OursAlone(*st)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Another user may take the table's usual name before us, and only root
// may take it back.  Our processes then agree on a table of a name nobody
// can guess, ".logs." and 16 random hex digits, found by its owner: each
// uses the oldest table of ours (by the time it was stamped, the name
// breaking a tie) among those of either name.  A table is in the folder
// before it is stamped, and whoever makes one looks again after stamping
// it, so every process that looks sees every table stamped before its own
// and all of them choose the same; the maker of a table that is not the
// oldest removes it before any lock is taken on it.  Only our own files are
// opened; what other users put in /dev/shm costs a look at its name (and
// at its owner when it is named like our tables).  The name of the oldest,
// or false when there is no stamped table of ours.
bool OldestTable(char* out, std::size_t size) {
  char usual[40];
  TableName(usual, sizeof usual);
  const std::size_t length = std::strlen(usual);
  DIR* folder = opendir("/dev/shm");
  if (folder == nullptr) return false;
  bool found = false;
  std::uint64_t oldest = 0;
  while (dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, usual, length) != 0) continue;
    const char* rest = name + length;
    if (*rest != '\0' &&
        (rest[0] != '.' || std::strlen(rest + 1) != 16 || std::strspn(rest + 1, "0123456789abcdef") != 16))
      continue;
    struct stat st;
    if (fstatat(dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !OursAlone(st)) continue;
    char path[300];
    std::snprintf(path, sizeof path, "/%s", name);
    const int fd = OpenOurTable(path, &st);
    if (fd < 0) continue;
    std::uint32_t head[4] = {};  // magic, overflowed, born
    const bool read = pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    close(fd);
    std::uint64_t born;
    std::memcpy(&born, &head[2], sizeof born);
    if (!read || head[0] != kTableMagic || born == 0) continue;  // not stamped yet: younger than ours
    const std::size_t pathLength = std::strlen(path);
    if (pathLength < size &&
        (!found || born < oldest || (born == oldest && std::strcmp(path, out) < 0))) {
      found = true;
      oldest = born;
      std::memcpy(out, path, pathLength + 1);
    }
  }
  closedir(folder);
  return found;
}

// Makes a table of a name nobody can guess.
int MakeHiddenTable(char* name, std::size_t size, struct stat* st) {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -1;
  char usual[40];
  TableName(usual, sizeof usual);
  static const char hex[] = "0123456789abcdef";
  char digits[17];
  for (int i = 0; i < 8; ++i) {
    digits[2 * i] = hex[bytes[i] >> 4];
    digits[2 * i + 1] = hex[bytes[i] & 15];
  }
  digits[16] = '\0';
  std::snprintf(name, size, "/%s.%s", usual, digits);
  const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0 && fstat(fd, st) != 0) {
    close(fd);
    shm_unlink(name);
    return -1;
  }
  return fd;
}

// Opens the user's table, making it when there is none and `make` is set.
// Null when it cannot be had: /dev/shm full, read-only or out of inodes, no
// mapping left, or (with `absent` set) no table there.
TableMap* MapLogTable(bool make = true, bool* absent = nullptr) {
  char usual[48];
  usual[0] = '/';
  TableName(usual + 1, sizeof usual - 1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat st;
    int fd = make ? shm_open(usual, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)
                  : -1;
    bool made = fd >= 0;
    if (made && fstat(fd, &st) != 0) {
      close(fd);
      return nullptr;
    }
    char name[80];
    std::snprintf(name, sizeof name, "%s", usual);
    if (!made) {
      if (make && errno != EEXIST) return nullptr;
      fd = shm_open(usual, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
      const bool missing = fd < 0 && errno == ENOENT;
      if (fd >= 0 && (fstat(fd, &st) != 0 || !OursAlone(st))) {
        close(fd);
        fd = -1;
      }
      if (fd < 0 && missing && make) continue;  // removed meanwhile
      if (fd < 0 && !missing && make && Reclaim(usual)) continue;
      if (fd < 0) {
        // Not ours, or not there: a table of ours under another name.
        if (OldestTable(name, sizeof name)) {
          fd = OpenOurTable(name, &st);
          if (fd < 0) continue;
        } else if (!make) {
          if (absent != nullptr && missing) *absent = true;
          return nullptr;
        } else {
          fd = MakeHiddenTable(name, sizeof name, &st);
          if (fd < 0) return nullptr;
          made = true;
        }
      }
    }
    bool gone = false;
    TableMap* map = MapTableAt(fd, made, name, st, &gone);
    if (map == nullptr) {
      if (gone) continue;
      return nullptr;
    }
    if (!made) return map;
    // Stamped now: the oldest table of ours is the one to use, and ours
    // goes if it is not that one.
    char oldest[80];
    if (!OldestTable(oldest, sizeof oldest) || std::strcmp(oldest, name) == 0) return map;
    struct stat named;
    const int again = shm_open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (again >= 0) {
      if (fstat(again, &named) == 0 && fstat(map->fd, &st) == 0 && named.st_ino == st.st_ino &&
          named.st_dev == st.st_dev)
        shm_unlink(name);
      close(again);
    }
    ForgetTable(map);
    fd = OpenOurTable(oldest, &st);
    if (fd < 0) continue;
    map = MapTableAt(fd, false, oldest, st, &gone);
    if (map != nullptr || !gone) return map;
  }
  return nullptr;
}

bool StillNamed(const TableMap* map) {
  struct stat st;
  return fstat(map->fd, &st) != 0 || st.st_nlink > 0;
}

// The table that a lock opened now uses, under g_tableMutex: the current
// one while it has its name, else a new one; the old one when no new one
// can be had (its holders still exclude one another, and the file's lock
// keeps them apart from those that have no table).
TableMap* CurrentLogTable() {
  TableMap* current = g_currentTable.load(std::memory_order_acquire);
  if (current != nullptr && StillNamed(current)) return current;
  TableMap* fresh = MapLogTable();
  if (fresh == nullptr) return current;
  fresh->older = current;
  g_currentTable.store(fresh, std::memory_order_release);
  return fresh;
}

// Lists a registry object in the table (under g_tableMutex).  A table that
// cannot be had, or a full list, sends the clean-up to the folder.
void ListObject(const unsigned char key[32]) {
  TableMap* map = CurrentLogTable();
  if (map == nullptr) return;
  LogTable* table = map->table;
  for (ListedObject& listed : table->objects)
    if (listed.state.load(std::memory_order_acquire) == 2 &&
        std::memcmp(listed.key, key, sizeof listed.key) == 0)
      return;
  for (ListedObject& listed : table->objects) {
    std::uint32_t free = 0;
    if (listed.state.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
      std::memcpy(listed.key, key, sizeof listed.key);
      listed.state.store(2, std::memory_order_release);
      return;
    }
  }
  table->overflowed.store(1, std::memory_order_release);
}

std::size_t SlotOf(const unsigned char key[32]) {
  return (key[4] | key[5] << 8 | key[6] << 16) % kTableWords;
}

// Called by the thread that has just taken the word of `lock` (a first
// wait).  Another thread of ours may have moved the lock to a new table
// meanwhile (it held the word then), and a clean-up may have removed the
// table, whose holders from now on would not see the new one's: either way
// the thread goes on to the lock's current word.  Returns the word held.
LockWord* StayOnTheCurrentTable(NamedLock* lock, LockWord* word) {
  for (;;) {
    LockWord* now = WordOf(lock);
    if (now != word) {
      Release(word, true);
      word = now;
      Acquire(word, true);
      continue;
    }
    TableMap* mine = lock->tableMap;
    if (mine == g_currentTable.load(std::memory_order_acquire) && StillNamed(mine)) return word;
    TableMap* next;
    {
      std::lock_guard<std::mutex> guard(g_tableMutex);
      next = CurrentLogTable();
    }
    if (next == nullptr || next == mine) return word;
    LockWord* moved = &next->table->words[SlotOf(lock->key)];
    lock->tableMap = next;
    __atomic_store_n(&lock->word, moved, __ATOMIC_RELEASE);
    Release(word, true);
    word = moved;
    Acquire(word, true);
  }
}

// ---- the lock on the log file -----------------------------------------------------

bool OpenLockFile(NamedLock* lock) {
  lock->fileReadOnly = false;
  int fd = open(lock->path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // A reader may lock what it cannot write: a read lock still bars writers.
    fd = open(lock->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    lock->fileReadOnly = true;
  }
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  lock->fileFd = fd;
  lock->fileFork = g_forks.load(std::memory_order_relaxed);
  lock->fileDev = st.st_dev;
  lock->fileIno = st.st_ino;
  return true;
}

void CloseLockFile(NamedLock* lock) {
  if (lock->fileFd >= 0) close(lock->fileFd);
  lock->fileFd = -1;
  lock->fileLocked = false;
}

int FileLock(int fd, short type, bool wait) {
  struct flock region{};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = kLockByte;
  region.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

double MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Seconds(now);
}

// Which lock bars a write lock on the byte now: F_UNLCK (none), F_RDLCK or
// F_WRLCK.  Only a descriptor open for writing takes a write lock, and a
// process of ours that writes the log takes only those; a read lock is a
// reader's, whom we do not wait for long.
short HolderOfTheByte(int fd) {
  struct flock region{};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = kLockByte;
  region.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &region) != 0) return F_WRLCK;
  return region.l_type;
}

// Takes the file's lock: waits without limit while a writer holds it, and
// while a reader does only until `readersUntil` (monotonic seconds).  Not
// F_OFD_SETLKW: a reader could take its lock while we slept behind a writer,
// and keep us asleep for ever.  1 when taken, 0 when a reader kept it, -1
// when the file takes no such lock.
int TakeFileLock(int fd, short type, double readersUntil) {
  useconds_t pause = 50;
  for (;;) {
    if (FileLock(fd, type, false) == 0) return 1;
    if (errno != EAGAIN && errno != EACCES) return -1;
    const short holder = HolderOfTheByte(fd);
    if (holder == F_UNLCK) continue;
    if (holder == F_RDLCK && MonotonicSeconds() >= readersUntil) return 0;
    usleep(pause);
    if (pause < 2000) pause *= 2;
  }
}

// How long a new table's guard waits for a reader's lock: longer than the
// holds of an old table that a clean-up removed take to end.
constexpr double kYouth = 2.0;
// Where the file is the only exclusion: how long a reader's lock is waited
// for, and how long it is then left alone.
constexpr double kReaderPatience = 2.0;
constexpr double kReaderRest = 10.0;

// The guard of a per-log lock on the table: the file's lock, which our own
// processes take only while they hold a word, so that it is free unless a
// table was replaced or a reader holds it.
void GuardWithTheFile(NamedLock* lock, int fd, short type) {
  const double now = MonotonicSeconds();
  const double born =
      static_cast<double>(lock->tableMap->table->born.load(std::memory_order_acquire)) * 1e-9;
  // A table that looks born in the future belongs to another clock (a time
  // namespace): it counts as old.
  const double readersUntil = born <= now && now < born + kYouth ? born + kYouth : now;
  lock->fileLocked = TakeFileLock(fd, type, readersUntil) == 1;
}

// Takes the file's lock for the thread that just took the word, where the
// file is the only exclusion between processes.  A missing file, or one
// that is no regular file, has nothing to lock, and nothing can be written
// to it either: the write itself then fails.
void LockTheFile(NamedLock* lock) {
  // A child shares its parent's descriptor, and with it the parent's lock.
  if (lock->fileFd >= 0 && lock->fileFork != g_forks.load(std::memory_order_relaxed))
    CloseLockFile(lock);
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (lock->fileFd < 0 && !OpenLockFile(lock)) return;
    const short type = lock->fileReadOnly ? F_RDLCK : F_WRLCK;
    const double since = MonotonicSeconds();
    const int taken = TakeFileLock(lock->fileFd, type,
                                   since < lock->strangerUntil ? since : since + kReaderPatience);
    if (taken == 0) lock->strangerUntil = MonotonicSeconds() + kReaderRest;
    if (taken != 1) return;
    // The file is the only exclusion here, and the path may lead to another
    // file by now (removed and made again): the lock must be the one of the
    // file that the writes will open.
    struct stat now;
    if (stat(lock->path, &now) == 0 && now.st_dev == lock->fileDev &&
        now.st_ino == lock->fileIno) {
      lock->fileLocked = true;
      return;
    }
    FileLock(lock->fileFd, F_UNLCK, false);
    CloseLockFile(lock);
  }
}

void UnlockTheFile(NamedLock* lock) {
  if (!lock->fileLocked) return;
  FileLock(lock->fileFd, F_UNLCK, false);
  lock->fileLocked = false;
}

// Whether the file system of the log takes open-file-description locks.
// Unknown (no file yet) counts as yes: the usual local file systems do.
bool FileLocksWork(NamedLock* lock) {
  if (!OpenLockFile(lock)) return true;
  struct flock region{};
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_start = kLockByte;
  region.l_len = 1;
  const bool works = fcntl(lock->fileFd, F_OFD_GETLK, &region) == 0;
  return works;
}

void FreeLock(NamedLock* lock) {
  if (lock->kind == LockKind::kShared && !lock->logLock) UnmapShared(lock);
  CloseLockFile(lock);
  if (lock->guardFd >= 0) close(lock->guardFd);
  std::free(lock->path);
  delete lock;
}

void Unlink(NamedLock* lock) {
  for (NamedLock** at = BucketOf(lock->key); *at != nullptr; at = &(*at)->next) {
    if (*at == lock) {
      *at = lock->next;
      return;
    }
  }
}

NamedLock* FindOpen(const unsigned char key[32], bool logLock) {
  for (NamedLock* lock = *BucketOf(key); lock != nullptr; lock = lock->next) {
    if (lock->logLock == logLock && std::memcmp(lock->key, key, 32) == 0) {
      ++lock->handles;
      lock->orphaned = false;
      return lock;
    }
  }
  return nullptr;
}

NamedLock* NewLock(const unsigned char key[32], bool logLock) {
  NamedLock* lock = new (std::nothrow) NamedLock{};
  if (lock == nullptr) return nullptr;
  std::memcpy(lock->key, key, 32);
  lock->logLock = logLock;
  lock->handles = 1;
  lock->word = &lock->local;
  lock->objectFd = -1;
  lock->fileFd = -1;
  lock->guardFd = -1;
  return lock;
}

}  // namespace

NamedLock* OpenNamedLock(const char* name) {
  if (name == nullptr) return nullptr;
  unsigned char key[32];
  KeyOf(name, key);
  std::lock_guard<std::mutex> guard(g_tableMutex);
  if (NamedLock* open = FindOpen(key, false)) return open;
  NamedLock* lock = NewLock(key, false);
  if (lock == nullptr) return &g_lastResort;
  lock->kind = MapShared(key, lock) ? LockKind::kShared : LockKind::kProcess;
  NamedLock** bucket = BucketOf(key);
  lock->next = *bucket;
  *bucket = lock;
  return lock;
}

// A registry guards one process's list, and no other program opens the
// library's lock names on Linux: a shared object would only make every
// process of the user wait for the others' look-ups.  Not in the table:
// each registry opens its lock once and keeps it.
NamedLock* OpenRegistryLock(const char* name) {
  if (name == nullptr) return nullptr;
  unsigned char key[32];
  KeyOf(name, key);
  NamedLock* lock = NewLock(key, false);
  if (lock == nullptr) return &g_lastResort;
  lock->kind = LockKind::kProcess;
  return lock;
}

bool RegistryLookupsLock() { return false; }

NamedLock* OpenLogLock(const char* name, const char* path) {
  if (name == nullptr || path == nullptr || *path == '\0') return nullptr;
  unsigned char key[32];
  KeyOf(name, key);
  std::lock_guard<std::mutex> guard(g_tableMutex);
  if (NamedLock* open = FindOpen(key, true)) return open;
  NamedLock* lock = NewLock(key, true);
  if (lock == nullptr) return nullptr;
  const std::size_t length = std::strlen(path);
  lock->path = static_cast<char*>(std::malloc(length + 1));
  if (lock->path == nullptr) {
    delete lock;
    return nullptr;
  }
  std::memcpy(lock->path, path, length + 1);
  lock->fileGuard = FileLocksWork(lock);
  if (TableMap* table = CurrentLogTable()) {
    lock->kind = LockKind::kShared;
    lock->tableMap = table;
    lock->word = &table->table->words[SlotOf(key)];
    CloseLockFile(lock);  // the guard uses the log's own descriptor
  } else if (lock->fileGuard) {
    lock->kind = LockKind::kFile;
  } else {
    // Neither a shared object nor a file lock: no exclusion at all.
    std::free(lock->path);
    delete lock;
    return nullptr;
  }
  NamedLock** bucket = BucketOf(key);
  lock->next = *bucket;
  *bucket = lock;
  return lock;
}

void WaitNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  const bool shared = lock->kind == LockKind::kShared;
  LockWord* word = WordOf(lock);
  Acquire(word, shared);
  if (lock->logLock && shared && word->depth == 1) word = StayOnTheCurrentTable(lock, word);
  // The first wait of the owner (or of a thread that took the lock over
  // from a dead one, which finds the file lock still held) takes the file.
  if (!lock->fileGuard || word->depth != 1) return;
  if (lock->kind == LockKind::kFile) {
    if (!lock->fileLocked) LockTheFile(lock);
  } else {
    t_guarded = lock;
  }
}

void ReleaseNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  LockWord* word = WordOf(lock);
  if ((word->word.load(std::memory_order_relaxed) & kOwnerMask) != MyTid()) return;
  if (word->depth == 1 && lock->fileGuard) {
    if (lock->kind == LockKind::kFile) {
      UnlockTheFile(lock);
    } else {
      // Closing the descriptor drops its lock.
      if (lock->guardFd >= 0) close(lock->guardFd);
      lock->guardFd = -1;
      lock->fileLocked = false;
      if (t_guarded == lock) t_guarded = nullptr;
    }
  }
  if (!Release(word, lock->kind == LockKind::kShared) || lock == &g_lastResort) return;
  std::lock_guard<std::mutex> guard(g_tableMutex);
  if (lock->orphaned && lock->handles == 0 && !HeldByThisProcess(lock)) {
    Unlink(lock);
    FreeLock(lock);
  }
}

void CloseNamedLock(NamedLock* lock) {
  if (lock == nullptr || lock == &g_lastResort) return;
  std::lock_guard<std::mutex> guard(g_tableMutex);
  if (lock->handles > 0) --lock->handles;
  if (lock->handles > 0) return;
  // Closed while a thread of ours holds it: freed at its last release.
  if (HeldByThisProcess(lock)) {
    lock->orphaned = true;
    return;
  }
  Unlink(lock);
  FreeLock(lock);
}

LockKind KindOfLock(const NamedLock* lock) {
  return lock != nullptr ? lock->kind : LockKind::kProcess;
}

// ---- a block of the calling thread ------------------------------------------------

namespace {

// Frees a thread's block when it ends.  The first keys of a process are
// kept in the thread itself, so setting one allocates nothing.
pthread_key_t g_scratchKey;
const bool g_scratchKeyMade = pthread_key_create(&g_scratchKey, std::free) == 0;

}  // namespace

namespace detail {
__thread void* t_scratch __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace detail
using detail::t_scratch;

bool SetThreadScratch(void* block) {
  if (!g_scratchKeyMade || pthread_setspecific(g_scratchKey, block) != 0) return false;
  t_scratch = block;
  return true;
}

// ---- calls of the exported functions ----------------------------------------

// The type goes to deferred before the state goes to disabled: the C
// library's handler of an asynchronous cancellation looks at the type only,
// so one that was sent just before the state changed would still end the
// thread inside the call.  On the way out the state comes back first, then
// the type, and a cancellation that waited acts there, after the call.
bool EnterCall() {
  if (t_callDepth++ != 0) return false;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  int type = PTHREAD_CANCEL_DEFERRED;
  int state = PTHREAD_CANCEL_ENABLE;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  t_cancelType = type;
  t_cancelState = state;
  return true;
}

void LeaveCall() {
  if (t_callDepth == 1) {
    pthread_setcancelstate(t_cancelState, nullptr);
    pthread_setcanceltype(t_cancelType, nullptr);
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  --t_callDepth;
}

// In the order of EnterCall and LeaveCall, for the same reason.
void HoldOffCancellation(int saved[2]) {
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &saved[0]);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved[1]);
}

void RestoreCancellation(const int saved[2]) {
  pthread_setcancelstate(saved[1], nullptr);
  pthread_setcanceltype(saved[0], nullptr);
}

// ---- host executable --------------------------------------------------------

std::size_t HostPath(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  ssize_t n = readlink("/proc/self/exe", buffer, size);
  // A path that fills the buffer may have been cut: never hand out part of it.
  if (n <= 0 || static_cast<std::size_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[n] = '\0';
  return static_cast<std::size_t>(n);
}

bool IsPathSeparator(char c) { return c == '/'; }
char PathSeparator() { return '/'; }

// ---- code page --------------------------------------------------------------

namespace {

// The code pages RIMLA_CODEPAGE may name: the multi-byte pages the library
// knows and the usual single-byte ANSI, OEM and ISO pages.
constexpr int kKnownCodePages[] = {
    932,   936,   949,   950,   1361,  kUtf8CodePage,
    437,   737,   775,   850,   852,   855,   857,   858,   862,   866,   874,
    1250,  1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,  20127,
    28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605};

// The page a RIMLA_CODEPAGE text names, or 0.  Only the plain decimal
// number of a known page counts: "932junk", " 932", "+932", "0932" and
// numbers that wrap round to a known one name nothing, so that a mistyped
// setting falls back to the locale instead of to a page nobody asked for.
int ForcedCodePage(const char* text) {
  if (text[0] < '1' || text[0] > '9') return 0;
  int page = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || p - text >= 5) return 0;
    page = page * 10 + (*p - '0');
  }
  for (int known : kKnownCodePages)
    if (page == known) return page;
  return 0;
}

// The code page named by RIMLA_CODEPAGE, else by the locale's character set.
int DetectCodePage() {
  const char* forced = std::getenv("RIMLA_CODEPAGE");
  if (forced != nullptr) {
    int page = ForcedCodePage(forced);
    if (page != 0) return page;
  }
  const char* locale = nullptr;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    locale = std::getenv(variable);
    if (locale != nullptr && *locale != '\0') break;
  }
  if (locale == nullptr) return 1252;
  const char* dot = std::strchr(locale, '.');
  const char* charset = dot != nullptr ? dot + 1 : locale;
  char name[32];
  std::size_t n = 0;
  for (const char* p = charset; *p != '\0' && *p != '@' && n + 1 < sizeof name; ++p) {
    if (*p == '-' || *p == '_') continue;
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name[n++] = c;
  }
  name[n] = '\0';
  static const struct {
    const char* name;
    int page;
  } kCharsets[] = {
      {"SJIS", 932},  {"SHIFTJIS", 932}, {"CP932", 932},  {"WINDOWS31J", 932},
      {"GBK", 936},   {"GB2312", 936},   {"CP936", 936},  {"EUCKR", 949},
      {"CP949", 949}, {"BIG5", 950},     {"CP950", 950},  {"JOHAB", 1361},
      {"UTF8", kUtf8CodePage},
  };
  for (const auto& charsetEntry : kCharsets)
    if (std::strcmp(name, charsetEntry.name) == 0) return charsetEntry.page;
  return 1252;
}

// Taken once, when the library is loaded.
[[maybe_unused]] const int g_loadedCodePage = [] {
  int page = DetectCodePage();
  SetCodePage(page);
  return page;
}();

}  // namespace

// ---- text file --------------------------------------------------------------
//
// Linux has no text mode, so the backend writes CR LF itself and reads CR LF
// back as one newline.  Raw descriptors with pread/pwrite: a log record costs
// five system calls, where stdio costs 1.4 to 1.8 times as much here.

struct TextFile {
  int fd;
  // Found to be no regular file (a device or a FIFO that took the log's
  // place): nothing is written to it.
  bool refused;
  bool borrowed;  // the descriptor of a per-log lock's guard: closed by it
  bool inUse;
  bool pooled;  // one of the thread's own, not from the heap
};

namespace {

// A call has at most two files open at once (a log being emptied is closed
// before it is opened again), so each thread keeps two: a record then
// allocates nothing, which a host's signal handler that interrupted its
// own malloc would otherwise deadlock on.
RIMLA_TLS TextFile t_files[2];

TextFile* NewTextFile(int fd, bool borrowed) {
  for (TextFile& file : t_files) {
    if (!file.inUse) {
      file = TextFile{fd, false, borrowed, true, true};
      return &file;
    }
  }
  return new (std::nothrow) TextFile{fd, false, borrowed, true, false};
}

void FreeTextFile(TextFile* file) {
  if (file->pooled)
    file->inUse = false;
  else
    delete file;
}

}  // namespace

namespace {

TextFile* Adopt(int fd) {
  if (fd < 0) return nullptr;
  TextFile* file = NewTextFile(fd, false);
  if (file == nullptr) close(fd);
  return file;
}

bool WriteAll(int fd, const char* data, std::size_t length, off_t offset) {
  while (length > 0) {
    ssize_t n = pwrite(fd, data, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// O_NONBLOCK keeps an open from waiting on a FIFO (for a writer, or for a
// reader that never comes) or a device, and on a regular file it changes
// nothing.  A path that is no regular file is refused where the log is
// bound (IsRegularFile) and wherever it is emptied; a record written to
// one that took the log's place later fails, or goes where that file
// takes it, but never waits.
int OpenNonBlocking(const char* path, int flags) {
  return open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
}

int OpenRegular(const char* path, int flags) {
  int fd = OpenNonBlocking(path, flags);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool IsRegularFile(const char* path) {
  struct stat st;
  return path != nullptr && *path != '\0' && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsNotAFile(const char* path) {
  struct stat st;
  return path != nullptr && *path != '\0' && stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

TextFile* OpenTextFileForUpdate(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  // Under a per-log lock on a shared object, the log's descriptor carries
  // the guard: opened and locked once for the whole hold (a dump's rows
  // included), and closed, which drops the lock, at the release.
  NamedLock* guarded = t_guarded;
  if (guarded == nullptr || std::strcmp(guarded->path, path) != 0)
    return Adopt(OpenNonBlocking(path, O_RDWR));
  if (guarded->guardFd < 0) {
    const int fd = OpenNonBlocking(path, O_RDWR);
    if (fd < 0) return nullptr;
    guarded->guardFd = fd;
    GuardWithTheFile(guarded, fd, F_WRLCK);
  }
  TextFile* file = NewTextFile(guarded->guardFd, true);
  return file;
}

TextFile* ReopenTextFileEmpty(TextFile* file, const char* path) {
  // The guard's descriptor is emptied in place, so that it keeps its lock;
  // unless the file has gone from the path meanwhile.
  if (file != nullptr && file->borrowed) {
    struct stat st;
    if (fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0) {
      file->refused = false;
      if (ftruncate(file->fd, 0) == 0) return file;
      CloseTextFile(file);
      return nullptr;
    }
  }
  CloseTextFile(file);
  if (path == nullptr || *path == '\0') return nullptr;
  // Emptied only once it is known to be a regular file.
  int fd = OpenRegular(path, O_WRONLY | O_CREAT);
  if (fd >= 0 && ftruncate(fd, 0) != 0) {
    close(fd);
    fd = -1;
  }
  return Adopt(fd);
}

std::size_t ReadFirstLine(TextFile* file, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (file == nullptr) return 0;
  // Read in pieces until the line ends or the buffer is full; a CR at the
  // end of one piece needs the first byte of the next to tell CR LF.
  // A Ctrl-Z (0x1A) ends the text as the Windows text stream ends it, so a
  // log file that moves between the systems reads alike on both.
  constexpr char kEndOfText = 0x1A;
  char raw[512];  // a header line is at most 254 characters and CR LF
  // The usual header: a whole line with its CR LF within the first piece.
  {
    ssize_t got;
    do {
      got = pread(file->fd, raw, sizeof raw, 0);
    } while (got < 0 && errno == EINTR);
    // A log that reads as empty, or not at all, is looked at once: the open
    // did not ask whether it is a regular file, to spare every record that
    // system call.
    if (got <= 0) {
      struct stat st;
      if (fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) file->refused = true;
    }
    if (got < 0) return 0;
    const void* stop = std::memchr(raw, kEndOfText, static_cast<std::size_t>(got));
    if (stop != nullptr) got = static_cast<const char*>(stop) - raw;
    const char* newline = static_cast<const char*>(std::memchr(raw, '\n', static_cast<std::size_t>(got)));
    if (newline != nullptr) {
      std::size_t length = static_cast<std::size_t>(newline - raw);
      if (length > 0 && raw[length - 1] == '\r') --length;
      if (length + 1 < size) {
        std::memcpy(buffer, raw, length);
        buffer[length] = '\n';
        buffer[length + 1] = '\0';
        return length + 1;
      }
    }
  }
  std::size_t n = 0;
  off_t at = 0;
  bool pendingCr = false;
  bool ended = false;
  while (n + 1 < size && !ended) {
    ssize_t got = pread(file->fd, raw, sizeof raw, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      buffer[0] = '\0';
      return 0;
    }
    if (got == 0) break;
    at += got;
    for (ssize_t i = 0; i < got; ++i) {
      char c = raw[i];
      if (c == kEndOfText) {
        ended = true;
        break;
      }
      if (pendingCr) {
        pendingCr = false;
        if (c == '\n') {
          buffer[n++] = '\n';
          buffer[n] = '\0';
          return n;
        }
        buffer[n++] = '\r';
        if (n + 1 >= size) break;
      }
      if (c == '\r') {
        pendingCr = true;
        continue;
      }
      buffer[n++] = c;
      if (c == '\n' || n + 1 >= size) {
        buffer[n] = '\0';
        return n;
      }
    }
    if (n + 1 >= size) break;
  }
  // A CR that ended the file (or the room) is an ordinary character.
  if (pendingCr && n + 1 < size) buffer[n++] = '\r';
  buffer[n] = '\0';
  return n;
}

bool WriteTextAt(TextFile* file, std::uint64_t offset, const char* text,
                 std::size_t length) {
  if (file == nullptr || text == nullptr || file->refused) return false;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  off_t at = static_cast<off_t>(offset);
  char out[1024];
  std::size_t i = 0;
  while (i < length) {
    std::size_t n = 0;
    while (i < length && n + 2 <= sizeof out) {
      // Copy up to the next newline in one piece; room is kept for its CR.
      const std::size_t take = std::min(length - i, sizeof out - n - 1);
      const char* newline = static_cast<const char*>(std::memchr(text + i, '\n', take));
      const std::size_t run = newline != nullptr ? static_cast<std::size_t>(newline - (text + i)) : take;
      std::memcpy(out + n, text + i, run);
      n += run;
      i += run;
      if (newline != nullptr) {
        out[n++] = '\r';
        out[n++] = '\n';
        ++i;
      }
    }
    if (!WriteAll(file->fd, out, n, at)) return false;
    at += static_cast<off_t>(n);
  }
  return true;
}

bool FlushTextFile(TextFile* file) {
  // pwrite hands the bytes to the kernel; other openers see them at once.
  return file != nullptr;
}

void CloseTextFile(TextFile* file) {
  if (file == nullptr) return;
  if (!file->borrowed) close(file->fd);
  FreeTextFile(file);
}

// ---- clock and standard output ----------------------------------------------

bool LocalTimeNow(std::tm* out) {
  std::time_t now = std::time(nullptr);  // 64 bits: no end in 2038
  if (now == static_cast<std::time_t>(-1)) return false;
  // Records come in bursts: within one second the conversion is the same.
  thread_local std::time_t convertedSecond = -1;
  thread_local std::tm converted{};
  if (now != convertedSecond) {
    if (localtime_r(&now, &converted) == nullptr) {
      convertedSecond = -1;
      return false;
    }
    convertedSecond = now;
  }
  *out = converted;
  return true;
}

void WriteStandardOutput(const char* text, std::size_t length) {
  if (text == nullptr) return;
  // A standard output whose reader has gone would kill the host with
  // SIGPIPE.  The signal is blocked for the write, and one that the write
  // raised (not one that was pending already) is taken back before the
  // mask is restored; EPIPE then is only a failed echo.
  sigset_t pipeSignal, saved, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const bool masked = pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved) == 0;
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
  if (masked) {
    if (!wasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
}

}  // namespace rimla::platform
