// rimla.cpp -- the rimla command-line tool: writes records and hex dumps into
// a ring log, shows a log in the order it was written, reads and changes its
// header, and reads and builds delimited lines.  Everything that the library
// exports is done through the library; the tool adds reading the slots back.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"
#include "rimla.h"
#include "rimla_reader.h"
#include "ring.h"
#include "ship/source.h"
#include "stream.h"

#ifndef RIMLA_TOOL_VERSION
// Fallback for a build that does not define the version itself; `rimla --version` then prints
// "rimla unknown".
#define RIMLA_TOOL_VERSION "unknown"
#endif

using namespace rimla_tool;

namespace {

// Exit statuses: 1 a failure reported by the library or the file system,
// 2 a mistake on the command line.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The meaning of a library error number, from the header codec.
const char* ErrorMeaning(int number) { return RimlaReader_ErrorText(number); }

// Prefix of the messages on standard error. main() sets it to "rimla COMMAND" before it looks the
// command up and puts it back to plain "rimla" for an unknown one.
std::string g_command = "rimla";

// Messages go to standard error, so that standard output carries just the data a command produces
// and can be piped.
void Say(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", g_command.c_str(), text.c_str());
}

// Takes the positive error number and returns the exit status, so a caller can report and leave in
// one step with `return Fail(...)`. Codec results come negated and must have their sign turned
// before they get here.
int Fail(const std::string& what, int number) {
  std::fprintf(stderr, "%s: %s: error %d: %s\n", g_command.c_str(), what.c_str(), number,
               ErrorMeaning(number));
  return kFailed;
}

// Returns 2 where Fail() returns 1. The hint is built from g_command, so a mistake in `rimla
// write` points to 'rimla write --help'.
int Usage(const std::string& text) {
  Say(text);
  std::fprintf(stderr, "Try '%s --help'.\n", g_command.c_str());
  return kUsage;
}

// A log that does not open: one message naming the cause, with the
// library's error number.  An empty path is a mistake on the command line
// (the library would take it for the default path beside the program).
int FailToOpen(const std::string& path, int number, bool forUpdate) {
  if (path.empty()) return Usage("LOG is an empty path");
  const std::string why = WhyNotOpen(path, forUpdate);
  // An empty reason means that the path opens after all, so the library's own number and text are
  // the best that can be said.
  if (why.empty()) return Fail(path, number);
  Say(path + ": " + why + " (error " + std::to_string(number) + ")");
  return kFailed;
}

// Joins the words from index `from` on with single blanks: {LOG, a, b} from 1 gives "a b". When
// `from` is past the end the result is empty.
std::string Join(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) text += ' ';
    text += words[i];
  }
  return text;
}

// ---- help -------------------------------------------------------------------

const char kMainHelp[] =
    "Usage: rimla COMMAND [OPTIONS] ARGS...\n"
    "\n"
    "Ring log files:\n"
    "  create LOG [Key=Value...]   make a new empty log (OverW=0 unless given)\n"
    "  write LOG TEXT...           write a record (--level 1, 2 or 3)\n"
    "  dump LOG [FILE]             write a hex dump of FILE or standard input\n"
    "  show LOG                    print the records, oldest first (--raw, --follow, --json)\n"
    RIMLA_TOOL_SHIP_LINE
    "  config LOG [Key=Value...]   print or change the header's settings\n"
    "\n"
    "Delimited lines (--delimiter, --quote, --escape, --merge):\n"
    "  field N [LINE]              print field N (from 0) of LINE or of each input line\n"
    "  count [LINE]                print the number of fields\n"
    "  line FIELD...               build a line from the fields\n"
    "\n"
    "Options:\n"
    "  -h, --help                  this help; with a command, that command's\n"
    "  --version                   print the version of rimla and exit\n"
    "  Short forms: -l --level, -t --title, -f --force (create), -r --raw,\n"
    "  -n --slots, -f --follow, -j --json (show), -d --delimiter, -q --quote,\n"
    "  -e --escape, -m --merge.\n"
    "\n"
    "'rimla help COMMAND' or 'rimla COMMAND --help' explains a command.  Errors\n"
    "print the library's error number; the exit status is 1 for a failure, 2 for\n"
    "a usage mistake.\n"
    "Texts are bytes in " RIMLA_TOOL_CODEPAGE_NOTE ".\n"
    RIMLA_TOOL_PLATFORM_NOTE;

const char kCreateHelp[] =
    "Usage: rimla create [--force] LOG [Key=Value...]\n"
    "Makes LOG a new log holding only its header line.  The library writes the\n"
    "default header; the settings given then replace the defaults.  OverW is set\n"
    "to 0 unless given, because each rimla command binds the log anew and with\n"
    "OverW=1 every binding would empty it.  An existing LOG is left alone unless\n"
    "--force is given.\n"
    "Keys: Time StdO OverW Hex Cut Init (0 or 1), Lvl (any number), CR (one\n"
    "character), Len (79..254), Max (ring slots, at least 1), Cnt.  The header\n"
    "must fit in Len even once Cnt reaches Max.\n";

const char kWriteHelp[] =
    "Usage: rimla write [--level N] [--reset] LOG TEXT...\n"
    "       rimla write [--level N] [--reset] LOG -        (one record per input line)\n"
    "Writes TEXT (the words joined by blanks) as one record at level N (1, 2 or 3;\n"
    "default 1).  The text is written as it stands, never read as a format.  A\n"
    "record above the header's Lvl is dropped (a note says so).  A log whose header\n"
    "has OverW=1 would be emptied by binding it; rimla refuses while it holds\n"
    "records unless --reset is given.  An empty LOG (made with touch) first gets\n"
    "the header 'rimla create' gives.  A record holds at most 255 bytes.\n";

const char kDumpHelp[] =
    "Usage: rimla dump [--title TEXT] [--chunk BYTES] [--reset] LOG [FILE|-]\n"
    "Writes a hex dump of FILE (standard input when absent or -) into LOG, with\n"
    "TITLE (default: the file name).  Large inputs are dumped in chunks of BYTES\n"
    "(default 4096); every chunk after the first has its byte offset in its title.\n"
    "The BASE line shows the address of rimla's buffer; the rows count from 0 in\n"
    "each chunk.  --reset: as for write.\n";

const char kShowHelp[] =
    "Usage: rimla show [--raw] [--slots] [--json] [--follow] [--interval MS] LOG\n"
    "Prints the records from the oldest to the newest, following Cnt around the\n"
    "ring and leaving out slots never written.  When Time is set, continuation\n"
    "slots (15 leading blanks) are joined to their record; with Time=0 every slot\n"
    "is a record.  The log is read without a lock, so no writer waits for it;\n"
    "what a writer changed meanwhile is read again.\n"
    "  --raw       every slot of the file as it stands, the header as slot 0\n"
    "  --slots     put the number of each record's first slot in front\n"
    "  --json      JSON lines: one object per record (\"type\":\"record\"): log,\n"
    "              slot, slots, stamp, time (ISO 8601, the year inferred, the\n"
    "              local UTC offset), text\n"
    "              (UTF-8; bytes that do not convert are replaced and counted in\n"
    "              replaced) and id (a hash of path, slot and text)\n"
    "  --follow    keep printing new records, each once, until interrupted; when\n"
    "              records went by unread between two looks, what is still in it\n"
    "              is printed and the loss is reported (on standard error, or as\n"
    "              an object with \"type\":\"loss\" and its cause under --json);\n"
    "              a reader of the output that went away ends it (exit 0)\n"
    "  --interval  how often --follow looks, in milliseconds (default 200)\n";

const char kConfigHelp[] =
    "Usage: rimla config [--clear] LOG [Key=Value...]\n"
    "Without settings prints the header's eleven settings, one Key=Value a line,\n"
    "as the library reads them.  With settings changes them, checked first: an\n"
    "unknown key, a bad value, or a header longer than Len (now, or once Cnt\n"
    "reaches Max) is an error and the file is left untouched.  The header line\n"
    "is rewritten as exactly Len characters and CR LF; the records stay where\n"
    "they are.  Len may change only while the log holds no records, since every\n"
    "slot would move; --clear empties the log (keeping the header, Cnt=0) and\n"
    "allows it.\n";

// A macro rather than a constant, because the three help texts below take it in by joining
// adjacent string literals, which works on literals alone.
#define RIMLA_CODEC_OPTIONS                                                 \
  "Codec options:\n"                                                         \
  "  -d, --delimiter TEXT  field delimiter, not empty (default \",\")\n"      \
  "  -q, --quote TEXT      quote (default '\"'; '' switches quoting off)\n"   \
  "  -e, --escape TEXT     escape (default '\"'; '' switches escaping off)\n" \
  "  -m, --merge           read a run of delimiters as one\n"

const char kFieldHelp[] =
    "Usage: rimla field [CODEC OPTIONS] N [LINE]\n"
    "Prints field N (from 0) of LINE, quotes and escapes undone; without LINE,\n"
    "of each line of standard input.\n" RIMLA_CODEC_OPTIONS;

const char kCountHelp[] =
    "Usage: rimla count [CODEC OPTIONS] [LINE]\n"
    "Prints the number of fields of LINE (the empty line has none); without\n"
    "LINE, of each line of standard input.\n" RIMLA_CODEC_OPTIONS;

const char kLineHelp[] =
    "Usage: rimla line [CODEC OPTIONS] [--size BYTES] FIELD...\n"
    "Builds one line from the fields, quoting and escaping them as the codec\n"
    "options say, in a buffer of BYTES (default 4096).\n" RIMLA_CODEC_OPTIONS;

// The commands call this before they look at args.error, so a help request that was parsed wins
// over another mistake on the same command line. True means that the help was printed and the
// command should end with 0.
bool WantsHelp(const Arguments& args, const char* help) {
  if (!args.has("help")) return false;
  std::fputs(help, stdout);
  return true;
}

// ---- log commands -----------------------------------------------------------

// A log ID bound to a path, freed at the end of the command.
struct BoundLog {
  // Stays -1 until BindLog() stores an ID. The struct owns that ID, so hand it on by pointer or
  // reference: a copy would free the same ID twice.
  int id = -1;
  ~BoundLog() {
    // A failed RIMLA_GetID leaves a negative value here, and there is nothing to free then.
    if (id > 0) RIMLA_FreeID(id);
  }
};

// Declared ahead because CheckBeforeBinding() writes a header into an empty log, while the
// definition stands with the config code.
int StoreHeader(const std::string& path, const RimlaSettings& settings, bool truncate);

// Prints a newline-separated list as one message per line; the last line may lack its newline. For
// "a\nb" the first round takes 1 byte and moves on by 2, the second takes 1 and moves on by 1,
// which lands on the terminator and ends the loop.
void Warn(const std::string& path, const char* warnings) {
  for (const char* line = warnings; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
    Say(path + ": warning: " + std::string(line, n));
    // Steps over the newline only where one was found; adding 1 after the last line would carry
    // the pointer past the terminator.
    line += n + (end != nullptr ? 1 : 0);
  }
}

// Reads the header through the codec, without waiting on anything that is
// no regular file.  On failure reports it, once, and gives the exit status;
// `warn` puts what the header holds that the library reads otherwise than
// it looks on standard error.
int LoadHeader(const std::string& path, bool forUpdate, bool warn, RimlaHeaderFile* file) {
  if (path.empty()) return Usage("LOG is an empty path");
  // The codec returns error numbers negated, hence the comparisons with -RIMLA_READER_ERR_... and
  // the sign change for Fail() below.
  const int result = RimlaHeader_Load(path.c_str(), forUpdate ? 1 : 0, file);
  // For these two errors WhyNotLoaded() words the cause from the path, the result and what was
  // loaded into *file; other errors get the plain number and its meaning.
  if (result == -RIMLA_READER_ERR_OPEN || result == -RIMLA_READER_ERR_HEADER) {
    Say(ship::WhyNotLoaded(path, result, *file));
    return kFailed;
  }
  if (result < 0) return Fail(path, -result);
  // Show and config ask for the warnings. CheckBeforeBinding() passes false, so write and dump do
  // not repeat them on each run.
  if (warn) Warn(path, file->warnings);
  return 0;
}

// Reads the header before the library binds the log: binding with OverW set
// empties it, which a one-shot command must not do by surprise.  An empty
// file (made with touch) gets the header 'rimla create' gives, OverW=0:
// the library's default OverW=1 would make the next command refuse it.
int CheckBeforeBinding(const std::string& path, bool reset, RimlaSettings* settings) {
  // Loaded for update, so a log that may be read but not written is reported here, before the
  // library touches it.
  RimlaHeaderFile file;
  if (int status = LoadHeader(path, true, false, &file)) return status;
  // The settings are filled in here as well as stored in the file, so the caller sees the same
  // values that the new header holds.
  if (file.size == 0) {
    RimlaHeader_Defaults(&file.settings);
    file.settings.OverW = 0;
    if (int status = StoreHeader(path, file.settings, true)) return status;
  }
  *settings = file.settings;
  // file.size is still the size from before a header was stored, so a file that was empty counts
  // as empty here. With --reset the check passes and the binding that follows does the emptying.
  if (RimlaHeader_WouldEmpty(&file.settings, file.size) && !reset) {
    Say(path + ": its header has OverW=1, so binding it would empty it; "
               "give --reset to do so, or run 'rimla config " + path + " OverW=0'");
    return kFailed;
  }
  return 0;
}

// Gets an ID and binds it to the path; returns 0 or the exit status after reporting. Call
// CheckBeforeBinding() first on a log that may hold records, since binding can empty it. The ID
// goes into *log before RIMLA_Init runs, so the destructor frees it even when the binding fails.
int BindLog(const std::string& path, BoundLog* log) {
  log->id = RIMLA_GetID();
  // With no ID to ask about, the error number is read under 0.
  if (log->id < 0) return Fail("no log ID", RIMLA_GetErrorNo(0));
  if (RIMLA_Init(log->id, path.c_str(), 1) != 0) {
    const int number = RIMLA_GetErrorNo(log->id);
    // Error 4211 goes through FailToOpen(), which examines the path to name a cause; for other
    // numbers the library's text is printed.
    return number == 4211 ? FailToOpen(path, number, true) : Fail(path, number);
  }
  return 0;
}

// Turns a library write result into an exit status. RIMLA_ERR_NOID is itself the error number,
// because without a valid ID there is nothing to query; for another nonzero result the number is
// fetched from the ID.
int WriteResult(int result, const BoundLog& log, const std::string& path) {
  if (result == RIMLA_ERR_NOID) return Fail(path, RIMLA_ERR_NOID);
  if (result != 0) return Fail(path, RIMLA_GetErrorNo(log.id));
  return 0;
}

// Runs in a fixed order: arguments, header check, binding, writing. The header has to be read
// before the binding, which may empty the log, and its Lvl is kept for the note about dropped
// records.
int CmdWrite(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, {{"level", 'l', true}, {"reset", 0, false}});
  if (WantsHelp(args, kWriteHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.size() < 2) return Usage("write needs LOG and TEXT (or - for standard input)");
  // Kept as text and compared as text, so "01" or "2x" is refused without any number parsing.
  const std::string level = args.get("level", "1");
  if (level != "1" && level != "2" && level != "3") return Usage("--level must be 1, 2 or 3");
  const std::string& path = args.positional[0];
  RimlaSettings settings;
  if (int status = CheckBeforeBinding(path, args.has("reset"), &settings)) return status;
  BoundLog log;
  if (int status = BindLog(path, &log)) return status;
  auto write = [&](const std::string& text) {
    // Just a note: the whole text is still handed to the library, and the status does not change.
    // The length is counted in bytes, so a text with multi-byte characters reaches 255 sooner than
    // its character count suggests.
    if (text.size() > 255) Say("note: a record holds at most 255 bytes; the text was cut");
    const char* t = text.c_str();
    int result = level == "1" ? RIMLA_WriteVB(log.id, t)
                 : level == "2" ? RIMLA_WriteVB2(log.id, t)
                                : RIMLA_WriteVB3(log.id, t);
    return WriteResult(result, log, path);
  };
  // The level is a single digit by now, so '2' - '0' gives 2; with Lvl=1 the note appears. It
  // stands outside the lambda, so many input lines bring one note, and the write is still
  // attempted.
  if (settings.Lvl < level[0] - '0')
    Say("note: level " + level + " is above the header's Lvl=" + std::to_string(settings.Lvl) +
        ", so the library drops the record");
  // A lone "-" selects standard input. With more words after it, as in `write LOG - x`, the dash
  // is ordinary text and the record is "- x".
  if (args.positional.size() == 2 && args.positional[1] == "-") {
    std::string text;
    int status = 0;
    // Stops at the first failed write and returns its status, leaving the remaining input unread.
    // ForEachLine() below differs: it carries on after a failure.
    while (status == 0 && os::ReadLine(stdin, &text)) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // An input line that was blank arrives here as an empty text and is still passed to the
      // library.
      status = write(text);
    }
    return status;
  }
  // Starts at 1 to leave out LOG itself.
  return write(Join(args.positional, 1));
}

// Reads the input in chunks and writes each as a hex dump of its own. Failures after the input is
// open go into `status` instead of returning at once, so that the file is closed on the common way
// out.
int CmdDump(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2,
                                  {{"title", 't', true}, {"chunk", 0, true}, {"reset", 0, false}});
  if (WantsHelp(args, kDumpHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.empty() || args.positional.size() > 2) return Usage("dump needs LOG [FILE]");
  const std::string& path = args.positional[0];
  const std::string input = args.positional.size() == 2 ? args.positional[1] : "-";
  char* end = nullptr;
  const std::string chunkText = args.get("chunk", "4096");
  long chunk = std::strtol(chunkText.c_str(), &end, 10);
  // The end pointer catches trailing characters such as "4096x"; an empty value parses as 0 and
  // falls to the lower bound. The upper bound, 1 << 24 = 16777216, also limits the buffer
  // allocated below.
  if (*end != '\0' || chunk < 1 || chunk > (1L << 24)) return Usage("--chunk must be from 1 to 16777216");
  const std::string title = args.get("title", input == "-" ? "standard input" : input);

  RimlaSettings settings;
  if (int status = CheckBeforeBinding(path, args.has("reset"), &settings)) return status;
  // Opened before the log is bound: with --reset, a mistyped input name ends the command while the
  // old records are still there.
  std::FILE* in = input == "-" ? stdin : std::fopen(input.c_str(), "rb");
  if (in == nullptr) {
    Say(input + ": " + std::strerror(errno));
    return kFailed;
  }
  BoundLog log;
  // No early return here: a failed binding skips the loop through `status`, and the input is still
  // closed below.
  int status = BindLog(path, &log);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(chunk));
  unsigned long long offset = 0;
  while (status == 0) {
    std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
    // Ends an input whose size is an exact multiple of the chunk: 8192 bytes in chunks of 4096
    // need a third read, which gets 0. The test on offset lets an empty input through once, so
    // that it still leaves a dump of zero bytes in the log.
    if (got == 0 && offset > 0) break;
    std::string chunkTitle = title;
    if (offset > 0) {
      char at[64];
      // With the default chunk the second title ends in " (+00001000)", 4096 in hex with at least
      // eight digits.
      std::snprintf(at, sizeof at, " (+%08llX)", offset);
      chunkTitle += at;
    }
    status = WriteResult(RIMLA_WriteHexVB(log.id, buffer.data(), static_cast<unsigned>(got),
                                          chunkTitle.c_str()),
                         log, path);
    offset += got;
    // A short read means end of input or an error, so no further read is tried; on a terminal that
    // would ask the user for a second end of file. An input of 5000 bytes ends here after chunks
    // of 4096 and 904.
    if (got < buffer.size()) break;
  }
  // fread() reports an error and the end of input alike as a short count, so they are told apart
  // here. The chunks read before the error are already in the log; the exit status becomes 1.
  if (std::ferror(in)) {
    Say(input + ": read error");
    status = kFailed;
  }
  if (in != stdin) std::fclose(in);
  // Sixteen bytes to a row, rounded up: a single chunk of 40 bytes gives (40 + 15) / 16 = 3 rows.
  // Empty input counts as one row.
  const unsigned long long rows = offset == 0 ? 1 : (offset + 15) / 16;
  // Compared with the Max read before the binding. In the example of 3 rows the sum is 5, so the
  // note appears for a Max from 1 to 4; a Max of 0 is left out of the comparison.
  if (status == 0 && settings.Max != 0 && rows + 2 > settings.Max)
    Say("note: the dump took more slots than the ring's Max=" + std::to_string(settings.Max) +
        "; only its end remains");
  return status;
}

// Has two ways to print. Without --raw the log is handed to ShowStream(), which gets the options
// in a struct; with --raw the slots are read here straight from the file, in file order, and of
// the display options --slots alone is consulted.
int CmdShow(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2,
                                  {{"raw", 'r', false},
                                   {"slots", 'n', false},
                                   {"follow", 'f', false},
                                   {"json", 'j', false},
                                   {"interval", 0, true}});
  if (WantsHelp(args, kShowHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.size() != 1) return Usage("show needs LOG");
  const std::string& path = args.positional[0];
  const std::string intervalText = args.get("interval", "200");
  char* end = nullptr;
  long interval = std::strtol(intervalText.c_str(), &end, 10);
  // Checked even when --follow is absent, so a bad interval is a usage mistake in any case. An
  // empty value parses as 0 and is refused by the lower bound.
  if (*end != '\0' || interval < 1 || interval > 60000) return Usage("--interval must be from 1 to 60000");

  // The type is looked at before anything opens the log, and a header a
  // person made hard to read is said once, before the records.
  RimlaHeaderFile file;
  // Loaded for reading, so a log without write permission can still be shown. The raw path below
  // also needs the Len found here.
  if (int status = LoadHeader(path, false, true, &file)) return status;
  if (!args.has("raw")) {
    ShowOptions options;
    options.slots = args.has("slots");
    options.follow = args.has("follow");
    options.json = args.has("json");
    options.intervalMs = interval;
    return ShowStream(path, options);
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  // The header was loaded a moment ago, so this covers a file that was removed or locked away in
  // between.
  if (in == nullptr) return FailToOpen(path, RIMLA_ERR_OPEN, false);
  // Slot 0 is the header line; slots come in file order, as they stand,
  // each Len bytes at k x (Len + 2) whatever the lines hold.
  const std::uint64_t width = file.settings.Len + 2ULL;
  // Taken once, so slots appended while the loop runs are not printed.
  const std::uint64_t size = os::FileSize(in);
  // Rounded up so that a last slot cut short still shows: 200 bytes at width 81 give (200 + 80) /
  // 81 = 3 slots, the third holding 38 bytes.
  const std::uint64_t slots = (size + width - 1) / width;
  std::string text(file.settings.Len, '\0');
  for (std::uint64_t k = 0; k < slots; ++k) {
    // Stays 0 when the seek fails, and the slot then prints as an empty line. The buffer is reused
    // from slot to slot, so bytes beyond `got` belong to an earlier one and must not be looked at.
    std::size_t got = 0;
    if (std::fseek(in, static_cast<long>(k * width), SEEK_SET) == 0)
      got = std::fread(text.data(), 1, text.size(), in);
    // The header slot counts as written without a look. Another slot needs at least one byte that
    // is not zero; one filled with zeros prints an empty line, which keeps its place in the
    // listing.
    bool written = k == 0;
    for (std::size_t i = 0; i < got && !written; ++i) written = text[i] != '\0';
    if (args.has("slots")) std::printf("%6llu ", static_cast<unsigned long long>(k));
    // Written by length, since a slot may hold zero bytes that would end a C string early.
    if (written) std::fwrite(text.data(), 1, got, stdout);
    std::fputc('\n', stdout);
  }
  std::fclose(in);
  return 0;
}

// Rewrites the header of `path` from `settings`: exactly Len characters and
// CR LF at offset 0, as the library stores it.  With `truncate` the file is
// cut back to the header, dropping every record.
int StoreHeader(const std::string& path, const RimlaSettings& settings, bool truncate) {
  // Room for the largest header: Len goes up to 254, and CR LF brings that to 256.
  char line[260];
  // The line is built completely before the file is opened, so a header that does not fit leaves
  // the file as it was.
  const int length = RimlaHeader_Line(&settings, line, sizeof line);
  if (length < 0) return Usage("the header does not fit into Len; nothing was changed");
  if (!os::WriteAtStart(path, std::string(line, static_cast<std::size_t>(length)), truncate)) {
    // WriteAtStart() leaves the cause in errno. The two permission errors get one fixed wording,
    // the same that create uses.
    Say(path + ": " + (errno == EACCES || errno == EPERM ? "permission denied" : std::strerror(errno)));
    return kFailed;
  }
  return 0;
}

// Applies the assignments to `settings`; on any mistake reports it and
// leaves the file alone.
int ApplyAll(const std::vector<std::string>& assignments, std::size_t from, RimlaSettings* settings) {
  char why[512];
  for (std::size_t i = from; i < assignments.size(); ++i)
    if (RimlaHeader_Change(settings, assignments[i].c_str(), why, sizeof why) != 0)
      return Usage(std::string(why) + "; nothing was changed");
  // Checks the finished combination once, after the last assignment, because settings such as Len,
  // Max and Cnt limit each other. It also runs when no assignment was given.
  if (RimlaHeader_Check(settings, why, sizeof why) != 0)
    return Usage(std::string(why) + "; nothing was changed");
  return 0;
}

// Walks the codec's keys by index until it returns null, so the order and the number of lines come
// from the codec. An item that cannot be put into text is left out.
int PrintSettings(const RimlaSettings& settings) {
  char item[300];
  for (int i = 0; RimlaHeader_Key(i) != nullptr; ++i)
    if (RimlaHeader_ItemText(&settings, i, item, sizeof item) >= 0) std::printf("%s\n", item);
  return 0;
}

// Prints the settings, or changes a copy of them and rewrites the header line. All checks come
// before StoreHeader(), the single step here that alters the file. The library is not used to bind
// the log, so OverW=1 cannot empty it.
int CmdConfig(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, {{"clear", 0, false}});
  if (WantsHelp(args, kConfigHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.empty()) return Usage("config needs LOG");
  const std::string& path = args.positional[0];
  RimlaHeaderFile file;
  // Opened for reading even when settings will change; missing write permission then shows up in
  // StoreHeader().
  if (int status = LoadHeader(path, false, true, &file)) return status;
  RimlaSettings settings = file.settings;
  // Anything beyond the header line counts as records: with Len=79, a file of 81 bytes has none
  // and one of 82 has some. Worked out with the Len in the file, before an assignment can change
  // it.
  const bool hasRecords = file.size > settings.Len + 2ULL;
  // `config --clear LOG` without assignments goes on, since it still has to rewrite the header
  // with Cnt=0 and cut the file.
  if (args.positional.size() == 1 && !args.has("clear")) return PrintSettings(settings);

  const std::uint32_t oldLen = settings.Len;
  // Set before the assignments are applied, so a Cnt given on the command line replaces the 0.
  if (args.has("clear")) settings.Cnt = 0;
  if (int status = ApplyAll(args.positional, 1, &settings)) return status;
  // Setting Len to the value it already has passes, because the numbers are compared and not
  // whether the key was given.
  if (settings.Len != oldLen && hasRecords && !args.has("clear")) {
    Say(path + ": Len cannot change while the log holds records (every slot would move); "
               "give --clear to empty it; nothing was changed");
    return kUsage;
  }
  // A changed Len also cuts the file. Going from 200 to 79 replaces a header line of 202 bytes
  // with one of 81, and without the cut the 121 bytes left over would be read as slots. No records
  // are lost that way: the check above lets a new Len through only without records or with
  // --clear.
  return StoreHeader(path, settings, args.has("clear") || settings.Len != oldLen);
}

// Checks the settings, then the path, then makes the empty file, lets the library bind it and
// finally stores the header wanted. A mistake in a setting is thus found before --force can
// destroy an existing log.
int CmdCreate(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, {{"force", 'f', false}});
  if (WantsHelp(args, kCreateHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.empty()) return Usage("create needs LOG");
  const std::string& path = args.positional[0];
  if (path.empty()) return Usage("LOG is an empty path");

  // Check the settings before touching the file.
  RimlaSettings settings;
  RimlaHeader_Defaults(&settings);
  // Set ahead of the assignments, so that OverW=1 on the command line still takes effect.
  settings.OverW = 0;
  if (int status = ApplyAll(args.positional, 1, &settings)) return status;

  // Only a regular file is replaced (a FIFO would make the open wait).
  int system = 0;
  char reason[256];
  // A missing file is the normal case for create and goes on. The two permission errors also pass,
  // because CreateEmptyFile() meets them again and reports them below; what remains, such as a
  // directory, is refused here.
  if (RimlaHeader_CheckPath(path.c_str(), 0, &system, reason, sizeof reason) != 0 &&
      system != ENOENT && system != EACCES && system != EPERM) {
    Say(path + ": " + reason + " (error " + std::to_string(RIMLA_ERR_OPEN) + ")");
    return kFailed;
  }
  if (!os::CreateEmptyFile(path, args.has("force"))) {
    // Saved at once, since building the message may allocate and change errno.
    const int saved = errno;
    Say(path + ": " +
        (saved == EACCES || saved == EPERM ? std::string("permission denied") : std::strerror(saved)) +
        (saved == EEXIST ? " (give --force to replace it)" : ""));
    return kFailed;
  }
  {
    // The library gives an empty file its default header.
    BoundLog log;
    // The block around this ends the binding before the header is rewritten, so the library no
    // longer holds the log when StoreHeader() changes it.
    if (int status = BindLog(path, &log)) return status;
  }
  // Replaces the library's default header. It is cut to size because the Len asked for may be
  // smaller than the default one.
  return StoreHeader(path, settings, true);
}

// ---- line commands ----------------------------------------------------------

const std::vector<OptionSpec> kCodecOptions = {
    {"delimiter", 'd', true}, {"quote", 'q', true}, {"escape", 'e', true},
    {"merge", 'm', false},    {"size", 0, true}};

// Owns a line context in the way BoundLog owns a log ID, with the same rule against copying.
struct Codec {
  int id = -1;
  ~Codec() {
    if (id > 0) PORDU_FreeID(id);
  }
};

// Sets the options that were given and leaves the others at the library's defaults. An empty quote
// or escape is passed on, as that is how the user switches it off. After a failure the caller
// returns, and the Codec destructor frees the context.
int SetUpCodec(const Arguments& args, Codec* codec) {
  codec->id = PORDU_GetID();
  if (codec->id < 0) return Fail("no line context", PORDU_GetErrorNo(0));
  // The library would refuse it too (4112), but an empty delimiter is a
  // mistake on the command line, not a failure of the codec.
  if (args.has("delimiter") && args.get("delimiter").empty())
    return Usage("--delimiter must not be empty");
  if (args.has("delimiter") && PORDU_SetDelimiter(codec->id, args.get("delimiter").c_str()) != 0)
    return Fail("--delimiter", PORDU_GetErrorNo(codec->id));
  if (args.has("quote") && PORDU_SetQuot(codec->id, args.get("quote").c_str()) != 0)
    return Fail("--quote", PORDU_GetErrorNo(codec->id));
  if (args.has("escape") && PORDU_SetEscape(codec->id, args.get("escape").c_str()) != 0)
    return Fail("--escape", PORDU_GetErrorNo(codec->id));
  if (args.has("merge") && PORDU_SetOption(codec->id, PORDU_OPT_MERGE, 0) != 0)
    return Fail("--merge", PORDU_GetErrorNo(codec->id));
  return 0;
}

// Runs `each` on LINE, or on every line of standard input.  The status is
// the first failure's.
template <typename Each>
int ForEachLine(const std::vector<std::string>& positional, std::size_t at, Each each) {
  // LINE on the command line wins, and standard input is then not read at all.
  if (positional.size() > at) return each(positional[at]);
  int status = 0;
  std::string text;
  while (os::ReadLine(stdin, &text)) {
    // Takes off one line ending, LF or CR LF, and no more, so a further CR that belongs to the
    // data stays. The LF has to go first, as it hides the CR.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Goes on after a failure: if the second of three lines has no such field, the third is still
    // printed and the status is 1.
    int s = each(text);
    if (status == 0) status = s;
  }
  return status;
}

int CmdField(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, kCodecOptions);
  if (WantsHelp(args, kFieldHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.empty() || args.positional.size() > 2) return Usage("field needs N [LINE]");
  char* end = nullptr;
  long index = std::strtol(args.positional[0].c_str(), &end, 10);
  // "2x" fails on the end pointer. An empty argument would parse as field 0, so it has its own
  // test. The upper bound keeps the conversion to int below from changing the value.
  if (*end != '\0' || args.positional[0].empty() || index < 0 || index > INT32_MAX)
    return Usage("N must be a field number from 0");
  Codec codec;
  if (int status = SetUpCodec(args, &codec)) return status;
  return ForEachLine(args.positional, 1, [&](const std::string& line) {
    // A field is never longer than its line.
    std::vector<char> out(line.size() + 2);
    // The buffer is made anew for each line with two bytes to spare: 5 for the line "a,b". The
    // context is shared by all lines, so the codec options are set once.
    if (PORDU_GetFieldAsString(codec.id, line.c_str(), static_cast<int>(index), out.data(),
                               static_cast<unsigned>(out.size())) != 0)
      return Fail("field " + std::to_string(index), PORDU_GetErrorNo(codec.id));
    std::printf("%s\n", out.data());
    return 0;
  });
}

// LINE is the first argument here, hence index 0, where field has N in front of it.
int CmdCount(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, kCodecOptions);
  if (WantsHelp(args, kCountHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.size() > 1) return Usage("count takes at most one LINE");
  Codec codec;
  if (int status = SetUpCodec(args, &codec)) return status;
  return ForEachLine(args.positional, 0, [&](const std::string& line) {
    // A negative count marks a failure; 0 is a proper answer, given for the empty line.
    int count = PORDU_GetFieldCount(codec.id, line.c_str());
    if (count < 0) return Fail("count", PORDU_GetErrorNo(codec.id));
    std::printf("%d\n", count);
    return 0;
  });
}

int CmdLine(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, kCodecOptions);
  if (WantsHelp(args, kLineHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  const std::string sizeText = args.get("size", "4096");
  char* end = nullptr;
  long size = std::strtol(sizeText.c_str(), &end, 10);
  // An empty value parses as 0 and is refused by the lower bound; the upper bound limits the
  // allocation below.
  if (*end != '\0' || size < 1 || size > (1L << 24)) return Usage("--size must be from 1 to 16777216");
  Codec codec;
  if (int status = SetUpCodec(args, &codec)) return status;
  // Filled with zeros, so it starts out as an empty string; without any FIELD the command prints
  // an empty line.
  std::vector<char> line(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < args.positional.size(); ++i) {
    // The line grows in one buffer over the calls; the second argument is false for the first
    // field and true for those that join an existing line. A failure returns before the printf
    // below, so a half-built line never reaches standard output.
    if (PORDU_CreateLine(codec.id, i != 0, args.positional[i].c_str(), line.data(),
                         static_cast<unsigned>(line.size())) != 0)
      return Fail("field " + std::to_string(i), PORDU_GetErrorNo(codec.id));
  }
  std::printf("%s\n", line.data());
  return 0;
}

}  // namespace

// Deals with help and --version itself, then looks the command up in a table and returns its
// status as the exit status. A command receives the whole argv and parses from index 2, behind the
// program and command names.
int main(int argc, char** argv) {
  os::PrepareStandardStreams();
  if (argc < 2) {
    // A call without a command is a mistake, so the help goes to standard error with status 2;
    // asked for with --help it goes to standard output with status 0.
    std::fputs(kMainHelp, stderr);
    return kUsage;
  }
  std::string command = argv[1];
  // `rimla help COMMAND` is `rimla COMMAND --help`.
  char helpOption[] = "--help";
  // `rimla help write` becomes {"rimla", "write", "--help"}, ended by a null like a real argv.
  // helpOption is an array because argv entries are writable char pointers; both arrays live in
  // main() and so outlast the command.
  char* helpArgv[] = {argv[0], argc > 2 ? argv[2] : nullptr, helpOption, nullptr};
  if (command == "help" && argc == 3) {
    command = argv[2];
    argc = 3;
    argv = helpArgv;
  } else if (command == "help" && argc > 3) {
    g_command = "rimla";
    return Usage("help takes one COMMAND");
  }
  // Plain `rimla help` ends here. So does `rimla help --help`, as the rewriting above has made the
  // command "--help".
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kMainHelp, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("rimla %s\n", RIMLA_TOOL_VERSION);
    return 0;
  }
  // Set just before the lookup, so messages from the command start with its name, as in "rimla
  // write: ...".
  g_command = "rimla " + command;
  static const struct {
    const char* name;
    int (*run)(int, char**);
  } kCommands[] = {{"create", CmdCreate}, {"write", CmdWrite}, {"dump", CmdDump},
                   {"show", CmdShow},     {"ship", CmdShip},     {"config", CmdConfig},
                   {"field", CmdField},
                   {"count", CmdCount},   {"line", CmdLine}};
  // Names must match exactly; abbreviations are not accepted. A new command needs an entry in the
  // table and, to be found by users, a line in kMainHelp.
  for (const auto& entry : kCommands)
    if (command == entry.name) return entry.run(argc, argv);
  // Put back so that the hint reads 'rimla --help' and does not suggest help for a command that
  // does not exist.
  g_command = "rimla";
  return Usage("unknown command '" + command + "'");
}
