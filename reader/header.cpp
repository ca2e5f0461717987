// header.cpp -- the one header codec beside the library: the header line
// read by the library's own code (log/settings.cpp, linked in), what a
// hand-edited line does that it does not show, the checked changes a person
// asks for, the line written back, and the error numbers' texts.
//
// The tool and the Python module hold no reading of their own: whatever
// they say about a header comes from here, so it is what the writer does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "csv/csv.h"
#include "log/log.h"
#include "platform/platform.h"
#include "rimla.h"
#include "rimla_reader.h"

// A FIFO or a terminal must never make an open wait or become our
// controlling terminal; systems without these flags have no such waits.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

namespace lg = rimla::log;

constexpr int kKeys = 11;
const char* const kKeyNames[kKeys] = {"Time", "StdO", "OverW", "Lvl", "Hex", "Cut",
                                      "CR",   "Len",  "Max",   "Cnt", "Init"};
// The header is read in its first 255 characters; a first line longer than
// this many bytes is reported as longer, whatever it holds.
constexpr std::size_t kHeadBytes = 512;
constexpr std::size_t kRecordBytes = 255;

// A log ID of the codec's own, never bound to a file, lends its two CSV
// contexts so that a header reads exactly as a writer reads it.  Made once;
// reading a header only reads the contexts.
lg::LogContext* Parser() {
  static std::mutex made;
  static lg::LogContext* parser = nullptr;
  std::lock_guard<std::mutex> hold(made);
  if (parser == nullptr) {
    const int id = RIMLA_GetID();
    if (id > 0) parser = lg::FindLogContext(id, nullptr);
  }
  return parser;
}

RimlaSettings FromLog(const lg::LogSettings& s) {
  return RimlaSettings{s.Time, s.StdO, s.OverW, s.Lvl, s.Hex, s.Cut, s.CR, s.Len, s.Max, s.Cnt, s.Init};
}

lg::LogSettings ToLog(const RimlaSettings& s) {
  lg::LogSettings l{};
  l.Time = s.Time;
  l.StdO = s.StdO;
  l.OverW = s.OverW;
  l.Lvl = s.Lvl;
  l.Hex = s.Hex;
  l.Cut = s.Cut;
  l.CR = s.CR;
  l.Len = s.Len;
  l.Max = s.Max;
  l.Cnt = s.Cnt;
  l.Init = s.Init;
  return l;
}

void CopyOut(const std::string& text, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Keys are ASCII: folding A-Z is the library's whole comparison.
int KeyIndex(const std::string& key) {
  for (int i = 0; i < kKeys; ++i) {
    const char* name = kKeyNames[i];
    std::size_t n = 0;
    for (; n < key.size() && name[n] != '\0'; ++n) {
      char c = key[n];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      char d = name[n];
      if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
      if (c != d) break;
    }
    if (n == key.size() && name[n] == '\0') return i;
  }
  return -1;
}

// Setting `index` as the header shows it: signed decimals, CR its byte.
std::string ValueText(const RimlaSettings& s, int index) {
  const std::int64_t values[kKeys] = {s.Time, s.StdO, s.OverW, s.Lvl,
                                      s.Hex,  s.Cut,  0,       static_cast<std::int32_t>(s.Len),
                                      static_cast<std::int32_t>(s.Max),
                                      static_cast<std::int32_t>(s.Cnt), s.Init};
  if (index == 6) return std::string(1, s.CR);
  return std::to_string(values[index]);
}

// The first line as the library reads it: at most 255 characters up to and
// including its newline, CR LF as one newline, ended by a zero byte.
std::string FirstLine(const char* head, std::size_t length) {
  std::string line;
  for (std::size_t i = 0; i < length && line.size() < 255; ++i) {
    if (head[i] == '\r' && i + 1 < length && head[i + 1] == '\n') continue;
    if (head[i] == '\0') break;
    line.push_back(head[i]);
    if (head[i] == '\n') break;
  }
  return line;
}

// A strict decimal number for a person's setting: digits with an optional
// sign, nothing else.
enum Strict { kNumber, kNotANumber, kOutOfRange };
Strict ParseStrict(const std::string& text, long long low, long long high, long long* out) {
  std::size_t at = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  if (at >= text.size()) return kNotANumber;
  for (std::size_t i = at; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return kNotANumber;
  // Twenty digits and more are out of any range: strtoll would saturate.
  if (text.size() - at > 19) return kOutOfRange;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value < low || value > high) return kOutOfRange;
  *out = value;
  return kNumber;
}

// Why `value` is no value a person may give setting `index`, or empty.
std::string ValueProblem(int index, const std::string& value) {
  const std::string assignment = std::string(kKeyNames[index]) + "=" + value;
  auto complaint = [&assignment](Strict status, const std::string& rule) {
    if (status == kOutOfRange) return assignment + " is out of range: " + rule;
    return assignment + ": " + rule;
  };
  long long n = 0;
  Strict status;
  switch (index) {
    case 3:
      if ((status = ParseStrict(value, INT32_MIN, INT32_MAX, &n)) != kNumber)
        return complaint(status,
                         "Lvl must be a whole number from -2147483648 to 2147483647 "
                         "(records above it are dropped)");
      return "";
    case 6: {
      const unsigned char c = value.size() == 1 ? static_cast<unsigned char>(value[0]) : 0;
      // ",", "=" and the escape character '"' would split or swallow items.
      if (c < 0x20 || c > 0x7E || c == ',' || c == '=' || c == '"')
        return "CR must be one printable ASCII character other than , = and \"";
      return "";
    }
    case 7:
      if ((status = ParseStrict(value, lg::kMinLen, lg::kMaxLen, &n)) != kNumber)
        return complaint(status, "Len must be from 79 to 254");
      return "";
    case 8:
      // A ring of no slots would put every record into slot 1.
      if ((status = ParseStrict(value, 1, INT32_MAX, &n)) != kNumber)
        return complaint(status, "Max must be from 1 to 2147483647");
      return "";
    case 9:
      if ((status = ParseStrict(value, 0, INT32_MAX, &n)) != kNumber)
        return complaint(status, "Cnt must be from 0 to 2147483647");
      return "";
    default:
      if ((status = ParseStrict(value, 0, 1, &n)) != kNumber)
        return complaint(status, std::string(kKeyNames[index]) + " must be 0 or 1");
      return "";
  }
}

// The setting `index` as the library reads `value` alone, read by the
// library itself.  False when the value holds a character that a line of
// its own would split or escape.
bool ValueTaken(lg::LogContext* parser, int index, const std::string& value, std::string* taken) {
  if (value.find_first_of(",=\"\n") != std::string::npos) return false;
  const std::string line = std::string(kKeyNames[index]) + "=" + value;
  lg::LogSettings s;
  if (lg::ParseHeaderText(parser, line.c_str(), &s, false) != 0) return false;
  *taken = ValueText(FromLog(s), index);
  return true;
}

// Whether the header's value reads back as what it says: a number (no
// blanks, nothing behind it) within the setting's range, one CR character.
// Blanks around a number are read past, as the fill behind the last item
// is, and mislead nobody.
bool ReadsAsWritten(int index, const std::string& value, const std::string& taken) {
  const std::size_t first = value.find_first_not_of(" \t");
  const std::size_t last = value.find_last_not_of(" \t");
  if (index == 6) return first == 0 && last == 0;
  if (first == std::string::npos) return false;
  const std::string number = value.substr(first, last - first + 1);
  long long n = 0;
  const long long low = index == 3 || index >= 7 ? INT32_MIN : 0;
  const long long high = index == 3 || index >= 7 ? INT32_MAX : 1;
  if (ParseStrict(number, low, high, &n) != kNumber) return false;
  return std::to_string(n) == taken;
}

// What the items of `line` (already known to parse) do that a person may
// not see: values that do not read as written, keys that name nothing,
// keys given twice.
void ItemNotes(lg::LogContext* parser, const char* line, std::string* notes, int* count) {
  rimla::csv::CsvContext* items = rimla::csv::FindCsvContext(parser->itemCsvId, nullptr);
  rimla::csv::CsvContext* pairs = rimla::csv::FindCsvContext(parser->pairCsvId, nullptr);
  if (items == nullptr || pairs == nullptr) return;
  auto note = [&](const std::string& text) {
    *notes += text;
    *notes += '\n';
    ++*count;
  };
  const char* end = line + std::strlen(line);
  rimla::csv::FieldCursor cursor{line, end, *line != '\0' ? line : nullptr};
  cursor.status = PORDU_ERR_NOFIELD;
  int seen[kKeys] = {};
  long long parsed = 0;
  for (int number = 1; cursor.next != nullptr; ++number) {
    char item[lg::kLineBuffer];
    char key[8];
    char value[lg::kLineBuffer];
    if (rimla::csv::ReadNextField(items, &cursor, item, sizeof item) != 0) return;
    rimla::csv::FieldCursor pair{item, item + std::strlen(item), item};
    if (rimla::csv::ReadNextField(pairs, &pair, key, sizeof key) != 0 ||
        rimla::csv::ReadNextField(pairs, &pair, value, sizeof value) != 0)
      return;
    const std::string k = key, v = value;
    const std::size_t shownEnd = v.find_last_not_of(" \t");
    const std::string shown = shownEnd == std::string::npos ? v : v.substr(0, shownEnd + 1);
    const int index = KeyIndex(k);
    if (index < 0) {
      const std::size_t first = k.find_first_not_of(" \t");
      const std::size_t last = k.find_last_not_of(" \t");
      const int bare = first == std::string::npos ? -1 : KeyIndex(k.substr(first, last - first + 1));
      if (bare >= 0)
        note("the key '" + k + "' of item " + std::to_string(number) +
             " has blanks around it, so it names no setting and the item is ignored (write " +
             kKeyNames[bare] + "=..., without blanks)");
      else
        note("the key '" + k + "' of item " + std::to_string(number) +
             " is unknown, so the item is ignored (the keys are Time, StdO, OverW, Lvl, Hex, "
             "Cut, CR, Len, Max, Cnt, Init)");
      continue;
    }
    if (++seen[index] == 2)
      note(std::string(kKeyNames[index]) + " is given more than once; the last one counts");
    std::string taken;
    if (!ValueTaken(parser, index, v, &taken)) continue;
    if (ReadsAsWritten(index, v, taken)) continue;
    std::string why = index == 6 ? (v.empty() ? "is empty" : "is not one character")
                                 : "does not parse as " +
                                       std::string(index == 3 || index >= 7 ? "a number in range"
                                                                            : "0 or 1");
    if (index == 7 && ParseStrict(shown, INT32_MIN, INT32_MAX, &parsed) == kNumber)
      why = "lies outside 79 to 254";
    note(std::string(kKeyNames[index]) + "=" + shown + " " + why + "; the library takes " +
         kKeyNames[index] + "=" + taken);
  }
}

// Why the line does not parse: the first item without "=" or with a key of
// eight or more characters.
std::string WhyNotParsed(lg::LogContext* parser, const char* line) {
  rimla::csv::CsvContext* items = rimla::csv::FindCsvContext(parser->itemCsvId, nullptr);
  rimla::csv::CsvContext* pairs = rimla::csv::FindCsvContext(parser->pairCsvId, nullptr);
  const std::string plain = "the header line does not parse (error 4207)";
  if (items == nullptr || pairs == nullptr) return plain;
  if (rimla::csv::CountFields(items, line) < 0) return plain + ": it ends inside quotes";
  const char* end = line + std::strlen(line);
  rimla::csv::FieldCursor cursor{line, end, *line != '\0' ? line : nullptr};
  cursor.status = PORDU_ERR_NOFIELD;
  for (int number = 1; cursor.next != nullptr; ++number) {
    char item[lg::kLineBuffer];
    char key[8];
    char value[lg::kLineBuffer];
    if (rimla::csv::ReadNextField(items, &cursor, item, sizeof item) != 0)
      return plain + ": item " + std::to_string(number) + " is longer than 255 characters";
    rimla::csv::FieldCursor pair{item, item + std::strlen(item), item};
    if (rimla::csv::ReadNextField(pairs, &pair, key, sizeof key) != 0)
      return plain + ": the key of item " + std::to_string(number) + " ('" + item +
             "') has 8 or more characters";
    if (rimla::csv::ReadNextField(pairs, &pair, value, sizeof value) != 0)
      return plain + ": item " + std::to_string(number) + " ('" + item + "') has no '='";
  }
  return plain;
}

// What a first line that is not Len characters and CR LF does.
void LengthNote(const char* head, std::size_t length, std::uint64_t fileSize, std::uint32_t len,
                std::string* notes, int* count) {
  if (length == 0) return;
  const std::uint64_t wanted = len + 2ULL;
  const char* newline = static_cast<const char*>(std::memchr(head, '\n', length));
  const std::uint64_t actual = newline != nullptr ? static_cast<std::uint64_t>(newline - head + 1)
                                                  : (fileSize > length ? fileSize : length);
  const bool crlf = newline != nullptr && newline > head && newline[-1] == '\r';
  if (actual == wanted && crlf) return;
  std::string text = "the first line is ";
  if (newline == nullptr && fileSize > length)
    text += "more than " + std::to_string(length) + " bytes";
  else
    text += std::to_string(actual) + " bytes";
  text += ", not Len + 2 = " + std::to_string(wanted) + " (Len characters and CR LF";
  if (actual == wanted && !crlf) text += "; it does not end in CR LF";
  text += ")";
  if (length >= 3 && std::memcmp(head, "\xEF\xBB\xBF", 3) == 0)
    text += ", with a byte-order mark in front";
  text += ": slot k is read and written at k x " + std::to_string(wanted) +
          " bytes whatever the first line's length";
  if (fileSize > actual) {
    const std::uint64_t off = actual > wanted ? actual - wanted : wanted - actual;
    if (off != 0)
      text += ", so every slot after the header is read " + std::to_string(off) +
              (off == 1 ? " byte" : " bytes") + " off where it was written and records show cut in two";
  }
  text += "; the library's next header is " + std::to_string(wanted) +
          " bytes again. Edit the line keeping it at Len characters (pad with blanks), or "
          "change settings with 'rimla config' or rimla.configure(), which keep the line's length";
  *notes += text + "\n";
  ++*count;
}

int ParseInto(const char* head, std::size_t length, std::uint64_t fileSize, RimlaSettings* out,
              std::string* notes) {
  lg::LogSettings defaults;
  lg::LogContext* parser = Parser();
  if (parser == nullptr) return -RIMLA_READER_ERR_NOMEM;
  lg::ParseHeaderText(parser, "", &defaults, false);
  *out = FromLog(defaults);
  const std::string line = FirstLine(head, length);
  const char* text = lg::SkipByteOrderMark(line.c_str());
  // The last item's line feed is not part of its value.
  std::string items = text;
  if (!items.empty() && items.back() == '\n') items.pop_back();
  lg::LogSettings s;
  if (lg::ParseHeaderText(parser, text, &s, true) != 0) {
    *notes += WhyNotParsed(parser, items.c_str()) + "\n";
    return -RIMLA_READER_ERR_HEADER;
  }
  *out = FromLog(s);
  int count = 0;
  LengthNote(head, length, fileSize, s.Len, notes, &count);
  ItemNotes(parser, items.c_str(), notes, &count);
  return count;
}

std::string KindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a directory, not a log file";
#ifdef S_ISFIFO
  if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a log file";
#endif
#ifdef S_ISSOCK
  if (S_ISSOCK(st.st_mode)) return "is a socket, not a log file";
#endif
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a log file";
  return "is not a regular file, so not a log file";
}

// Opens `path` as a log, never waiting: its type is looked at first, and
// anything but a regular file is refused before any open (opening a FIFO
// waits for a writer, a terminal device may become ours).  The descriptor,
// or -1 with the reason.
int OpenLog(const char* path, bool forUpdate, int* systemError, std::string* reason) {
  *systemError = 0;
  if (path == nullptr || *path == '\0') {
    *systemError = ENOENT;
    *reason = "an empty path names no log file";
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    *systemError = errno;
    *reason = errno == ENOENT ? "no such log file" : std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *systemError = S_ISDIR(st.st_mode) ? EISDIR : 0;
    *reason = KindOf(st);
    return -1;
  }
  const int fd = open(path, (forUpdate ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                O_BINARY);
  if (fd < 0) {
    *systemError = errno;
    if (errno == EACCES || errno == EPERM || errno == EROFS)
      *reason = forUpdate ? "permission denied (it does not open for writing)"
                          : "permission denied (it does not open for reading)";
    else
      *reason = std::strerror(errno);
    return -1;
  }
  // The path may have been replaced between the look and the open.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *reason = "is not a regular file, so not a log file";
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" {

const char* RimlaHeader_Key(int index) {
  return index >= 0 && index < kKeys ? kKeyNames[index] : nullptr;
}

void RimlaHeader_Defaults(RimlaSettings* settings) {
  if (settings == nullptr) return;
  lg::LogSettings s{};
  if (lg::LogContext* parser = Parser()) lg::ParseHeaderText(parser, "", &s, false);
  *settings = FromLog(s);
}

int RimlaHeader_Parse(const char* head, size_t length, uint64_t fileSize, RimlaSettings* settings,
                      char* warnings, size_t size) {
  CopyOut("", warnings, size);
  if ((head == nullptr && length > 0) || settings == nullptr) return -RIMLA_READER_ERR_ARG;
  try {
    std::string notes;
    const int result = ParseInto(head, length, fileSize, settings, &notes);
    CopyOut(notes, warnings, size);
    return result;
  } catch (...) {
    return -RIMLA_READER_ERR_NOMEM;
  }
}

int RimlaHeader_CheckPath(const char* path, int forUpdate, int* systemError, char* reason,
                          size_t size) {
  int error = 0;
  CopyOut("", reason, size);
  try {
    std::string why;
    const int fd = OpenLog(path, forUpdate != 0, &error, &why);
    if (systemError != nullptr) *systemError = error;
    if (fd < 0) {
      CopyOut(why, reason, size);
      return -RIMLA_READER_ERR_OPEN;
    }
    close(fd);
    return 0;
  } catch (...) {
    return -RIMLA_READER_ERR_NOMEM;
  }
}

int RimlaHeader_Load(const char* path, int forUpdate, RimlaHeaderFile* file) {
  if (file == nullptr) return -RIMLA_READER_ERR_ARG;
  std::memset(file, 0, sizeof *file);
  RimlaHeader_Defaults(&file->settings);
  try {
    std::string why;
    const int fd = OpenLog(path, forUpdate != 0, &file->systemError, &why);
    if (fd < 0) {
      CopyOut(why, file->reason, sizeof file->reason);
      return -RIMLA_READER_ERR_OPEN;
    }
    struct stat st;
    char head[kHeadBytes];
    std::size_t got = 0;
    bool failed = fstat(fd, &st) != 0;
    while (!failed && got < sizeof head) {
      const auto n = read(fd, head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    const int error = errno;
    close(fd);
    if (failed) {
      file->systemError = error;
      CopyOut(std::strerror(error), file->reason, sizeof file->reason);
      return -RIMLA_READER_ERR_OPEN;
    }
    file->size = static_cast<std::uint64_t>(st.st_size);
    std::string notes;
    const int result = ParseInto(head, got, file->size, &file->settings, &notes);
    CopyOut(notes, file->warnings, sizeof file->warnings);
    return result;
  } catch (...) {
    return -RIMLA_READER_ERR_NOMEM;
  }
}

int RimlaHeader_Change(RimlaSettings* settings, const char* assignment, char* why, size_t size) {
  CopyOut("", why, size);
  if (settings == nullptr || assignment == nullptr) return -1;
  try {
    const std::string text = assignment;
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) {
      CopyOut("'" + text + "' is not of the form Key=Value", why, size);
      return -1;
    }
    const std::string key = text.substr(0, eq);
    const std::string value = text.substr(eq + 1);
    const int index = KeyIndex(key);
    if (index < 0) {
      CopyOut("unknown key '" + key +
                  "' (the keys are Time, StdO, OverW, Lvl, Hex, Cut, CR, Len, Max, Cnt, Init)",
              why, size);
      return -1;
    }
    const std::string problem = ValueProblem(index, value);
    if (!problem.empty()) {
      CopyOut(problem, why, size);
      return -1;
    }
    const long long n = index == 6 ? 0 : std::strtoll(value.c_str(), nullptr, 10);
    RimlaSettings& s = *settings;
    switch (index) {
      case 0: s.Time = static_cast<std::uint32_t>(n); break;
      case 1: s.StdO = static_cast<std::uint32_t>(n); break;
      case 2: s.OverW = static_cast<std::uint32_t>(n); break;
      case 3: s.Lvl = static_cast<std::int32_t>(n); break;
      case 4: s.Hex = static_cast<std::uint32_t>(n); break;
      case 5: s.Cut = static_cast<std::uint32_t>(n); break;
      case 6: s.CR = value[0]; break;
      case 7: s.Len = static_cast<std::uint32_t>(n); break;
      case 8: s.Max = static_cast<std::uint32_t>(n); break;
      case 9: s.Cnt = static_cast<std::uint32_t>(n); break;
      default: s.Init = static_cast<std::uint32_t>(n); break;
    }
    return 0;
  } catch (...) {
    CopyOut("no memory", why, size);
    return -1;
  }
}

int RimlaHeader_Check(const RimlaSettings* settings, char* why, size_t size) {
  CopyOut("", why, size);
  if (settings == nullptr) return -1;
  char text[lg::kLineBuffer];
  const std::size_t now = lg::FormatHeader(ToLog(*settings), text);
  try {
    if (now > settings->Len) {
      CopyOut("the header would be " + std::to_string(now) + " characters, longer than Len=" +
                  std::to_string(settings->Len),
              why, size);
      return -1;
    }
    // The writer stores Cnt up to Max: a header that grows past Len on the
    // way makes every later write fail, so it is refused now.
    lg::LogSettings full = ToLog(*settings);
    full.Cnt = settings->Max;
    const std::size_t later = lg::FormatHeader(full, text);
    if (later > settings->Len) {
      CopyOut("the header would grow to " + std::to_string(later) +
                  " characters once Cnt reaches Max=" + std::to_string(settings->Max) +
                  ", longer than Len=" + std::to_string(settings->Len) +
                  ", and every write would then fail; lower Max or raise Len",
              why, size);
      return -1;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

int RimlaHeader_Line(const RimlaSettings* settings, char* out, size_t size) {
  if (settings == nullptr || out == nullptr) return -1;
  const std::uint32_t len = settings->Len;
  if (len > lg::kMaxLen || size < len + 3ULL) return -1;
  char text[lg::kLineBuffer];
  char line[lg::kLineBuffer];
  lg::FormatHeader(ToLog(*settings), text);
  // Fitted as the library stores it, so the line is the library's own.
  if (lg::FitLine(text, len, '|', line) != 0) return -1;
  std::memcpy(out, line, len);
  out[len] = '\r';
  out[len + 1] = '\n';
  out[len + 2] = '\0';
  return static_cast<int>(len + 2);
}

int RimlaHeader_ItemText(const RimlaSettings* settings, int index, char* out, size_t size) {
  if (settings == nullptr || index < 0 || index >= kKeys || out == nullptr || size == 0) return -1;
  try {
    const std::string text = std::string(kKeyNames[index]) + "=" + ValueText(*settings, index);
    CopyOut(text, out, size);
    return static_cast<int>(text.size() < size ? text.size() : size - 1);
  } catch (...) {
    return -1;
  }
}

int RimlaHeader_WouldEmpty(const RimlaSettings* settings, uint64_t fileSize) {
  return settings != nullptr && settings->OverW != 0 && fileSize > settings->Len + 2ULL ? 1 : 0;
}

int RimlaHeader_Fate(const RimlaSettings* settings, int level, size_t length, size_t* cut) {
  if (cut != nullptr) *cut = 0;
  if (settings == nullptr) return 0;
  const RimlaSettings& s = *settings;
  if (level == 0) return s.Hex != 0 && s.Lvl >= 0 ? 1 : 0;
  if (level > s.Lvl) return 0;
  const std::size_t stamp = s.Time != 0 ? lg::kStampWidth : 0;
  std::size_t room = kRecordBytes - stamp;
  if (s.Cut != 0) {
    const std::size_t slot = s.Len > stamp ? s.Len - stamp : 0;
    if (slot < room) room = slot;
  }
  if (cut != nullptr && length > room) *cut = length - room;
  return 1;
}

const char* RimlaReader_ErrorText(int number) {
  switch (number) {
    case PORDU_ERR_NOMEM: return "no memory for a new line context";
    case PORDU_ERR_UNESCAPABLE: return "the field holds the delimiter, and quote and escape are both off";
    case PORDU_ERR_NOID: return "the line context does not exist";
    case PORDU_ERR_NOFIELD: return "the line has no field with that number";
    case PORDU_ERR_READNULL: return "no line or no output buffer";
    case PORDU_ERR_BUILDNULL: return "no field or no line buffer";
    case PORDU_ERR_COUNTNULL: return "no line to count";
    case PORDU_ERR_OUTSMALL: return "the field does not fit in the output buffer";
    case PORDU_ERR_DELIMNULL: return "no delimiter";
    case PORDU_ERR_DELIMEMPTY: return "the delimiter is empty";
    case PORDU_ERR_ESCNULL: return "no escape";
    case PORDU_ERR_RESTSMALL: return "the line does not fit in its buffer";
    case PORDU_ERR_FIELDLONG: return "the field alone does not fit in the line buffer";
    case PORDU_ERR_ESCSMALL: return "the escaped field does not fit in the line buffer";
    case PORDU_ERR_LINESMALL: return "the line does not fit in its buffer";
    case PORDU_ERR_OPENQUOTE: return "the line ends inside quotes";
    case PORDU_ERR_NESTED:
    case RIMLA_ERR_NESTED:
      return "called while the same thread was inside a call of the library (a signal "
             "handler); nothing was done";
    case RIMLA_ERR_CSVID: return "no line context for the header parser";
    case RIMLA_ERR_CSVDELIM: return "the header parser's delimiter could not be set";
    case RIMLA_ERR_CSVQUOTE: return "the header parser's quote could not be set";
    case RIMLA_ERR_NOMEM: return "no memory for a new log ID";
    case RIMLA_ERR_NOID: return "the log ID does not exist";
    case RIMLA_ERR_HOSTPATH: return "the path of this program is unavailable";
    case RIMLA_ERR_HEADER: return "the header line does not parse";
    case RIMLA_ERR_DEFPATH: return "no program path for the default log path";
    case RIMLA_ERR_RECREATE: return "the log could not be emptied (reopening it for writing failed)";
    case RIMLA_ERR_OPEN:
      return "the log file does not exist, does not open for update, or is not a regular file";
    case RIMLA_ERR_NOLOCK: return "a per-log lock was asked for and no lock can be had for the path";
    default: return "no error number recorded (the header may no longer fit into Len)";
  }
}

const char* RimlaReader_ReaderErrorText(int number) {
  if (number < 0) number = -number;
  switch (number) {
    case RIMLA_READER_ERR_NOMEM: return "the reader ran out of memory";
    case RIMLA_READER_ERR_OPEN: return "the log file does not exist, does not open for reading, or is not a regular file";
    case RIMLA_READER_ERR_ARG: return "a null reader or argument, or a resume after a look";
    default: return RimlaReader_ErrorText(number);
  }
}

}  // extern "C"
