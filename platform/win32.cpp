// win32.cpp -- the Windows backend of the platform contract.
//
// Everything here is a thin layer over the kernel and the C runtime
// (msvcrt), because the contract was drawn after them:
//   - a named mutex is already what a named lock must be: shared by name
//     across processes of the session, re-entrant for its owning thread,
//     and handed to the next waiter as "abandoned" when its owner dies;
//   - msvcrt's text-mode streams already turn "\n" into CR LF on the way to
//     the disk and back.
// The library builds as a self-contained 32-bit DLL importing only KERNEL32
// and msvcrt (the C++ runtime is linked in), so nothing here calls into any
// other system DLL.
#include <windows.h>

#include <share.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "platform/platform.h"

namespace rimla::platform {

// ---- named locks ------------------------------------------------------------
//
// The handle is the lock: one CreateMutexA per open, no table.  Opening an
// existing name costs a kernel call, but the callers that take a lock often
// (the CSV registry) keep their handle open.

NamedLock* OpenNamedLock(const char* name) {
  if (name == nullptr) return nullptr;
  // An unprefixed name lives in the session's namespace, like the lock names
  // of other copies of the library that the host's other processes load.
  HANDLE handle = CreateMutexA(nullptr, FALSE, name);
  return reinterpret_cast<NamedLock*>(handle);
}

void WaitNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  // WAIT_ABANDONED also means the lock is ours: its previous owner died.
  WaitForSingleObject(reinterpret_cast<HANDLE>(lock), INFINITE);
}

void ReleaseNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  ReleaseMutex(reinterpret_cast<HANDLE>(lock));
}

void CloseNamedLock(NamedLock* lock) {
  if (lock == nullptr) return;
  CloseHandle(reinterpret_cast<HANDLE>(lock));
}

NamedLock* OpenLogLock(const char* name, const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  return OpenNamedLock(name);
}

LockKind KindOfLock(const NamedLock* /*lock*/) { return LockKind::kShared; }

// ---- calls of the exported functions ----------------------------------------
//
// Windows delivers nothing into a running thread that could call the
// library again (an APC waits for an alertable wait, which the library
// never makes), and has no cancellation: nothing to guard.

bool EnterCall() { return true; }
void LeaveCall() {}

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
// A text-mode msvcrt stream.  _fsopen with _SH_DENYNO shares the file for
// reading and writing with every other opener, the way a log that several
// processes write must be.  Offsets are bytes on disk (a CR LF counts two),
// which is what the ring of fixed-width slots is laid out in; _fseeki64
// keeps them exact past 2 GiB.  A read and a write on one "r+" stream must
// be separated by a seek, and every operation here seeks first.

struct TextFile {
  FILE* stream;
};

namespace {

TextFile* Adopt(FILE* stream) {
  if (stream == nullptr) return nullptr;
  TextFile* file = new (std::nothrow) TextFile{stream};
  if (file == nullptr) fclose(stream);
  return file;
}

}  // namespace

TextFile* OpenTextFileForUpdate(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  // "r+" never creates: the log file must exist.  The explicit "t" keeps
  // text mode even in a host that made binary the default (_fmode).
  return Adopt(_fsopen(path, "r+t", _SH_DENYNO));
}

TextFile* ReopenTextFileEmpty(TextFile* file, const char* path) {
  CloseTextFile(file);
  if (path == nullptr || *path == '\0') return nullptr;
  return Adopt(_fsopen(path, "wt", _SH_DENYNO));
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
  fwrite(text, 1, length, stdout);
  fflush(stdout);
}

}  // namespace rimla::platform
