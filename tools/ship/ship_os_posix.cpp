// ship_os_posix.cpp -- the shipper's system calls on Linux.
#include "ship_os.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace rimla_tool::ship::os {

// Wraps the Linux calls for signals, clocks, sockets and small files, turning errno into a return
// value and a text in `why`. ConnectStream and OpenDatagram hand out non-blocking sockets that the
// caller gives back to CloseSocket. Sending and receiving return 0 instead of waiting, so a caller
// waits in WaitSocket and tries again. ReplaceFile and FolderTakesFiles both go through
// CreateTemporary, so the trial of a folder takes the same path as the real write.
void SetStopSignalsBlocked(bool blocked) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &stops, nullptr);
}

// Setting the wall clock does not move this one, so differences hold for deadlines such as the one
// in ConnectStream; the value itself is no date.
std::int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t ThreadCpuUs() {
  struct timespec used;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<std::int64_t>(used.tv_sec) * 1000000 + used.tv_nsec / 1000;
}

std::string LocalTimeIso() {
  char iso[64];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The sign is taken off before dividing, so both parts come out positive: -12600 seconds gives
  // 210 minutes and prints as -03:30.
  const long offset = local.tm_gmtoff, minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return iso;
}

std::int64_t UnixSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string HostName() {
  char host[256] = {0};
  // The last byte is held back and stays zero, so a name cut short still ends; a failure gives an
  // empty name.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

namespace {

// Reads errno, so it must run before any cleanup call that could change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }


// The addresses of HOST:PORT for one socket type; null with `why` when the
// name does not resolve.
addrinfo* Resolve(const std::string& host, const std::string& port, int type, std::string* why) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike; the caller walks the list and must free it with freeaddrinfo.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // getaddrinfo returns its own codes, which strerror would misread.
  if (status != 0) {
    *why = "cannot resolve " + host + ": " + gai_strerror(status);
    return nullptr;
  }
  return found;
}

}  // namespace

Socket ConnectStream(const std::string& host, const std::string& port, int timeoutMs,
                     std::string* why) {
  addrinfo* found = Resolve(host, port, SOCK_STREAM, why);
  if (found == nullptr) return kNoSocket;
  // One deadline serves all addresses, counted from after the name lookup: of 5000 ms, a first
  // address that takes 3000 leaves 2000 for the next.
  const std::int64_t deadline = NowMs() + timeoutMs;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int done = connect(fd, a->ai_addr, a->ai_addrlen);
    if (done != 0 && errno == EINPROGRESS) {
      // Stays in place when poll runs out of time or none was left, so that case is reported as a
      // timeout.
      int error = ETIMEDOUT;
      for (;;) {
        const long left = static_cast<long>(deadline - NowMs());
        pollfd p{fd, POLLOUT, 0};
        const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        // A signal ends the attempt on this address; the outer loop still goes on to the next one.
        if (ready < 0 && errno == EINTR) {
          error = EINTR;
          break;
        }
        if (ready == 1) {
          // A socket also turns writable when the connect failed; only SO_ERROR tells the two
          // apart, with 0 for connected.
          socklen_t size = sizeof error;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        }
        break;
      }
      done = error == 0 ? 0 : -1;
      // Puts the delayed result where an immediate failure of connect leaves its own, so the
      // message below serves both.
      errno = error;
    }
    // Resetting `fd` keeps the loop going. `why` holds the latest failure, and may still hold one
    // when a later address succeeds.
    if (done != 0) {
      *why = "cannot connect to " + host + ":" + port + ": " +
             (errno == EINTR ? std::string("interrupted") : std::strerror(errno));
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

Socket OpenDatagram(const std::string& host, const std::string& port, const std::string& path,
                    std::string* why) {
  if (!path.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108 bytes, a path of 107 characters passes
    // and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path) {
      *why = path + ": socket path too long";
      return kNoSocket;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    *why = Errno(path);
    // Closed after the message is built, as close may change errno.
    if (fd >= 0) close(fd);
    return kNoSocket;
  }
  addrinfo* found = Resolve(host, port, SOCK_DGRAM, why);
  if (found == nullptr) return kNoSocket;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    // For UDP, connect sends nothing; it only fixes the peer for later sends, so success does not
    // show that anyone listens.
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      *why = Errno("cannot reach " + host + ":" + port);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

void CloseSocket(Socket socket) {
  // Accepts kNoSocket, so the result of a failed open can be passed in as it is.
  if (socket != kNoSocket) close(static_cast<int>(socket));
}

long SendSome(Socket socket, const char* data, std::size_t size, std::string* why) {
  for (;;) {
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which would
    // by default end the process. Fewer bytes than `size` may go out; the caller must send the
    // rest.
    ssize_t n = send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *why = Errno("send failed");
    return -1;
  }
}

int SendDatagram(Socket socket, const char* data, std::size_t size, std::string* why) {
  for (;;) {
    // A datagram goes out whole or not at all, so no byte count is needed.
    if (send(static_cast<int>(socket), data, size, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return 1;
    if (errno == EINTR) continue;
    // A full queue, or a datagram the receiver's buffer cannot take now.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
    *why = Errno("send failed");
    return -1;
  }
}

long ReceiveSome(Socket socket, char* data, std::size_t size, std::string* why) {
  for (;;) {
    ssize_t n = recv(static_cast<int>(socket), data, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<long>(n);
    // A stream's recv gives 0 at the end of the data, but also for a zero `size`, so callers must
    // pass room for at least one byte.
    if (n == 0) {
      *why = "the receiver closed the connection";
      return kEnded;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *why = Errno("connection lost");
    return -1;
  }
}

bool ShutdownSending(Socket socket, std::string* why) {
  if (shutdown(static_cast<int>(socket), SHUT_WR) == 0) return true;
  *why = Errno("cannot end the connection");
  return false;
}

int WaitSocket(Socket socket, bool forWrite, int timeoutMs) {
  // POLLOUT is asked for only when there is something to send; a socket with buffer space is
  // writable at once and would end every wait early.
  pollfd p{static_cast<int>(socket), static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0};
  // poll takes a negative timeout as forever, so it is turned into a mere look. A timeout and an
  // interrupted wait both give 0.
  if (poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0) return 0;
  int bits = 0;
  if (p.revents & POLLIN) bits |= kReadable;
  if (p.revents & POLLOUT) bits |= kWritable;
  // Also marked readable, so that a caller goes on to ReceiveSome and gets the remaining data, the
  // end or the error text.
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) bits |= kFailed | kReadable;
  return bits;
}

long Unacknowledged(Socket socket) {
  int queued = 0;
  // Counts bytes in the send queue, both unsent and sent but not acknowledged. 0 means the peer's
  // TCP has them, not that its program has read them.
  if (ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

bool OthersMayUse(const std::string& path) {
  struct stat st;
  // stat follows a symlink, so the target's bits count: 0640 gives true, 0600 false.
  return stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

PathKind KindOf(const std::string& path, std::string* why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means missing; a folder that may not be searched, for one, gives kError with
    // `why`.
    if (errno == ENOENT) return PathKind::kMissing;
    *why = Errno(path);
    return PathKind::kError;
  }
  if (S_ISREG(st.st_mode)) return PathKind::kRegular;
  if (S_ISLNK(st.st_mode)) return PathKind::kSymlink;
  if (S_ISFIFO(st.st_mode)) return PathKind::kFifo;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

bool ReadSmallFile(const std::string& path, std::size_t most, std::string* text, std::string* why) {
  // O_NOFOLLOW fails with ELOOP on a final symlink. O_NONBLOCK lets the open of a FIFO return
  // without a writer, so that the check below can refuse it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? path + ": is a symbolic link" : Errno(path);
    return false;
  }
  struct stat st;
  // Looks at the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = path + ": not a regular file";
    close(fd);
    return false;
  }
  // A longer file is cut at `most` bytes and still returns true.
  text->assign(most, '\0');
  std::size_t got = 0;
  while (got < most) {
    ssize_t n = read(fd, text->data() + got, most - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = Errno(path);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text->resize(got);
  close(fd);
  return true;
}

namespace {

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name nobody can guess ahead, beside `path`.
std::string TemporaryName(const std::string& path) {
  // Seeded once, on the first call; each later call draws the next number, so a retry in
  // CreateTemporary gets a new name. The name stays in the folder of `path` because rename cannot
  // cross file systems.
  static std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(NowMs()) ^
                                (static_cast<std::uint64_t>(getpid()) << 32)};
  char tail[40];
  std::snprintf(tail, sizeof tail, ".tmp.%016llx", static_cast<unsigned long long>(random()));
  return path + tail;
}

// O_EXCL and O_NOFOLLOW: a symlink or any file planted at the name makes
// the open fail instead of redirecting the write.
int CreateTemporary(const std::string& path, std::string* name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    *name = TemporaryName(path);
    int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a name already taken is worth another try; other errors go back at once with errno
    // intact for the caller's message.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& data, bool sync, std::string* why) {
  std::string temporary;
  int fd = CreateTemporary(path, &temporary);
  if (fd < 0) {
    *why = Errno(FolderOf(path));
    return false;
  }
  // A short write counts as a failure. The data is flushed before the rename, or a crash could
  // leave the new name on a file whose contents never reached the disk.
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            (!sync || fdatasync(fd) == 0);
  int saved = errno;
  // close stands first so that it runs even when the write failed.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    // close may have changed errno, so the saved value is put back for the message; only then is
    // the temporary file removed.
    errno = saved;
    *why = Errno(path);
    unlink(temporary.c_str());
    return false;
  }
  // The rename is a change to the folder, which needs its own flush to outlast a power cut. The
  // new file is in place by now, so the result no longer depends on this step.
  if (sync) {
    int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  return true;
}

bool FolderTakesFiles(const std::string& path, std::string* why) {
  const std::string folder = FolderOf(path);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    *why = errno == ENOENT ? "its folder " + folder + " does not exist" : Errno(folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = folder + " is not a folder";
    return false;
  }
  std::string temporary;
  // Uses `path` itself as the stem, so the trial file lands in the folder where ReplaceFile would
  // put its own.
  int fd = CreateTemporary(path, &temporary);
  if (fd < 0) {
    *why = "no file can be made in its folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(temporary.c_str());
  return true;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

const char kPathSeparators[] = "/";

const bool kLocalDatagrams = true;

const char kHelpNote[] = "";

// When this signal interrupts a call, SendSome and ReceiveSome simply repeat it, while WaitSocket
// returns 0 and lets its caller look at the flag.
void CatchStatsRequest(void (*onRequest)(int)) {
  struct sigaction action {};
  action.sa_handler = onRequest;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in poll() ends, and the line comes at once.
  sigaction(SIGUSR1, &action, nullptr);
}

std::string AbsolutePath(const std::string& path) {
  if (IsAbsolute(path)) return path;
  // With a null buffer getcwd allocates the result itself, hence the free after copying.
  char* here = getcwd(nullptr, 0);
  if (here == nullptr) return path;
  std::string out = here;
  std::free(here);
  std::string rest = path;
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  // In "/var", "./log" becomes "/var/log"; in "/" no second slash is added. A ".." stays as
  // written, and the file need not exist.
  return out + (out.size() > 1 ? "/" : "") + rest;
}

}  // namespace rimla_tool::ship::os
