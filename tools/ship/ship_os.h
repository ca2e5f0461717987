// ship_os.h -- every system call the shipper makes: sockets, the state
// file, clocks and the host's name.  ship_os_posix.cpp has them for Linux,
// ship_os_win32.cpp for Windows (Winsock, MoveFileEx).  Nothing else under tools/ship/ includes a system header.
#ifndef RIMLA_TOOL_SHIP_OS_H
#define RIMLA_TOOL_SHIP_OS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace rimla_tool::ship::os {

// Blocks (or unblocks) SIGINT and SIGTERM in the calling thread; a thread
// started meanwhile inherits the mask.
void SetStopSignalsBlocked(bool blocked);

// Milliseconds of a clock that never goes back.
std::int64_t NowMs();
// Microseconds of CPU this thread has used.
std::int64_t ThreadCpuUs();
// The local time now as RFC 5424 wants it: 2026-12-21T10:39:05+01:00.
std::string LocalTimeIso();
// Seconds since 1970, for the year of a record's stamp.
std::int64_t UnixSeconds();
std::string HostName();

// A socket; wide enough for a Windows SOCKET.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// A TCP connection to HOST:PORT, tried on every address for at most
// `timeoutMs` in all; the socket is left non-blocking.  kNoSocket with `why`.
Socket ConnectStream(const std::string& host, const std::string& port, int timeoutMs,
                     std::string* why);
// A connected, non-blocking UDP socket, or one to the local datagram socket
// at `path` (host and port empty).
Socket OpenDatagram(const std::string& host, const std::string& port, const std::string& path,
                    std::string* why);
void CloseSocket(Socket socket);

// Sends what the socket takes now: the bytes sent, 0 when it takes nothing
// (its buffer is full), -1 with `why` when the connection failed.
long SendSome(Socket socket, const char* data, std::size_t size, std::string* why);
// One datagram: 1 sent, 0 not taken now (dropped by the caller), -1 failed.
int SendDatagram(Socket socket, const char* data, std::size_t size, std::string* why);
// Reads what has arrived: the bytes read, 0 when nothing is there, kEnded
// with `why` when the peer closed its side in order, -1 with `why` when the
// connection failed.
constexpr long kEnded = -2;
long ReceiveSome(Socket socket, char* data, std::size_t size, std::string* why);
// Ends this side's sending (a FIN after what was sent); reading goes on.
bool ShutdownSending(Socket socket, std::string* why);

// Waits at most `timeoutMs` (0: only looks) until the socket can be read
// (kReadable), written (kWritable) or failed (kFailed); a signal ends the
// wait early.  The bits that hold.
constexpr int kReadable = 1, kWritable = 2, kFailed = 4;
int WaitSocket(Socket socket, bool forWrite, int timeoutMs);
// Bytes the peer's TCP has not acknowledged yet; -1 when the system cannot
// tell.
long Unacknowledged(Socket socket);

// What lies at a path, not following a final symlink.
enum class PathKind { kMissing, kRegular, kSymlink, kFifo, kDirectory, kOther, kError };
PathKind KindOf(const std::string& path, std::string* why);

// Whether users other than the owner of the file at `path` have any
// permission on it (a private key should give them none); false where the
// system has no such bits, or when the file cannot be looked at.
bool OthersMayUse(const std::string& path);

// Reads a small regular file without following a symlink and without
// blocking on a FIFO; at most `most` bytes.
bool ReadSmallFile(const std::string& path, std::size_t most, std::string* text, std::string* why);

// Replaces `path` with `data` so that a crash leaves the old file or the new
// one: a temporary file of an unpredictable name beside it, created so that
// nothing planted there can redirect it, written, flushed to disk when
// `sync`, renamed over `path` (and the folder flushed when `sync`).
bool ReplaceFile(const std::string& path, const std::string& data, bool sync, std::string* why);

// Whether a file can be made in the folder of `path` (tried, not guessed:
// root passes every permission check but not a read-only mount).
bool FolderTakesFiles(const std::string& path, std::string* why);

// Whether `path` is absolute as this system spells it.
bool IsAbsolute(const std::string& path);
// The characters that end a folder's name in a path.
extern const char kPathSeparators[];

// Whether the system has local datagram sockets (unix:PATH).
extern const bool kLocalDatagrams;
// What --help adds about this system's targets.
extern const char kHelpNote[];

// Makes a request for a line of figures (SIGUSR1) call `onRequest`, which
// must only set a flag; nothing where the system has no such signal.
void CatchStatsRequest(void (*onRequest)(int));

// An absolute spelling of `path` for naming the log in a state file; the
// path itself when it cannot be had.
std::string AbsolutePath(const std::string& path);

}  // namespace rimla_tool::ship::os

#endif  // RIMLA_TOOL_SHIP_OS_H
