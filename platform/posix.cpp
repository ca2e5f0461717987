// posix.cpp -- the Linux backend of the platform contract.
//
// Named locks.  Windows names a mutex and every process that opens the name
// shares it; a holder that dies leaves it "abandoned" and the next waiter
// gets it.  The nearest Linux object is a robust, recursive, process-shared
// pthread mutex placed in a POSIX shared-memory object.  Why not the
// alternatives:
//   - fcntl() record locks do not exclude threads of one process, and closing
//     any descriptor of the file drops every lock the process holds on it;
//   - flock() is not re-entrant and costs a system call per use (~5 us here
//     with the open), where the registry lock is taken dozens of times per
//     log record;
//   - a SysV semaphore has no owner, so it is neither re-entrant nor robust.
// The robust mutex costs no system call when uncontended, and the kernel
// hands it to the next waiter (EOWNERDEAD) when its owner dies.
//
// A lock name (a path, "Mutex of PORDU") never becomes a file name: it is
// hashed with SHA-256 into /rimla.<uid>.<hash>.  Objects are created 0600 and
// opened with O_NOFOLLOW, and one found with another owner is refused, so a
// process of another user can neither block nor see ours.
//
// Once mapped, a lock object stays in a process-wide table for the life of
// the process, so reopening a name is a table look-up, not a system call,
// and a lock closed while held stays valid (see CloseNamedLock).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace rimla::platform {
namespace {

// ---- SHA-256, for lock names ----------------------------------------------

struct Sha256 {
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block[64] = {};
  std::size_t used = 0;
  std::uint64_t total = 0;

  static std::uint32_t Rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
  }

  void Compress() {
    static const std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
        0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
        0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
        0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
        0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
        0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
        0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
        0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
             std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5],
                  g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      std::uint32_t ch = (e & f) ^ (~e & g);
      std::uint32_t t1 = hh + s1 + ch + k[i] + w[i];
      std::uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      std::uint32_t mj = (a & b) ^ (a & c) ^ (b & c);
      std::uint32_t t2 = s0 + mj;
      hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }

  void Add(const void* data, std::size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    total += length;
    while (length--) {
      block[used++] = *p++;
      if (used == 64) { Compress(); used = 0; }
    }
  }

  void Finish(unsigned char out[32]) {
    std::uint64_t bits = total * 8;
    unsigned char pad = 0x80;
    Add(&pad, 1);
    pad = 0;
    while (used != 56) Add(&pad, 1);
    for (int i = 7; i >= 0; --i) {
      unsigned char b = static_cast<unsigned char>(bits >> (8 * i));
      Add(&b, 1);
    }
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  }
};

// ---- named locks ------------------------------------------------------------

constexpr std::uint32_t kLockMagic = 0x524c4b31;  // "RLK1"

struct SharedLock {
  std::uint32_t magic;
  std::uint32_t reserved;
  pthread_mutex_t mutex;
};

}  // namespace

struct NamedLock {
  unsigned char key[32];
  long handles;
  SharedLock* shared;
  NamedLock* next;
};

namespace {

std::mutex g_tableMutex;
NamedLock* g_table = nullptr;

void KeyOf(const char* name, unsigned char key[32]) {
  Sha256 sha;
  sha.Add(name, std::strlen(name));
  sha.Finish(key);
}

void ObjectName(const unsigned char key[32], char* out, std::size_t size) {
  int n = std::snprintf(out, size, "/rimla.%lu.", static_cast<unsigned long>(geteuid()));
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16 && n + 2 < static_cast<int>(size); ++i) {
    out[n++] = hex[key[i] >> 4];
    out[n++] = hex[key[i] & 15];
  }
  out[n] = '\0';
}

bool InitSharedMutex(SharedLock* shared) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutex_init(&shared->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

// Maps the object of `key`, creating and initialising it when it is new.
// flock() on the object serialises the initialisation between processes; a
// creator that dies half-way releases it, and the next opener finishes.
SharedLock* MapSharedLock(const unsigned char key[32]) {
  char objectName[80];
  ObjectName(key, objectName, sizeof objectName);
  int fd = shm_open(objectName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  SharedLock* shared = nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0 &&
      flock(fd, LOCK_EX) == 0) {
    bool sized = static_cast<std::size_t>(st.st_size) >= sizeof(SharedLock) ||
                 ftruncate(fd, sizeof(SharedLock)) == 0;
    void* map = sized ? mmap(nullptr, sizeof(SharedLock), PROT_READ | PROT_WRITE,
                             MAP_SHARED, fd, 0)
                      : MAP_FAILED;
    if (map != MAP_FAILED) {
      shared = static_cast<SharedLock*>(map);
      if (__atomic_load_n(&shared->magic, __ATOMIC_ACQUIRE) != kLockMagic) {
        if (InitSharedMutex(shared)) {
          __atomic_store_n(&shared->magic, kLockMagic, __ATOMIC_RELEASE);
        } else {
          munmap(map, sizeof(SharedLock));
          shared = nullptr;
        }
      }
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  return shared;
}

}  // namespace

NamedLock* OpenNamedLock(const char* name) {
  if (name == nullptr) return nullptr;
  unsigned char key[32];
  KeyOf(name, key);
  std::lock_guard<std::mutex> guard(g_tableMutex);
  for (NamedLock* lock = g_table; lock != nullptr; lock = lock->next) {
    if (std::memcmp(lock->key, key, sizeof key) == 0) {
      ++lock->handles;
      return lock;
    }
  }
  NamedLock* lock = new (std::nothrow) NamedLock{};
  if (lock == nullptr) return nullptr;
  lock->shared = MapSharedLock(key);
  if (lock->shared == nullptr) {
    delete lock;
    return nullptr;
  }
  std::memcpy(lock->key, key, sizeof key);
  lock->handles = 1;
  lock->next = g_table;
  g_table = lock;
  return lock;
}

void WaitNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  pthread_mutex_t* mutex = &lock->shared->mutex;
  int rc = pthread_mutex_trylock(mutex);
  // A holder killed while it held this lock (and had just used another
  // robust mutex) can leave the lock word marked "owner died" with no
  // waiter flag, and then no one wakes the sleepers.  So a contended wait
  // sleeps in short turns and looks again each time; the uncontended path
  // stays the one atomic instruction of the try.
  while (rc == EBUSY || rc == ETIMEDOUT) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 100 * 1000 * 1000;
    if (deadline.tv_nsec >= 1000 * 1000 * 1000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000 * 1000 * 1000;
    }
    rc = pthread_mutex_timedlock(mutex, &deadline);
  }
  // The previous owner died holding it: like an abandoned Windows mutex,
  // the lock is ours now.
  if (rc == EOWNERDEAD) pthread_mutex_consistent(mutex);
}

void ReleaseNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  pthread_mutex_unlock(&lock->shared->mutex);
}

void CloseNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  std::lock_guard<std::mutex> guard(g_tableMutex);
  // The mapping stays, even after the last handle: the C library links every
  // robust mutex a thread holds into a list inside the mutexes themselves,
  // so unmapping one that is still held (closed before released, or held by
  // another thread of this process) makes the next lock or unlock of any
  // robust mutex, and the thread's exit, write to memory that is gone.  A
  // later open of the name finds the entry again.
  if (lock->handles > 0) --lock->handles;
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
};

namespace {

TextFile* Adopt(int fd) {
  if (fd < 0) return nullptr;
  TextFile* file = new (std::nothrow) TextFile{fd};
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

}  // namespace

TextFile* OpenTextFileForUpdate(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  return Adopt(open(path, O_RDWR | O_CLOEXEC));
}

TextFile* ReopenTextFileEmpty(TextFile* file, const char* path) {
  CloseTextFile(file);
  if (path == nullptr || *path == '\0') return nullptr;
  return Adopt(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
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
  if (file == nullptr || text == nullptr) return false;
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
  close(file->fd);
  delete file;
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
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

}  // namespace rimla::platform
