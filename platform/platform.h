// platform.h -- the one contract between the library and the operating system.
//
// Everything that differs between Linux and Windows lives behind these
// declarations; posix.cpp and win32.cpp each implement all of it, and CMake
// picks one.  mbcs.cpp holds the code-page logic that needs no OS call.
// Nothing here throws; every failure is a null or a negative result.
#ifndef RIMLA_PLATFORM_H
#define RIMLA_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace rimla::platform {

// ---- named locks ---------------------------------------------------------
//
// A lock named by a text.  Re-entrant for the owning thread: it waits again
// and gets the lock at once, and others get it after as many releases.
// However a holder goes (killed, crashed, its thread ended or cancelled), the
// next waiter gets the lock within about a second, as with an abandoned
// Windows mutex.  Release and Close accept null and do nothing with it; a
// release by a thread that does not hold the lock does nothing either.
struct NamedLock;

// How an open lock excludes others.
enum class LockKind {
  kShared,   // an object of the name, shared by every process of the user
  kProcess,  // this process's threads only
  kFile,     // this process's threads, and other processes through a lock
             // on the file itself
};

// A lock shared with every process that opens the name.  When the shared
// object cannot be had (no room, read-only, no mapping left, the name taken
// by another kind of object), a lock of this process only, which still
// keeps a registry of this process's memory correct.  Null only when there
// is no memory for the handle.
NamedLock* OpenNamedLock(const char* name);

// The lock of a registry (the CSV contexts, the log IDs), named `name`.  A
// registry is a list of one process.  On Windows other programs may open
// the name, so it is the named lock above.  On Linux the names are the
// library's own scheme, which nothing else opens: a lock of this process
// (kProcess), which no other process waits for or holds up.
NamedLock* OpenRegistryLock(const char* name);

// Whether a look-up in a registry waits for the registry's lock (Windows,
// where the lock is the named mutex).  Elsewhere a look-up reads the
// registry's IdTable without it.
bool RegistryLookupsLock();

// The per-log lock of the file at `path`, whose lock name is `name`: it
// excludes every thread and process that writes that file under this lock,
// however the lock's objects are removed or fail, through a slower
// mechanism where the usual one cannot be had.  Null when no exclusion at
// all can be had.
NamedLock* OpenLogLock(const char* name, const char* path);

void WaitNamedLock(NamedLock* lock);
void ReleaseNamedLock(NamedLock* lock);
void CloseNamedLock(NamedLock* lock);

// What `lock` rests on; for tests and diagnostics.
LockKind KindOfLock(const NamedLock* lock);

// Holds a lock for a scope: every return releases it.
class LockHold {
 public:
  explicit LockHold(NamedLock* lock) : lock_(lock) { WaitNamedLock(lock_); }
  ~LockHold() { ReleaseNamedLock(lock_); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  NamedLock* lock_;
};

// ---- a block of the calling thread ------------------------------------------
//
// One pointer kept for each thread, null until set, read without any
// allocation.  The block set is freed with std::free when the thread ends.
// SetThreadScratch is false when the slot cannot be had; the caller keeps
// its block then.
#if defined(_WIN32)
void* ThreadScratch();
#else
namespace detail {
// The block of the calling thread (posix.cpp), read inline by the codec's
// reads: initial-exec, as the call depth below.
extern __thread void* t_scratch __attribute__((tls_model("initial-exec")));
}  // namespace detail
inline void* ThreadScratch() { return detail::t_scratch; }
#endif
bool SetThreadScratch(void* block);

// ---- calls of the exported functions -------------------------------------
//
// Every exported function runs inside a CallScope.  A call that starts while
// the same thread is already inside one (a signal handler that interrupted
// the library) is refused before it touches a lock or a list: it would see
// them half changed.  For the whole call the thread cannot be cancelled, so
// a cancellation never leaves a lock held or a file open.
bool EnterCall();  // false: nested in a call of the same thread
void LeaveCall();

class CallScope {
 public:
  CallScope() : nested_(!EnterCall()) {}
  ~CallScope() { LeaveCall(); }
  bool Nested() const { return nested_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool nested_;
};

// A call that takes no lock, reaches no cancellation point and allocates
// nothing but under CancellationOff (the codec's reads, counts and builds,
// the error numbers): only the refusal of a nested call, a thread-local
// depth.  Cancellation stays as the host set it; such a call has nothing a
// cancellation could leave held or half made.  It nests with a CallScope
// either way round.
//
// Inline, as the guard of the shortest calls: a call of its own would cost
// as much as the rest of the guard.  The depth is set and cleared rather
// than counted, so the next call's test waits for no arithmetic on the last
// one's, only for a load whose value the processor guesses right; a refused
// call leaves it alone.  The fences keep the compiler from moving the
// call's work across the changes of the depth, which a signal handler of
// this thread reads.
#if defined(_WIN32)
// Windows has no signal that runs a handler inside a running thread (see
// win32.cpp): nothing to refuse.
inline bool EnterQuickCall() { return true; }
inline void LeaveQuickCall() {}
#else
namespace detail {
// The depth of this thread's calls of the exported functions (posix.cpp).
// __thread: never initialised at run time, so reading it from here needs
// no call to an initialiser, as an extern thread_local would.
extern __thread int t_callDepth __attribute__((tls_model("initial-exec")));
}  // namespace detail

// False: nested in a call of the same thread.
inline bool EnterQuickCall() {
  if (detail::t_callDepth != 0) return false;
  detail::t_callDepth = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return true;
}

// Only after an EnterQuickCall that was not refused.
inline void LeaveQuickCall() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  detail::t_callDepth = 0;
}
#endif

class QuickCallScope {
 public:
  QuickCallScope() : nested_(!EnterQuickCall()) {}
  ~QuickCallScope() {
    if (!nested_) LeaveQuickCall();
  }
  bool Nested() const { return nested_; }
  QuickCallScope(const QuickCallScope&) = delete;
  QuickCallScope& operator=(const QuickCallScope&) = delete;

 private:
  bool nested_;
};

// Holds cancellation off for a scope, for what a quick call does once in a
// while that a cancellation must not cut (an allocation: a thread ended
// inside the allocator would leave the heap locked for every other).
// Nests inside any call.
void HoldOffCancellation(int saved[2]);
void RestoreCancellation(const int saved[2]);

class CancellationOff {
 public:
  CancellationOff() { HoldOffCancellation(saved_); }
  ~CancellationOff() { RestoreCancellation(saved_); }
  CancellationOff(const CancellationOff&) = delete;
  CancellationOff& operator=(const CancellationOff&) = delete;

 private:
  int saved_[2];
};

// ---- host executable -----------------------------------------------------

// The full path of the executable that started the process (not the
// library's) into `buffer`, zero-terminated.  Returns its length, or 0 when
// it is unavailable or does not fit in `size` bytes.
std::size_t HostPath(char* buffer, std::size_t size);

// The character that separates directories in a path on this system
// ('\\' on Windows, '/' elsewhere), and whether a byte is one (Windows
// accepts both).
bool IsPathSeparator(char c);
char PathSeparator();

// ---- code page -----------------------------------------------------------

// The code page of UTF-8, the one page the library knows whose characters
// run to more than two bytes.
constexpr int kUtf8CodePage = 65001;

// The ANSI code page the process was loaded with.  On Linux a locale
// without a character set the library knows reports 1252.
namespace detail {
extern int g_codePage;
}  // namespace detail
inline int CodePage() { return detail::g_codePage; }

// Whether `byte` may begin a character of more than one byte in that page:
// a lead byte of a double-byte page, or C2 to F4 under UTF-8.  Whether it
// does depends on the bytes behind it; CharacterLength tells.
bool IsLeadByte(unsigned char byte);

// The same as a table of 256 entries, for loops that test every byte.
const bool* LeadByteTable();

// Lead-byte table of a code page, for the backends and for tests: fills
// `table` (256 entries) and returns true when the page has characters of
// more than one byte.  The backends call it once at load.
bool FillLeadBytes(int codePage, bool table[256]);

// Installs the code page of the process; called once by a backend at load.
void SetCodePage(int codePage);

namespace detail {
extern bool g_leadBytes[256];
extern bool g_utf8;
// The length of a well-formed UTF-8 sequence at `p` (its first byte C2 to
// F4), else 1; reads nothing at or past `end`, nor past a zero byte.
std::size_t Utf8Length(const char* p, const char* end);
}  // namespace detail

// How many bytes the character that begins at `p` (before `end`) has: 2
// for a lead byte with a byte behind it before `end` in a double-byte page;
// 2 to 4 for a well-formed UTF-8 sequence that ends before `end`; 1 for
// every other byte, a stray or cut-off part of a character included.  Code
// that keeps characters whole steps with this rather than testing for a
// lead byte, so that a page with longer characters needs no code of its
// own; the test of the table keeps single-byte text as fast as before.
inline std::size_t CharacterLength(const char* p, const char* end) {
  if (!detail::g_leadBytes[static_cast<unsigned char>(*p)]) return 1;
  if (detail::g_utf8) return detail::Utf8Length(p, end);
  return p + 1 < end ? 2 : 1;
}

// The same for a zero-terminated text: the terminator ends every character.
inline std::size_t CharacterLengthAt(const char* p) {
  if (!detail::g_leadBytes[static_cast<unsigned char>(*p)]) return 1;
  if (detail::g_utf8) return detail::Utf8Length(p, nullptr);
  return p[1] != '\0' ? 2 : 1;
}

// The largest character boundary at or before `limit` bytes into the text
// from `text` to `end` (limit <= end - text), counting whole characters
// from `text`: `limit` itself unless a character begins before it and ends
// after it.  Where a text must be cut, this is where.
std::size_t CharacterBoundary(const char* text, const char* end, std::size_t limit);

// Whole-character substring search: the first position at or after `from`
// at which `what` (whatLength bytes, not empty) starts, trying only
// positions where a character begins, counting whole characters from
// `from`.  `end` is the end of the text (its terminator).  Returns null when
// there is none.
const char* FindText(const char* from, const char* end, const char* what,
                     std::size_t whatLength);

// Whether the byte at `position` is a lead byte at a character start,
// counting characters from `start` (under UTF-8: whether a sequence of more
// than one byte begins there); false when a zero byte lies before
// `position`, or at it.
bool IsLeadAt(const char* start, const char* position);

// Case-insensitive comparison of two zero-terminated texts by whole
// characters: ASCII letters fold, characters of more than one byte compare
// exactly.
bool EqualNoCase(const char* a, const char* b);

// ---- text file -----------------------------------------------------------
//
// A log file in text mode: a newline written reaches the disk as CR LF and
// CR LF reads back as one newline.  Other openers may read and write the
// file at the same time.
struct TextFile;

// Whether `path` names a regular file (after links): a log is one, and a
// FIFO, a socket, a directory or a device in its place is refused where the
// log is bound.
bool IsRegularFile(const char* path);
// Whether something other than a regular file stands at `path` (a
// directory, a FIFO, a socket, a device); false for a missing path.
bool IsNotAFile(const char* path);

// Opens an existing file for reading and writing; null when it does not
// exist or cannot be opened so.  The open never waits on a FIFO or a device.
TextFile* OpenTextFileForUpdate(const char* path);

// Closes `file` (if any) and opens `path` empty for writing, creating it if
// it has gone.  Returns the new file, or null (the old one is closed anyway);
// null too for anything but a regular file, without waiting on it.
TextFile* ReopenTextFileEmpty(TextFile* file, const char* path);

// Reads the first line, at most size - 1 characters up to and including its
// newline, into `buffer` (zero-terminated).  A Ctrl-Z (0x1A) ends the text
// there, as in a Windows text stream.  Returns the number of
// characters read; 0 for an empty file or a failed read.
std::size_t ReadFirstLine(TextFile* file, char* buffer, std::size_t size);

// Writes `length` bytes of `text` at byte `offset`, each newline as CR LF.
// Returns true when every byte reached the file.
bool WriteTextAt(TextFile* file, std::uint64_t offset, const char* text,
                 std::size_t length);

// Pushes what was written to the operating system; true on success.
bool FlushTextFile(TextFile* file);

// Closes the file; null is accepted.
void CloseTextFile(TextFile* file);

// ---- clock and standard output -------------------------------------------

// The current local time; false when the clock or the conversion failed.
bool LocalTimeNow(std::tm* out);

// Writes `length` bytes to the process's standard output and flushes it.
// It never raises a signal in the host (a standard output whose reader has
// gone), and its failure is not reported: the echo is a courtesy.
void WriteStandardOutput(const char* text, std::size_t length);

}  // namespace rimla::platform

#endif  // RIMLA_PLATFORM_H
