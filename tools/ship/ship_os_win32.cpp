// ship_os_win32.cpp -- the shipper's system calls on Windows: Winsock 2
// (non-blocking sockets, looked at with select and waited on through an
// event), the Win32 file calls for
// the state file.  There is no local datagram socket to write to.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// windows.h names ReplaceFileA so; the shipper's own call is meant here.
#undef ReplaceFile

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "ship_os.h"

namespace rimla_tool::ship::os {

namespace {

// Winsock wants one WSAStartup before any socket call; it is never undone,
// the process's end does that.
bool SocketsReady(std::string* why) {
  static const int status = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) {
    *why = "Winsock cannot start (error " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

std::string TextOf(DWORD code) {
  char text[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
    text[--n] = '\0';
  if (n == 0) return "error " + std::to_string(code);
  return text;
}

std::string SocketError(const std::string& what, int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return what + ": connection refused";
    case WSAECONNRESET:
      return what + ": connection reset by peer";
    case WSAETIMEDOUT:
      return what + ": connection timed out";
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return what + ": no route to host";
    default:
      return what + ": " + TextOf(static_cast<DWORD>(code));
  }
}

std::string LastError(const std::string& what) { return what + ": " + TextOf(GetLastError()); }

SOCKET AsSocket(Socket s) { return static_cast<SOCKET>(s); }

bool MakeNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// What select() says of one socket now, without waiting; -1 on a failure
// of select itself.
int LookAt(SOCKET s, bool read, bool write, bool* readable, bool* writable, bool* failed) {
  fd_set r, w, e;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_ZERO(&e);
  if (read) FD_SET(s, &r);
  if (write) FD_SET(s, &w);
  FD_SET(s, &e);
  timeval now{0, 0};
  const int n = select(0, read ? &r : nullptr, write ? &w : nullptr, &e, &now);
  if (n <= 0) return n;
  *readable = read && FD_ISSET(s, &r);
  *writable = write && FD_ISSET(s, &w);
  *failed = FD_ISSET(s, &e);
  return n;
}

// The event a thread's socket waits are signalled through, made at the
// thread's first wait and closed at its end, and the socket and events it
// was last tied to (WSAEventSelect), so that a wait on the same socket for
// the same events ties nothing anew.
class WaitEvent {
 public:
  WaitEvent() : event_(WSACreateEvent()) {}
  ~WaitEvent() {
    if (event_ != WSA_INVALID_EVENT) WSACloseEvent(event_);
  }
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;

  // Ties the event to `s` for `events`; false when it cannot.
  bool TieTo(SOCKET s, long events) {
    if (event_ == WSA_INVALID_EVENT) return false;
    if (s == tied_ && events == events_) return true;
    if (WSAEventSelect(s, event_, events) != 0) {
      tied_ = INVALID_SOCKET;
      return false;
    }
    tied_ = s;
    events_ = events;
    return true;
  }
  // A socket closed: its handle may come back for another one.
  void Forget(SOCKET s) {
    if (s == tied_) tied_ = INVALID_SOCKET;
  }
  WSAEVENT get() const { return event_; }

 private:
  WSAEVENT event_;
  SOCKET tied_ = INVALID_SOCKET;
  long events_ = 0;
};

thread_local WaitEvent t_waiter;

// Waits at most `timeoutMs` until the socket is readable, writable (when
// asked) or failed: 1 when it is, 0 when the time ran out, -1 on a failure
// of the wait itself.  Only a look with select() is made, never a timed
// select: the time is kept by an event that the socket's network events
// set (WSAEventSelect).  Wine's server (8.0) aborts, taking every program
// of its session with it, when a timed select's timer runs out after the
// socket answered but before the caller collected the answer, which a
// busy machine makes likely.  An event, once recorded and taken, is
// recorded again only after the call that re-enables it (a recv, a send
// that would block), which the callers make before they wait; so each wait
// takes what was recorded before it, then looks, then waits for what comes
// after the look.  Wine re-enables the write event only after a send that
// could not take everything, so a wait to write looks again every 10 ms.
// The socket stays tied to the event after the wait (it stays
// non-blocking either way).
int WaitReady(SOCKET s, bool read, bool write, int timeoutMs, bool* readable, bool* writable, bool* failed) {
  if (timeoutMs <= 0) return LookAt(s, read, write, readable, writable, failed);
  const long wanted = FD_CLOSE | FD_CONNECT | (read ? FD_READ : 0) | (write ? FD_WRITE : 0);
  const std::int64_t deadline = NowMs() + timeoutMs;
  int n = 0;
  if (!t_waiter.TieTo(s, wanted)) {
    // No event to wait on: short sleeps between looks instead.
    while ((n = LookAt(s, read, write, readable, writable, failed)) == 0 && NowMs() < deadline) Sleep(1);
    return n;
  }
  const WSAEVENT event = t_waiter.get();
  for (;;) {
    WSANETWORKEVENTS taken;
    WSAEnumNetworkEvents(s, event, &taken);  // also resets the event
    n = LookAt(s, read, write, readable, writable, failed);
    const std::int64_t left = deadline - NowMs();
    if (n != 0 || left <= 0) return n;
    const DWORD slice = static_cast<DWORD>(write && left > 10 ? 10 : left);
    if (WaitForSingleObject(event, slice) == WAIT_FAILED) return -1;
  }
}

// The addresses of HOST:PORT for one socket type and protocol; null with
// `why` when the name does not resolve.
addrinfo* Resolve(const std::string& host, const std::string& port, int type, int protocol,
                  std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_protocol = protocol;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    *why = "cannot resolve " + host + ": " + TextOf(static_cast<DWORD>(status));
    return nullptr;
  }
  return found;
}

}  // namespace

// A console's stop events come on a thread of their own, not to a thread
// that could block them: nothing to do.
void SetStopSignalsBlocked(bool) {}

std::int64_t NowMs() { return static_cast<std::int64_t>(GetTickCount64()); }

std::int64_t ThreadCpuUs() {
  FILETIME created, ended, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10;  // 100 ns ticks
}

std::string LocalTimeIso() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  TIME_ZONE_INFORMATION zone;
  const DWORD which = GetTimeZoneInformation(&zone);
  // UTC = local + bias: the offset east of UTC is minus the bias.
  long bias = zone.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  else if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  const long offset = -bias, minutes = offset < 0 ? -offset : offset;
  char iso[64];
  std::snprintf(iso, sizeof iso, "%04u-%02u-%02uT%02u:%02u:%02u%c%02ld:%02ld", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond, offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return iso;
}

std::int64_t UnixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string HostName() {
  char host[256] = {0};
  DWORD size = sizeof host - 1;
  if (!GetComputerNameExA(ComputerNameDnsHostname, host, &size)) {
    size = sizeof host - 1;
    if (!GetComputerNameA(host, &size)) host[0] = '\0';
  }
  return host;
}

Socket ConnectStream(const std::string& host, const std::string& port, int timeoutMs, std::string* why) {
  if (!SocketsReady(why)) return kNoSocket;
  addrinfo* found = Resolve(host, port, SOCK_STREAM, IPPROTO_TCP, why);
  if (found == nullptr) return kNoSocket;
  const std::int64_t deadline = NowMs() + timeoutMs;
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    s = WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      *why = SocketError("cannot connect to " + host + ":" + port, WSAGetLastError());
      continue;
    }
    int error = 0;
    if (!MakeNonBlocking(s)) {
      error = WSAGetLastError();
    } else if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        error = WSAETIMEDOUT;
        // Waited in slices, so that a stop asked meanwhile is seen soon.
        for (;;) {
          const long left = static_cast<long>(deadline - NowMs());
          if (left <= 0) break;
          bool readable = false, writable = false, failed = false;
          const int n = WaitReady(s, false, true, left < 100 ? static_cast<int>(left) : 100, &readable,
                                  &writable, &failed);
          if (n < 0) {
            error = WSAGetLastError();
            break;
          }
          if (n == 0) continue;
          int code = 0, size = sizeof code;
          if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) != 0)
            code = WSAGetLastError();
          error = failed && code == 0 ? WSAECONNREFUSED : code;
          break;
        }
      }
    }
    if (error != 0) {
      *why = SocketError("cannot connect to " + host + ":" + port, error);
      t_waiter.Forget(s);
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  freeaddrinfo(found);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Records are small and the framing writes them in one go: no waiting
  // for a full segment.
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return static_cast<Socket>(s);
}

Socket OpenDatagram(const std::string& host, const std::string& port, const std::string& path,
                    std::string* why) {
  if (!path.empty()) {
    *why = "unix:" + path + ": rimla.exe has no local datagram socket to send to; use udp://HOST:PORT";
    return kNoSocket;
  }
  if (!SocketsReady(why)) return kNoSocket;
  addrinfo* found = Resolve(host, port, SOCK_DGRAM, IPPROTO_UDP, why);
  if (found == nullptr) return kNoSocket;
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    if (!MakeNonBlocking(s) || connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      *why = SocketError("cannot reach " + host + ":" + port, WSAGetLastError());
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  freeaddrinfo(found);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

void CloseSocket(Socket socket) {
  if (socket == kNoSocket) return;
  t_waiter.Forget(AsSocket(socket));
  closesocket(AsSocket(socket));
}

long SendSome(Socket socket, const char* data, std::size_t size, std::string* why) {
  const int most = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  const int n = send(AsSocket(socket), data, most, 0);
  if (n >= 0) return n;
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return 0;
  *why = SocketError("send failed", error);
  return -1;
}

int SendDatagram(Socket socket, const char* data, std::size_t size, std::string* why) {
  if (send(AsSocket(socket), data, static_cast<int>(size), 0) >= 0) return 1;
  const int error = WSAGetLastError();
  // A full queue; or the last datagram met a closed port (an ICMP answer
  // that Windows reports on the next call): best effort goes on.
  if (error == WSAEWOULDBLOCK || error == WSAENOBUFS || error == WSAEINTR || error == WSAECONNRESET) return 0;
  *why = SocketError("send failed", error);
  return -1;
}

long ReceiveSome(Socket socket, char* data, std::size_t size, std::string* why) {
  const int most = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  const int n = recv(AsSocket(socket), data, most, 0);
  if (n > 0) return n;
  if (n == 0) {
    *why = "the receiver closed the connection";
    return kEnded;
  }
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return 0;
  *why = SocketError("connection lost", error);
  return -1;
}

bool ShutdownSending(Socket socket, std::string* why) {
  if (shutdown(AsSocket(socket), SD_SEND) == 0) return true;
  *why = SocketError("cannot end the connection", WSAGetLastError());
  return false;
}

int WaitSocket(Socket socket, bool forWrite, int timeoutMs) {
  bool readable = false, writable = false, failed = false;
  if (WaitReady(AsSocket(socket), true, forWrite, timeoutMs, &readable, &writable, &failed) <= 0)
    return 0;
  int bits = 0;
  if (readable) bits |= kReadable;
  if (writable) bits |= kWritable;
  if (failed) bits |= kFailed | kReadable;
  return bits;
}

// Windows has no call for a socket's unacknowledged bytes that Wine and
// older systems know: the octet transport then has the receiver prove what
// it read by answering the end of each batch's connection.
long Unacknowledged(Socket) { return -1; }

// Who may read a file is its access list's business, which the key
// options do not look at here.
bool OthersMayUse(const std::string&) { return false; }

PathKind KindOf(const std::string& path, std::string* why) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return PathKind::kMissing;
    *why = path + ": " + TextOf(error);
    return PathKind::kError;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kSymlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kRegular;
}

bool ReadSmallFile(const std::string& path, std::size_t most, std::string* text, std::string* why) {
  // The reparse point itself is opened, not what it points at: a link
  // planted in place of the state file is refused, not followed.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *why = LastError(path);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    *why = path + ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ": is a symbolic link"
                                                                          : ": not a regular file");
    CloseHandle(file);
    return false;
  }
  text->assign(most, '\0');
  std::size_t got = 0;
  while (got < most) {
    DWORD n = 0;
    const DWORD ask = most - got > (1u << 20) ? (1u << 20) : static_cast<DWORD>(most - got);
    if (!ReadFile(file, text->data() + got, ask, &n, nullptr)) {
      *why = LastError(path);
      CloseHandle(file);
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  text->resize(got);
  CloseHandle(file);
  return true;
}

namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

// A name nobody can guess ahead, beside `path`.
std::string TemporaryName(const std::string& path) {
  static std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(NowMs()) ^
                                (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                                static_cast<std::uint64_t>(GetCurrentThreadId())};
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  char tail[40];
  std::snprintf(tail, sizeof tail, ".tmp.%016llx",
                static_cast<unsigned long long>(random() ^ static_cast<std::uint64_t>(counter.QuadPart)));
  return path + tail;
}

// CREATE_NEW: whatever was planted at the name (a file, a link) makes the
// creation fail instead of redirecting the write.
HANDLE CreateTemporary(const std::string& path, std::string* name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *name = TemporaryName(path);
    HANDLE file = CreateFileA(name->c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& data, bool sync, std::string* why) {
  std::string temporary;
  HANDLE file = CreateTemporary(path, &temporary);
  if (file == INVALID_HANDLE_VALUE) {
    *why = LastError(FolderOf(path));
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size() && (!sync || FlushFileBuffers(file));
  DWORD saved = GetLastError();
  ok = CloseHandle(file) && ok;
  if (ok && !MoveFileExA(temporary.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0))) {
    ok = false;
    saved = GetLastError();
  }
  if (!ok) {
    *why = path + ": " + TextOf(saved);
    DeleteFileA(temporary.c_str());
    return false;
  }
  return true;
}

bool FolderTakesFiles(const std::string& path, std::string* why) {
  const std::string folder = FolderOf(path);
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    *why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? "its folder " + folder + " does not exist"
               : folder + ": " + TextOf(error);
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *why = folder + " is not a folder";
    return false;
  }
  std::string temporary;
  HANDLE file = CreateTemporary(path, &temporary);
  if (file == INVALID_HANDLE_VALUE) {
    *why = "no file can be made in its folder " + folder + ": " + TextOf(GetLastError());
    return false;
  }
  CloseHandle(file);
  DeleteFileA(temporary.c_str());
  return true;
}

bool IsAbsolute(const std::string& path) {
  return (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
         (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/'));
}

std::string AbsolutePath(const std::string& path) {
  char full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return path;
  return full;
}

const char kPathSeparators[] = "/\\";

const bool kLocalDatagrams = false;

const char kHelpNote[] =
    "rimla.exe: no unix: target (Windows has no /dev/log).  tcp:// counts a\n"
    "batch delivered once the receiver, having read it to the end, closed its\n"
    "side of that batch's connection (rsyslog's imtcp does): one connection a\n"
    "batch.  relp:// works as on Linux (its client is the tool's own).  TLS\n"
    "is Schannel's; --tls-key takes an unencrypted RSA key (PKCS #8 or #1),\n"
    "kept in this process only.  No SIGUSR1: --stats-every gives the line of\n"
    "figures.\n";

void CatchStatsRequest(void (*)(int)) {}

}  // namespace rimla_tool::ship::os
