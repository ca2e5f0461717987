// win32.cpp -- the Windows backend of the platform contract.
//
// Mostly a thin layer over the kernel and the C runtime (msvcrt), because
// the contract was drawn after them:
//   - a named mutex is nearly what a named lock must be: shared by name
//     across processes of the session, re-entrant for its owning thread,
//     and handed to the next waiter as "abandoned" when its owner dies.
//     What it lacks (a name too long for it, a name taken by another kind
//     of object) is made up for in the lock section;
//   - msvcrt's text-mode streams already turn "\n" into CR LF on the way to
//     the disk and back.
// The library builds as a self-contained 32-bit DLL importing only KERNEL32
// and msvcrt (the C++ runtime is linked in), so nothing here calls into any
// other system DLL.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "platform/platform.h"
#include "platform/sha256.h"

namespace rimla::platform {

// ---- named locks ------------------------------------------------------------
//
// A named mutex is the lock, as the names shared with other programs need.
// Two things can keep one from being had, and neither may leave a caller
// without exclusion:
//   - CreateMutexA turns the name into UTF-16 in a buffer of MAX_PATH + 1
//     characters, so a name of more than MAX_PATH characters is refused
//     (ERROR_FILENAME_EXCED_RANGE); a long log path gives such a name.  It
//     becomes a fixed prefix and the SHA-256 of the whole name, which the
//     kernel takes and which still tells one path from another.  A name
//     that fits keeps its text: other programs open it by that text.
//   - the name may be taken by an object of another kind (an event, a
//     semaphore), or by a mutex this user may not open.  A registry lock is
//     then an unnamed mutex: the registries guard this process's memory
//     only, and an unnamed mutex still hands itself on when its owner dies.
//     A per-log lock must still exclude other processes: an unnamed mutex
//     for this process's threads, and for other processes an exclusive
//     LockFileEx on a byte range of the log file.  Byte-range locks on
//     Windows are mandatory, so the range lies far past any data; the
//     kernel drops it when its process ends, however it ends.
// The handle is one small allocation per open; waits and releases of a
// mutex are one kernel call each, as before.

struct NamedLock {
  HANDLE mutex;
  LockKind kind;
  // kFile only.  The owner's thread and its waits not yet released are
  // written only by the owner; they tell the first wait, which takes the
  // file's range, from the nested ones.
  DWORD owner;
  DWORD depth;
  bool fileLocked;
  HANDLE file;  // opened at the first wait: the log may not exist yet
  char* path;
};

namespace {

constexpr char kHashedNamePrefix[] = "rimla.sha256.";
// The byte range a per-log lock locks: 2^62, past any file there can be.
constexpr DWORD kLockOffsetHigh = 0x40000000u;

// When not even a handle can be allocated: one lock of this process for
// every such name, which over-excludes but never fails to exclude.
NamedLock g_lastResort{nullptr, LockKind::kProcess, 0, 0, false, INVALID_HANDLE_VALUE, nullptr};

NamedLock* LastResort() {
  HANDLE mutex = static_cast<HANDLE>(
      InterlockedCompareExchangePointer(&g_lastResort.mutex, nullptr, nullptr));
  if (mutex != nullptr) return &g_lastResort;
  HANDLE created = CreateMutexA(nullptr, FALSE, nullptr);
  if (created == nullptr) return nullptr;
  if (InterlockedCompareExchangePointer(&g_lastResort.mutex, created, nullptr) != nullptr)
    CloseHandle(created);  // another thread was first
  return &g_lastResort;
}

// Whether CreateMutexA takes `name` as it stands: at most MAX_PATH
// characters once in UTF-16 (a double-byte character counts one).
bool FitsTheKernel(const char* name) {
  const int wide = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
  return wide > 0 && wide <= MAX_PATH + 1;
}

void HashedName(const char* name, char out[sizeof kHashedNamePrefix + 64]) {
  unsigned char digest[32];
  Sha256 sha;
  sha.Add(name, strlen(name));
  sha.Finish(digest);
  memcpy(out, kHashedNamePrefix, sizeof kHashedNamePrefix - 1);
  char* hex = out + sizeof kHashedNamePrefix - 1;
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[64] = '\0';
}

HANDLE OpenMutexOfName(const char* name) {
  HANDLE handle = CreateMutexA(nullptr, FALSE, name);
  // A mutex made by a program with a narrower security descriptor: waiting
  // and releasing are all a lock needs.
  if (handle == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
    handle = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
  return handle;
}

// The shared mutex of `name`, under the name the kernel accepts; null when
// the name is taken or the kernel has no room.
HANDLE OpenSharedMutex(const char* name) {
  if (FitsTheKernel(name)) {
    HANDLE handle = OpenMutexOfName(name);
    if (handle != nullptr || GetLastError() != ERROR_FILENAME_EXCED_RANGE) return handle;
  }
  char hashed[sizeof kHashedNamePrefix + 64];
  HashedName(name, hashed);
  return OpenMutexOfName(hashed);
}

NamedLock* NewLock(HANDLE mutex, LockKind kind) {
  NamedLock* lock = new (std::nothrow) NamedLock{};
  if (lock == nullptr) return nullptr;
  lock->mutex = mutex;
  lock->kind = kind;
  lock->file = INVALID_HANDLE_VALUE;
  return lock;
}

bool DiskFileHandle(HANDLE handle);
bool DeviceNamespace(const char* path);
HANDLE CreateFileOfPath(const char* path, DWORD access, DWORD share, DWORD disposition);

// A handle of the log file to lock through, shared every way so that it
// keeps no other opener out, nor the file from being renamed or removed.
HANDLE OpenLockFile(const char* path) {
  if (DeviceNamespace(path)) return INVALID_HANDLE_VALUE;
  HANDLE file = CreateFileOfPath(path, GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 OPEN_EXISTING);
  if (file != INVALID_HANDLE_VALUE && !DiskFileHandle(file)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

bool LockRange(HANDLE file, DWORD flags) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &at) != FALSE;
}

void UnlockRange(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(file, 0, 1, 0, &at);
}

// Whether the log's file system takes byte-range locks.  A log that is
// not there yet counts as yes: the local file systems do.
bool FileLocksWork(const char* path) {
  HANDLE file = OpenLockFile(path);
  if (file == INVALID_HANDLE_VALUE) return true;
  bool works = LockRange(file, LOCKFILE_FAIL_IMMEDIATELY);
  if (works)
    UnlockRange(file);
  else
    works = GetLastError() == ERROR_LOCK_VIOLATION;  // another holds it
  CloseHandle(file);
  return works;
}

// Takes the file's range for the thread that just took the mutex.  A log
// that is missing, or no disk file, has nothing to lock and cannot be
// written either: the write itself then fails.
void LockTheFile(NamedLock* lock) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (lock->file == INVALID_HANDLE_VALUE) lock->file = OpenLockFile(lock->path);
    if (lock->file == INVALID_HANDLE_VALUE) return;
    if (!LockRange(lock->file, 0)) return;
    // Removed while we held it open (and, with POSIX delete semantics, made
    // again under the same name): the lock must be on the file the writes
    // will open.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(lock->file, &info) || info.nNumberOfLinks != 0) {
      lock->fileLocked = true;
      return;
    }
    UnlockRange(lock->file);
    CloseHandle(lock->file);
    lock->file = INVALID_HANDLE_VALUE;
  }
}

void FreeLock(NamedLock* lock) {
  if (lock->file != INVALID_HANDLE_VALUE) CloseHandle(lock->file);
  if (lock->mutex != nullptr) CloseHandle(lock->mutex);
  free(lock->path);
  delete lock;
}

}  // namespace

NamedLock* OpenNamedLock(const char* name) {
  if (name == nullptr) return nullptr;
  // An unprefixed name lives in the session's namespace, like the lock names
  // of other copies of the library that the host's other processes load.
  LockKind kind = LockKind::kShared;
  HANDLE mutex = OpenSharedMutex(name);
  if (mutex == nullptr) {
    kind = LockKind::kProcess;
    mutex = CreateMutexA(nullptr, FALSE, nullptr);
    if (mutex == nullptr) return LastResort();
  }
  NamedLock* lock = NewLock(mutex, kind);
  if (lock == nullptr) {
    CloseHandle(mutex);
    return LastResort();
  }
  return lock;
}

// Other programs on the machine may open the registries' names.
NamedLock* OpenRegistryLock(const char* name) { return OpenNamedLock(name); }

bool RegistryLookupsLock() { return true; }

NamedLock* OpenLogLock(const char* name, const char* path) {
  if (name == nullptr || path == nullptr || *path == '\0') return nullptr;
  if (HANDLE mutex = OpenSharedMutex(name)) {
    NamedLock* lock = NewLock(mutex, LockKind::kShared);
    if (lock == nullptr) CloseHandle(mutex);
    return lock;
  }
  if (!FileLocksWork(path)) return nullptr;  // no exclusion at all
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  if (mutex == nullptr) return nullptr;
  NamedLock* lock = NewLock(mutex, LockKind::kFile);
  const std::size_t length = strlen(path);
  char* copy = lock != nullptr ? static_cast<char*>(malloc(length + 1)) : nullptr;
  if (copy == nullptr) {
    delete lock;
    CloseHandle(mutex);
    return nullptr;
  }
  memcpy(copy, path, length + 1);
  lock->path = copy;
  return lock;
}

void WaitNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  // WAIT_ABANDONED also means the lock is ours: its previous owner died.
  const DWORD rc = WaitForSingleObject(lock->mutex, INFINITE);
  if (lock->kind != LockKind::kFile) return;
  if (rc != WAIT_OBJECT_0 && rc != WAIT_ABANDONED) return;
  // The dead owner's waits died with it; the file's range, held by this
  // process's handle, is still ours.
  if (rc == WAIT_ABANDONED) lock->depth = 0;
  if (lock->depth++ != 0) return;
  lock->owner = GetCurrentThreadId();
  if (!lock->fileLocked) LockTheFile(lock);
}

void ReleaseNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  if (lock->kind == LockKind::kFile) {
    if (lock->owner != GetCurrentThreadId() || lock->depth == 0) return;
    if (--lock->depth == 0) {
      lock->owner = 0;
      if (lock->fileLocked) UnlockRange(lock->file);
      lock->fileLocked = false;
    }
  }
  ReleaseMutex(lock->mutex);
}

void CloseNamedLock(NamedLock* lock) {
  if (lock == nullptr || lock == &g_lastResort) return;
  FreeLock(lock);
}

LockKind KindOfLock(const NamedLock* lock) {
  return lock != nullptr ? lock->kind : LockKind::kProcess;
}

// ---- a block of the calling thread ------------------------------------------------
//
// A fiber-local slot: unlike a thread_local of the compiler (emulated in
// this DLL, and allocated at a thread's first use), reading it allocates
// nothing, and the system calls back to free a thread's block when the
// thread ends.

namespace {

void WINAPI FreeScratch(void* block) { free(block); }

const DWORD g_scratchSlot = FlsAlloc(FreeScratch);

}  // namespace

void* ThreadScratch() {
  return g_scratchSlot == FLS_OUT_OF_INDEXES ? nullptr : FlsGetValue(g_scratchSlot);
}

bool SetThreadScratch(void* block) {
  return g_scratchSlot != FLS_OUT_OF_INDEXES && FlsSetValue(g_scratchSlot, block) != FALSE;
}

// ---- calls of the exported functions ----------------------------------------
//
// Windows delivers nothing into a running thread that could call the
// library again (an APC waits for an alertable wait, which the library
// never makes), and has no cancellation: nothing to guard.

bool EnterCall() { return true; }
void LeaveCall() {}
void HoldOffCancellation(int saved[2]) { saved[0] = saved[1] = 0; }
void RestoreCancellation(const int*) {}

// ---- host executable --------------------------------------------------------

std::size_t HostPath(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  DWORD capacity = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  // No module handle: the executable of the process, not this DLL.
  DWORD n = GetModuleFileNameA(nullptr, buffer, capacity);
  // A path that fills the buffer was cut (XP does not even terminate it):
  // never hand out part of a path.
  if (n == 0 || n >= capacity) {
    buffer[0] = '\0';
    return 0;
  }
  buffer[n] = '\0';
  return n;
}

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }
char PathSeparator() { return '\\'; }

// ---- code page --------------------------------------------------------------

namespace {

// Taken once, when the DLL is loaded: the process's ANSI code page, which
// is what every "A" function of the host uses for its texts.  The pages the
// library knows get their lead bytes from the shared table, UTF-8 (65001,
// which a host chooses with the activeCodePage setting of its manifest)
// among them; every other ANSI page is single-byte.
[[maybe_unused]] const int g_loadedCodePage = [] {
  int page = static_cast<int>(GetACP());
  SetCodePage(page);
  return page;
}();

}  // namespace

// ---- text file --------------------------------------------------------------
//
// A text-mode msvcrt stream over a handle of our own opening, so that what
// the handle is can be asked before the stream reads or writes (a pipe or a
// device would block, or swallow the log).  The handle shares the file for
// reading and writing with every other opener, the way a log that several
// processes write must be.  Offsets are bytes on disk (a CR LF counts two),
// which is what the ring of fixed-width slots is laid out in; _fseeki64
// keeps them exact past 2 GiB.  A read and a write on one "r+" stream must
// be separated by a seek, and every operation here seeks first.

struct TextFile {
  FILE* stream;
};

namespace {

// CreateFileA, save that a \\?\ path may be longer than MAX_PATH: the
// ANSI call converts the name into a buffer of MAX_PATH characters and
// refuses a longer one (Wine does; so do Windows versions before 10).
HANDLE CreateFileOfPath(const char* path, DWORD access, DWORD share, DWORD disposition) {
  const UINT page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  const int n = MultiByteToWideChar(page, 0, path, -1, nullptr, 0);
  if (n <= 0) return INVALID_HANDLE_VALUE;
  wchar_t onStack[MAX_PATH + 1];
  wchar_t* wide = n <= MAX_PATH + 1 ? onStack : static_cast<wchar_t*>(malloc(sizeof(wchar_t) * n));
  if (wide == nullptr) return INVALID_HANDLE_VALUE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (MultiByteToWideChar(page, 0, path, -1, wide, n) == n)
    handle = CreateFileW(wide, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (wide != onStack) free(wide);
  return handle;
}

// Whether a handle is of a file on a disk: a pipe, a console, a device such
// as NUL or a serial port is not, and a directory does not even open
// without FILE_FLAG_BACKUP_SEMANTICS.  Neither call waits on the object.
bool DiskFileHandle(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Whether `path` names a device rather than a file: "\\.\pipe\x", "COM1",
// "NUL" or "C:\logs\CON" all become \\.\<device> as a full path.  Told
// before opening, because opening a pipe connects to its server and
// opening a device may wait on it.  A path the ANSI call cannot take (a
// long \\?\ path) is judged after opening by its handle.
bool DeviceNamespace(const char* path) {
  char full[MAX_PATH + 1];
  const DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return false;
  if (!(full[0] == '\\' && full[1] == '\\' && full[2] == '.' && full[3] == '\\')) return false;
  // \\.\C:\logs\app.log is a file on drive C.
  const char letter = static_cast<char>(full[4] | 0x20);
  return !(letter >= 'a' && letter <= 'z' && full[5] == ':');
}

// Opens a disk file for reading and writing, shared with other openers for
// both as _SH_DENYNO would; empties it only once it is known to be one.
HANDLE OpenDiskFile(const char* path, DWORD disposition, bool empty) {
  if (DeviceNamespace(path)) return INVALID_HANDLE_VALUE;
  HANDLE handle = CreateFileOfPath(path, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, disposition);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  if (!DiskFileHandle(handle) || (empty && !SetEndOfFile(handle))) {
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// A text-mode stream over the handle; the handle is the stream's from here.
TextFile* Adopt(HANDLE handle, const char* mode) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_TEXT);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr) {
    _close(fd);
    return nullptr;
  }
  TextFile* file = new (std::nothrow) TextFile{stream};
  if (file == nullptr) fclose(stream);
  return file;
}

}  // namespace

bool IsRegularFile(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  // Judged by the open itself, which refuses every path that is no disk
  // file without waiting on it; here only a directory or a missing path.
  if (DeviceNamespace(path)) return false;
  const DWORD attributes = GetFileAttributesA(path);
  // Missing, or a path the ANSI call cannot take (a long one): the open decides.
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsNotAFile(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  if (DeviceNamespace(path)) return true;
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

TextFile* OpenTextFileForUpdate(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  // Never creates: the log file must exist.  The explicit "t" keeps text
  // mode even in a host that made binary the default (_fmode).
  return Adopt(OpenDiskFile(path, OPEN_EXISTING, false), "r+t");
}

TextFile* ReopenTextFileEmpty(TextFile* file, const char* path) {
  CloseTextFile(file);
  if (path == nullptr || *path == '\0') return nullptr;
  return Adopt(OpenDiskFile(path, OPEN_ALWAYS, true), "wt");
}

std::size_t ReadFirstLine(TextFile* file, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (file == nullptr || size > 0x7fffffff) return 0;
  if (_fseeki64(file->stream, 0, SEEK_SET) != 0) return 0;
  if (fgets(buffer, static_cast<int>(size), file->stream) == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  return strlen(buffer);
}

bool WriteTextAt(TextFile* file, std::uint64_t offset, const char* text,
                 std::size_t length) {
  if (file == nullptr || text == nullptr) return false;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (_fseeki64(file->stream, static_cast<__int64>(offset), SEEK_SET) != 0)
    return false;
  return fwrite(text, 1, length, file->stream) == length;
}

bool FlushTextFile(TextFile* file) {
  return file != nullptr && fflush(file->stream) == 0;
}

void CloseTextFile(TextFile* file) {
  if (file == nullptr) return;
  fclose(file->stream);
  delete file;
}

// ---- clock and standard output ----------------------------------------------

bool LocalTimeNow(std::tm* out) {
  if (out == nullptr) return false;
  // 64-bit time: no end in 2038 although the DLL is 32-bit.
  __time64_t now = _time64(nullptr);
  if (now == static_cast<__time64_t>(-1)) return false;
  return _localtime64_s(out, &now) == 0;
}

void WriteStandardOutput(const char* text, std::size_t length) {
  if (text == nullptr) return;
  // Windows has no SIGPIPE: a pipe whose reader has gone, a closed
  // descriptor or a process with no console only fail the write.  A
  // descriptor with no handle behind it is left alone all the same (newer
  // C runtimes call the invalid-parameter handler on it), and the stream's
  // error mark is put back as it was, so the host's own ferror(stdout)
  // never sees the echo's failure.
  const int fd = _fileno(stdout);
  if (fd < 0) return;
  const intptr_t handle = _get_osfhandle(fd);
  if (handle == -1 || handle == -2) return;
  const bool failedBefore = ferror(stdout) != 0;
  fwrite(text, 1, length, stdout);
  fflush(stdout);
  if (!failedBefore && ferror(stdout) != 0) clearerr(stdout);
}

}  // namespace rimla::platform
