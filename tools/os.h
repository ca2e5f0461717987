// os.h -- the little the rimla tool needs from the operating system beyond
// the C library: whole-file backends in os_posix.cpp and os_win32.cpp, one
// of which CMake builds in.  Failures set errno, so that the commands report
// them with strerror(errno) in the same words on every system.
#ifndef RIMLA_TOOL_OS_H
#define RIMLA_TOOL_OS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace rimla_tool::os {

// What a system's build of the tool leaves out or does its own way: the
// line of the main help for `ship`, where texts take their code page from,
// and a closing note.
#if defined(_WIN32)
#define RIMLA_TOOL_SHIP_LINE \
  "  ship LOG TARGET             follow a log and send its records to rsyslog & co.\n"
#define RIMLA_TOOL_CODEPAGE_NOTE "the process's ANSI code page"
#define RIMLA_TOOL_PLATFORM_NOTE                                               \
  "\n"                                                                         \
  "rimla.exe: --follow and ship stop on Ctrl+C, Ctrl+Break or the console\n"  \
  "closing.  ship has no unix: target (see 'rimla.exe ship --help').\n"
#else
#define RIMLA_TOOL_SHIP_LINE \
  "  ship LOG TARGET             follow a log and send its records to rsyslog & co.\n"
#define RIMLA_TOOL_CODEPAGE_NOTE "the library's code page (RIMLA_CODEPAGE, else the locale)"
#define RIMLA_TOOL_PLATFORM_NOTE ""
#endif

// Sets the standard streams up before any command runs: on Windows standard
// input becomes binary (a dump must see every byte, a Ctrl-Z included) and a
// console shows the process's ANSI code page while the tool runs.
void PrepareStandardStreams();

// Makes an interrupt (SIGINT, SIGTERM; Ctrl+C, Ctrl+Break, the console
// closing) call `onStop` instead of ending the process.  `onStop` may run on
// another thread: it must only set a flag.
void CatchStop(void (*onStop)(int));

// Sleeps about `ms` milliseconds.
void SleepMs(long ms);

// Creates `path` as an empty file; with `replace` an existing file is
// emptied, else it is an error (errno EEXIST).
bool CreateEmptyFile(const std::string& path, bool replace);

// Writes `data` at offset 0 of the existing file `path`; with `truncate`
// the file then ends right after it.
bool WriteAtStart(const std::string& path, const std::string& data, bool truncate);

// The size of an open file; 0 when it cannot be had.
std::uint64_t FileSize(std::FILE* file);

// Reads one line, its newline included, into `line`; false at the end of
// the input with nothing read.
bool ReadLine(std::FILE* in, std::string* line);

// What lies at a path (following symlinks), for the readers' checks before
// they open it: a FIFO or device would block or do harm when opened.
struct PathFacts {
  enum Kind { kMissing, kRegular, kDirectory, kSpecial, kError } kind = kError;
  int error = 0;  // errno for kError
  std::uint64_t size = 0;
  // Identity of the file, to tell a log removed and made anew; 0 where the
  // system does not say, or when it costs more than a look of the path and
  // `identity` was not asked for (Windows opens the file for it).  The
  // birth time (ns) tells a new file that took the inode number of the one
  // removed.
  std::uint64_t device = 0, inode = 0, birth = 0;
};
PathFacts FactsOfPath(const std::string& path, bool identity = true);

// Whether nobody reads standard output any more (a pipe whose reader went),
// found without writing to it; false when it cannot be told.
bool OutputGone();

}  // namespace rimla_tool::os

#endif  // RIMLA_TOOL_OS_H
