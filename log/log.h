// log.h -- the ring log inside the library: log records and their registry,
// the settings of the header line, and the operations that read and write a
// log file.
//
// Log file layout: slot 0 (offset 0) is the header line; record slot k
// (1 to Max) stands at byte offset k * (Len + 2); every slot is exactly Len
// characters and CR LF.  The header's Cnt names the slot written last.
#ifndef RIMLA_LOG_H
#define RIMLA_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace rimla::csv {
struct CsvContext;
}  // namespace rimla::csv

namespace rimla::log {

namespace plat = rimla::platform;

// Working buffers of one call: a message, a header line or a slot line.
constexpr std::size_t kLineBuffer = 256;
// The longest slot that fits a line buffer with its newline and terminator.
constexpr std::uint32_t kMaxLen = 254;
constexpr std::uint32_t kMinLen = 79;
// The time stamp "%m/%d %H:%M:%S " and the indent of continuation slots.
constexpr std::size_t kStampWidth = 15;
// Paths are kept whole up to the system's limit, never cut into another path.
constexpr std::size_t kPathBuffer = 4097;

// The eleven settings of the header line, in its order.
struct LogSettings {
  std::uint32_t Time;
  std::uint32_t StdO;
  std::uint32_t OverW;
  std::int32_t Lvl;
  std::uint32_t Hex;
  std::uint32_t Cut;
  char CR;
  std::uint32_t Len;
  std::uint32_t Max;
  std::uint32_t Cnt;
  std::uint32_t Init;
};

// A header line and the settings that reading it gives (settings.cpp): the
// line a record read, or the one it stored, whose reading is known without
// reading it.  It stands only while no CSV context of the process changed
// and the code page is the same; `busy` keeps two writers of one ID
// without a per-log lock from using it at once.
struct HeaderMemo {
  std::atomic<bool> busy;
  bool valid;
  bool plainSplit;   // both header contexts split as a log ID sets them up
  bool replayItems;  // a reading leaves 4104 in the item context
  bool stored;       // the line is one this ID stored: its text ends in Cnt and Init
  std::size_t cntAt; // then: where the digits of Cnt begin
  int codePage;
  std::uint64_t csvStamp;
  csv::CsvContext* items;  // the item context, for that error number
  std::size_t length;
  char line[kLineBuffer];
  LogSettings settings;
};

// One record per log ID, owned by the registry from RIMLA_GetID to
// RIMLA_FreeID.
struct LogContext {
  std::int32_t id;
  char* path;  // null until RIMLA_Init binds the ID
  std::int32_t itemCsvId;  // splits the header line at ","
  std::int32_t pairCsvId;  // splits an item at "="
  std::atomic<std::int32_t> errorNo;
  plat::NamedLock* logLock;  // the per-log lock, or null
  LogContext* next;
  HeaderMemo memo;
};

// ---- registry.cpp ----

// The record of `id`, found under the registry lock, or null after setting
// the module error number to 4205.  `link` receives the link that leads to
// the record.
LogContext* FindLogContext(std::int32_t id, LogContext*** link);
std::int32_t ModuleErrorNo();
void SetModuleErrorNo(std::int32_t number);
void SetErrorNo(LogContext* context, std::int32_t number);
// A call nested in another call of the same thread (a signal handler) is
// refused: the module error number becomes 4213 and the result is -1.
int RefuseNestedCall();
// Turns every backslash that starts a character into a slash, in place.
void BackslashesToSlashes(char* text);

// ---- settings.cpp ----

int LoadSettings(LogContext* context, plat::TextFile** stream, LogSettings* settings);
int ParseSettingsLine(LogContext* context, plat::TextFile* stream, LogSettings* settings);
// The settings of a header line already read.  `allowShortcut` lets the
// usual header take a one-pass reading that gives the same result; tests
// turn it off to compare the two.
int ParseHeaderText(LogContext* context, const char* line, LogSettings* settings,
                    bool allowShortcut);
// The same with the two contexts given, found by nobody: a reader of the
// log parses with contexts of its own and so takes no registry lock that a
// writer waits for.  Error numbers go to `context`.
int ParseHeaderWith(LogContext* context, csv::CsvContext* items, csv::CsvContext* pairs,
                    const char* line, LogSettings* settings, bool allowShortcut);
int RecreateLog(LogContext* context, plat::TextFile** stream, LogSettings* settings);
// Lets tests read every header in full, to compare with the memo's readings.
void UseHeaderMemo(bool on);
int StoreSettings(LogContext* context, plat::TextFile* stream, const LogSettings& settings);
// The header text of the settings, as formatted with
// "Time=%d,StdO=%d,OverW=%d,Lvl=%d,Hex=%d,Cut=%d,CR=%c,Len=%d,Max=%d,Cnt=%d,Init=%d"
// (at most 169 characters and a terminator); returns its length.
std::size_t FormatHeader(const LogSettings& settings, char* out);
// Makes a slot line of exactly `width` characters, a newline and a
// terminator in `out` (width + 2 bytes).  0: fitted; 1: cut after width
// bytes; 2: cut before a character of more than one byte that would
// straddle the end (after width - 1 bytes in a double-byte page, width - 1
// to width - 3 under UTF-8), blanks in its place.  `taken`, when given,
// receives how many bytes of the text the line holds.
int FitLine(const char* text, std::uint32_t width, char substitute, char* out,
            std::size_t* taken = nullptr);
// The header line as read, without the byte-order mark that an editor may
// have put in front of it under UTF-8.
const char* SkipByteOrderMark(const char* line);

// ---- writer.cpp ----

// The standard-output echo of a record, made under the per-log lock and
// written after it is released, so that a standard output nobody drains
// never holds up the other writers of the log.
struct Echo {
  bool wanted;
  std::size_t length;
  char text[kLineBuffer + 1];  // the record's text and a newline
};

// Puts a finished text into the ring at `level`, stamped when `withTime`
// and the header's Time are set.  0 when written or dropped by its level,
// -1 on failure.  The caller holds the per-log lock.  When the header's StdO
// is set and the record passed its level, `echo` (if given) receives the
// text to echo; without `echo` nothing is echoed.
int WriteRecord(LogContext* context, std::int32_t level, int withTime, const char* message,
                Echo* echo);

// The local time as "%m/%d %H:%M:%S " (15 characters and a terminator).
void FormatStamp(char* out);

// Copies `text` into a buffer of `size` bytes; a text that does not fit is
// cut at a character boundary.
void CopyCut(char* buffer, std::size_t size, const char* text);
// Formats into a buffer of `size` bytes (at most kLineBuffer), cut at a
// character boundary.
void FormatCut(char* buffer, std::size_t size, const char* format, std::va_list values);

// ---- hexdump.cpp ----

// Builds the dump row at `offset` of a block into `out` (80 bytes) and
// returns its length (78 or 79).  `scanStart` carries where the lead test
// starts counting characters from one row to the next.
struct HexScan {
  std::uint32_t scanStart;
  std::uint32_t cursorStart;  // incremental lead test: counted from here
  std::uint32_t cursor;       //   the first character start not yet passed
};
std::size_t BuildHexRow(const unsigned char* block, std::uint32_t length,
                        std::uint32_t offset, HexScan* scan, char* out);

}  // namespace rimla::log

#endif  // RIMLA_LOG_H
