// os_win32.cpp -- the tool's system calls on Windows: kernel calls where
// POSIX has a system call, the C runtime (msvcrt) only for its streams.
#include "os.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace rimla_tool::os {

namespace {

// The commands say what failed through strerror(errno), as on Linux; these
// are the kernel's errors a file command meets, in the C runtime's terms.
void SetErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: errno = EEXIST; break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: errno = EACCES; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: errno = EINVAL; break;
    default: errno = EIO; break;
  }
}

UINT g_savedOutputPage = 0;

void RestoreConsolePage() {
  if (g_savedOutputPage != 0) SetConsoleOutputCP(g_savedOutputPage);
}

void (*volatile g_onStop)(int) = nullptr;

// Runs on a thread of its own that the system starts for the event.  For
// Ctrl+C and Ctrl+Break returning TRUE is enough: the process goes on and
// the command sees the flag.  For the console closing (or the session
// ending) the system ends the process as soon as the handler returns, so
// the handler does not return: the command finishes (ship waits up to
// 1.5 s for the answers due and keeps the state) and its exit ends this
// thread too, or the system's own limit for the event (5 s for a console
// that closes) ends the process first.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  void (*onStop)(int) = g_onStop;
  if (onStop == nullptr) return FALSE;
  onStop(SIGINT);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
    Sleep(30000);
  return TRUE;
}

}  // namespace

void PrepareStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  // Records are bytes in the ANSI code page; a console shows bytes in its
  // output code page, which is the OEM page (437, 850...) unless set.  The
  // console belongs to the whole session, so its page is put back at exit.
  DWORD mode;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    const UINT ansi = GetACP();
    const UINT current = GetConsoleOutputCP();
    if (current != 0 && current != ansi && SetConsoleOutputCP(ansi)) {
      g_savedOutputPage = current;
      std::atexit(RestoreConsolePage);
    }
  }
}

void CatchStop(void (*onStop)(int)) {
  g_onStop = onStop;
  // A process started in a new process group has Ctrl+C switched off.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void SleepMs(long ms) { Sleep(static_cast<DWORD>(ms)); }

bool CreateEmptyFile(const std::string& path, bool replace) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            replace ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return false;
  }
  CloseHandle(file);
  return true;
}

// Others may have the log open (a writer, a follower): every sharing mode is
// granted, as the library grants it.
bool WriteAtStart(const std::string& path, const std::string& data, bool truncate) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size();
  if (ok && truncate) ok = SetEndOfFile(file) != 0;
  if (!ok) SetErrnoFromLastError();
  CloseHandle(file);
  return ok;
}

std::uint64_t FileSize(std::FILE* file) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  LARGE_INTEGER size;
  if (handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(handle, &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool ReadLine(std::FILE* in, std::string* line) {
  // Byte by byte, as getline reads: a zero byte stays in the line.
  line->clear();
  int c;
  while ((c = std::getc(in)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  return !line->empty();
}

PathFacts FactsOfPath(const std::string& path, bool identity) {
  PathFacts facts;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = GetLastError();
    SetErrnoFromLastError();
    facts.error = errno;
    facts.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathFacts::kMissing
                                                                                 : PathFacts::kError;
    return facts;
  }
  facts.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathFacts::kDirectory
                                                                       : PathFacts::kRegular;
  facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // The volume and the file index tell a log removed and made anew (NTFS's
  // index carries a sequence number that a reused record changes).  A
  // handle that asks for no access and shares everything gets in nobody's
  // way.  No birth time: Windows gives a file made again under the name of
  // one just removed the old one's creation time (file tunnelling).
  if (!identity) return facts;
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info)) {
      facts.device = info.dwVolumeSerialNumber;
      facts.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    CloseHandle(file);
  }
  return facts;
}

bool OutputGone() { return false; }

}  // namespace rimla_tool::os
