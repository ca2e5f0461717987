// rimla.cpp -- the rimla command-line tool: writes records and hex dumps into
// a ring log, shows a log in the order it was written, reads and changes its
// header, and reads and builds delimited lines.  Everything that the library
// exports is done through the library; the tool adds reading the slots back.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli.h"
#include "header.h"
#include "os.h"
#include "rimla.h"
#include "ring.h"
#include "stream.h"

#ifndef RIMLA_TOOL_VERSION
#define RIMLA_TOOL_VERSION "unknown"
#endif

using namespace rimla_tool;

namespace {

// Exit statuses: 1 a failure reported by the library or the file system,
// 2 a mistake on the command line.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char* ErrorMeaning(int number) {
  switch (number) {
    case 4101: return "no memory for a new line context";
    case 4102: return "the field holds the delimiter, and quote and escape are both off";
    case 4103: return "the line context does not exist";
    case 4104: return "the line has no field with that number";
    case 4105: return "no line or no output buffer";
    case 4107: return "no field or no line buffer";
    case 4109: return "no line to count";
    case 4110: return "the field does not fit in the output buffer";
    case 4111: return "no delimiter";
    case 4112: return "the delimiter is empty";
    case 4114: return "no escape";
    case 4115: return "the line does not fit in its buffer (--size)";
    case 4116: return "the field alone does not fit in the line buffer (--size)";
    case 4117: return "the escaped field does not fit in the line buffer (--size)";
    case 4118: return "the line does not fit in its buffer (--size)";
    case 4119: return "the line ends inside quotes";
    case 4201: return "no line context for the header parser";
    case 4202: return "the header parser's delimiter could not be set";
    case 4203: return "the header parser's quote could not be set";
    case 4204: return "no memory for a new log ID";
    case 4205: return "the log ID does not exist";
    case 4206: return "the path of this program is unavailable";
    case 4207: return "the header line does not parse";
    case 4208: return "no program path for the default log path";
    case 4210: return "the log could not be emptied (reopening it for writing failed)";
    case 4211: return "the log file does not exist or does not open for update";
    default: return "no error number recorded (the header may no longer fit into Len)";
  }
}

std::string g_command = "rimla";

void Say(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", g_command.c_str(), text.c_str());
}

int Fail(const std::string& what, int number) {
  std::fprintf(stderr, "%s: %s: error %d: %s\n", g_command.c_str(), what.c_str(), number,
               ErrorMeaning(number));
  return kFailed;
}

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
  if (why.empty()) return Fail(path, number);
  Say(path + ": " + why + " (error " + std::to_string(number) + ")");
  return kFailed;
}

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
    "'rimla COMMAND --help' explains a command.  Texts are bytes in the library's\n"
    "code page (RIMLA_CODEPAGE, else the locale).  Errors print the library's error\n"
    "number; the exit status is 1 for a failure, 2 for a usage mistake.\n"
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
    "is a record.  The log is read under its per-log lock.\n"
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

#define RIMLA_CODEC_OPTIONS                                                 \
  "Codec options:\n"                                                         \
  "  --delimiter TEXT  field delimiter (default \",\")\n"                     \
  "  --quote TEXT      quote (default '\"'; '' switches quoting off)\n"       \
  "  --escape TEXT     escape (default '\"'; '' switches escaping off)\n"     \
  "  --merge           read a run of delimiters as one\n"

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

bool WantsHelp(const Arguments& args, const char* help) {
  if (!args.has("help")) return false;
  std::fputs(help, stdout);
  return true;
}

// ---- log commands -----------------------------------------------------------

// A log ID bound to a path, freed at the end of the command.
struct BoundLog {
  int id = -1;
  ~BoundLog() {
    if (id > 0) RIMLA_FreeID(id);
  }
};

int StoreHeader(const std::string& path, const Settings& settings, bool truncate);

// Reads the header before the library binds the log: binding with OverW set
// empties it, which a one-shot command must not do by surprise.  An empty
// file (made with touch) gets the header 'rimla create' gives, OverW=0:
// the library's default OverW=1 would make the next command refuse it.
int CheckBeforeBinding(const std::string& path, bool reset, Settings* settings) {
  HeaderParser parser;
  if (parser.status() != 0) return Fail("cannot set up the header parser", parser.status());
  LogView view;
  int error = OpenLogView(path, parser, &view);
  if (error == 4211) return FailToOpen(path, error, true);
  if (error != 0) return Fail(path, error);
  if (view.size == 0) {
    if (!WhyNotOpen(path, true).empty()) return FailToOpen(path, 4211, true);
    view.settings = Settings{};
    view.settings.OverW = 0;
    if (int status = StoreHeader(path, view.settings, true)) return status;
  }
  *settings = view.settings;
  const bool hasRecords = view.size > view.settings.Len + 2ULL;
  if (view.settings.OverW != 0 && hasRecords && !reset) {
    Say(path + ": its header has OverW=1, so binding it would empty it; "
               "give --reset to do so, or run 'rimla config " + path + " OverW=0'");
    return kFailed;
  }
  return 0;
}

int BindLog(const std::string& path, BoundLog* log) {
  log->id = RIMLA_GetID();
  if (log->id < 0) return Fail("no log ID", RIMLA_GetErrorNo(0));
  if (RIMLA_Init(log->id, path.c_str(), 1) != 0) {
    const int number = RIMLA_GetErrorNo(log->id);
    return number == 4211 ? FailToOpen(path, number, true) : Fail(path, number);
  }
  return 0;
}

int WriteResult(int result, const BoundLog& log, const std::string& path) {
  if (result == RIMLA_ERR_NOID) return Fail(path, RIMLA_ERR_NOID);
  if (result != 0) return Fail(path, RIMLA_GetErrorNo(log.id));
  return 0;
}

int CmdWrite(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, {{"level", 'l', true}, {"reset", 0, false}});
  if (WantsHelp(args, kWriteHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.size() < 2) return Usage("write needs LOG and TEXT (or - for standard input)");
  const std::string level = args.get("level", "1");
  if (level != "1" && level != "2" && level != "3") return Usage("--level must be 1, 2 or 3");
  const std::string& path = args.positional[0];
  Settings settings;
  if (int status = CheckBeforeBinding(path, args.has("reset"), &settings)) return status;
  BoundLog log;
  if (int status = BindLog(path, &log)) return status;
  auto write = [&](const std::string& text) {
    if (text.size() > 255) Say("note: a record holds at most 255 bytes; the text was cut");
    const char* t = text.c_str();
    int result = level == "1" ? RIMLA_WriteVB(log.id, t)
                 : level == "2" ? RIMLA_WriteVB2(log.id, t)
                                : RIMLA_WriteVB3(log.id, t);
    return WriteResult(result, log, path);
  };
  if (settings.Lvl < level[0] - '0')
    Say("note: level " + level + " is above the header's Lvl=" + std::to_string(settings.Lvl) +
        ", so the library drops the record");
  if (args.positional.size() == 2 && args.positional[1] == "-") {
    std::string text;
    int status = 0;
    while (status == 0 && os::ReadLine(stdin, &text)) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      status = write(text);
    }
    return status;
  }
  return write(Join(args.positional, 1));
}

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
  if (*end != '\0' || chunk < 1 || chunk > (1L << 24)) return Usage("--chunk must be from 1 to 16777216");
  const std::string title = args.get("title", input == "-" ? "standard input" : input);

  Settings settings;
  if (int status = CheckBeforeBinding(path, args.has("reset"), &settings)) return status;
  std::FILE* in = input == "-" ? stdin : std::fopen(input.c_str(), "rb");
  if (in == nullptr) {
    Say(input + ": " + std::strerror(errno));
    return kFailed;
  }
  BoundLog log;
  int status = BindLog(path, &log);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(chunk));
  unsigned long long offset = 0;
  while (status == 0) {
    std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
    if (got == 0 && offset > 0) break;
    std::string chunkTitle = title;
    if (offset > 0) {
      char at[64];
      std::snprintf(at, sizeof at, " (+%08llX)", offset);
      chunkTitle += at;
    }
    status = WriteResult(RIMLA_WriteHexVB(log.id, buffer.data(), static_cast<unsigned>(got),
                                          chunkTitle.c_str()),
                         log, path);
    offset += got;
    if (got < buffer.size()) break;
  }
  if (std::ferror(in)) {
    Say(input + ": read error");
    status = kFailed;
  }
  if (in != stdin) std::fclose(in);
  const unsigned long long rows = offset == 0 ? 1 : (offset + 15) / 16;
  if (status == 0 && settings.Max != 0 && rows + 2 > settings.Max)
    Say("note: the dump took more slots than the ring's Max=" + std::to_string(settings.Max) +
        "; only its end remains");
  return status;
}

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
  if (*end != '\0' || interval < 1 || interval > 60000) return Usage("--interval must be from 1 to 60000");

  if (!args.has("raw")) {
    ShowOptions options;
    options.slots = args.has("slots");
    options.follow = args.has("follow");
    options.json = args.has("json");
    options.intervalMs = interval;
    return ShowStream(path, options);
  }
  HeaderParser parser;
  if (parser.status() != 0) return Fail("cannot set up the header parser", parser.status());
  LogView view;
  if (int error = OpenLogView(path, parser, &view))
    return error == 4211 ? FailToOpen(path, error, false) : Fail(path, error);

  {
    // Slot 0 is the header line; slots come in file order, as they stand.
    const std::uint64_t width = view.settings.Len + 2ULL;
    const std::uint64_t slots = (view.size + width - 1) / width;
    std::string text;
    for (std::uint64_t k = 0; k < slots; ++k) {
      bool written = k == 0 ? true : ReadSlot(view, static_cast<std::uint32_t>(k), &text);
      if (k == 0) {
        std::fseek(view.file, 0, SEEK_SET);
        text.resize(view.settings.Len);
        text.resize(std::fread(text.data(), 1, text.size(), view.file));
      }
      if (args.has("slots")) std::printf("%6llu ", static_cast<unsigned long long>(k));
      if (written) std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
    }
    return 0;
  }
}

// Rewrites the header of `path` from `settings`: exactly Len characters and
// CR LF at offset 0, as the library stores it.  With `truncate` the file is
// cut back to the header, dropping every record.
int StoreHeader(const std::string& path, const Settings& settings, bool truncate) {
  std::string line = FormatHeader(settings);
  line.resize(settings.Len, ' ');
  line += "\r\n";
  if (!os::WriteAtStart(path, line, truncate)) {
    Say(path + ": " + (errno == EACCES || errno == EPERM ? "permission denied" : std::strerror(errno)));
    return kFailed;
  }
  return 0;
}

// Applies the assignments to `settings`; on any mistake reports it and
// leaves the file alone.
int ApplyAll(const std::vector<std::string>& assignments, std::size_t from, Settings* settings) {
  for (std::size_t i = from; i < assignments.size(); ++i) {
    std::string problem = ApplySetting(settings, assignments[i]);
    if (!problem.empty()) return Usage(problem + "; nothing was changed");
  }
  std::string text = FormatHeader(*settings);
  if (text.size() > settings->Len) {
    return Usage("the header would be " + std::to_string(text.size()) +
                 " characters, longer than Len=" + std::to_string(settings->Len) +
                 "; nothing was changed");
  }
  // The writer stores Cnt up to Max: a header that grows past Len on the
  // way makes every later write fail, so it is refused now.
  Settings full = *settings;
  full.Cnt = settings->Max;
  text = FormatHeader(full);
  if (text.size() > settings->Len) {
    return Usage("the header would grow to " + std::to_string(text.size()) +
                 " characters once Cnt reaches Max=" + std::to_string(settings->Max) +
                 ", longer than Len=" + std::to_string(settings->Len) +
                 ", and every write would then fail; lower Max or raise Len; nothing was changed");
  }
  return 0;
}

int PrintSettings(const Settings& settings) {
  for (int i = 0; i < 11; ++i) std::printf("%s\n", SettingText(settings, i).c_str());
  return 0;
}

int CmdConfig(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, {{"clear", 0, false}});
  if (WantsHelp(args, kConfigHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.empty()) return Usage("config needs LOG");
  const std::string& path = args.positional[0];
  HeaderParser parser;
  if (parser.status() != 0) return Fail("cannot set up the header parser", parser.status());
  Settings settings;
  bool hasRecords;
  {
    LogView view;
    if (int error = OpenLogView(path, parser, &view))
      return error == 4211 ? FailToOpen(path, error, false) : Fail(path, error);
    settings = view.settings;
    hasRecords = view.size > settings.Len + 2ULL;
  }
  if (args.positional.size() == 1 && !args.has("clear")) return PrintSettings(settings);

  const std::uint32_t oldLen = settings.Len;
  if (args.has("clear")) settings.Cnt = 0;
  if (int status = ApplyAll(args.positional, 1, &settings)) return status;
  if (settings.Len != oldLen && hasRecords && !args.has("clear")) {
    Say(path + ": Len cannot change while the log holds records (every slot would move); "
               "give --clear to empty it; nothing was changed");
    return kUsage;
  }
  return StoreHeader(path, settings, args.has("clear") || settings.Len != oldLen);
}

int CmdCreate(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, {{"force", 'f', false}});
  if (WantsHelp(args, kCreateHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.empty()) return Usage("create needs LOG");
  const std::string& path = args.positional[0];
  if (path.empty()) return Usage("LOG is an empty path");

  // Check the settings before touching the file.
  Settings settings;
  settings.OverW = 0;
  if (int status = ApplyAll(args.positional, 1, &settings)) return status;

  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Say(path + ": is a directory, not a log file");
    return kFailed;
  }
  if (!os::CreateEmptyFile(path, args.has("force"))) {
    const int saved = errno;
    Say(path + ": " +
        (saved == EACCES || saved == EPERM ? std::string("permission denied") : std::strerror(saved)) +
        (saved == EEXIST ? " (give --force to replace it)" : ""));
    return kFailed;
  }
  {
    // The library gives an empty file its default header.
    BoundLog log;
    if (int status = BindLog(path, &log)) return status;
  }
  return StoreHeader(path, settings, true);
}

// ---- line commands ----------------------------------------------------------

const std::vector<OptionSpec> kCodecOptions = {
    {"delimiter", 'd', true}, {"quote", 'q', true}, {"escape", 'e', true},
    {"merge", 'm', false},    {"size", 0, true}};

struct Codec {
  int id = -1;
  ~Codec() {
    if (id > 0) PORDU_FreeID(id);
  }
};

int SetUpCodec(const Arguments& args, Codec* codec) {
  codec->id = PORDU_GetID();
  if (codec->id < 0) return Fail("no line context", PORDU_GetErrorNo(0));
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
  if (positional.size() > at) return each(positional[at]);
  int status = 0;
  std::string text;
  while (os::ReadLine(stdin, &text)) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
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
  if (*end != '\0' || args.positional[0].empty() || index < 0 || index > INT32_MAX)
    return Usage("N must be a field number from 0");
  Codec codec;
  if (int status = SetUpCodec(args, &codec)) return status;
  return ForEachLine(args.positional, 1, [&](const std::string& line) {
    // A field is never longer than its line.
    std::vector<char> out(line.size() + 2);
    if (PORDU_GetFieldAsString(codec.id, line.c_str(), static_cast<int>(index), out.data(),
                               static_cast<unsigned>(out.size())) != 0)
      return Fail("field " + std::to_string(index), PORDU_GetErrorNo(codec.id));
    std::printf("%s\n", out.data());
    return 0;
  });
}

int CmdCount(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2, kCodecOptions);
  if (WantsHelp(args, kCountHelp)) return 0;
  if (!args.error.empty()) return Usage(args.error);
  if (args.positional.size() > 1) return Usage("count takes at most one LINE");
  Codec codec;
  if (int status = SetUpCodec(args, &codec)) return status;
  return ForEachLine(args.positional, 0, [&](const std::string& line) {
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
  if (*end != '\0' || size < 1 || size > (1L << 24)) return Usage("--size must be from 1 to 16777216");
  Codec codec;
  if (int status = SetUpCodec(args, &codec)) return status;
  std::vector<char> line(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < args.positional.size(); ++i) {
    if (PORDU_CreateLine(codec.id, i != 0, args.positional[i].c_str(), line.data(),
                         static_cast<unsigned>(line.size())) != 0)
      return Fail("field " + std::to_string(i), PORDU_GetErrorNo(codec.id));
  }
  std::printf("%s\n", line.data());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  os::PrepareStandardStreams();
  if (argc < 2) {
    std::fputs(kMainHelp, stderr);
    return kUsage;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kMainHelp, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("rimla %s\n", RIMLA_TOOL_VERSION);
    return 0;
  }
  g_command = "rimla " + command;
  static const struct {
    const char* name;
    int (*run)(int, char**);
  } kCommands[] = {{"create", CmdCreate}, {"write", CmdWrite}, {"dump", CmdDump},
                   {"show", CmdShow},     {"ship", CmdShip},     {"config", CmdConfig},
                   {"field", CmdField},
                   {"count", CmdCount},   {"line", CmdLine}};
  for (const auto& entry : kCommands)
    if (command == entry.name) return entry.run(argc, argv);
  g_command = "rimla";
  return Usage("unknown command '" + command + "'");
}
