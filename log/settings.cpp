// settings.cpp -- the header line of a log file: reading it into settings,
// writing it back, recreating the file, and fitting text into a slot.
//
// The header is read at every operation and nothing of it is cached, so a
// person may edit it between two calls.  It is split with two ordinary CSV
// contexts of the log ID: items at ",", key and value at "=", quoting off and
// the codec's default escape, the double quote.
#include <cstdio>
#include <cstring>

#include "csv/csv.h"
#include "log/log.h"
#include "rimla.h"

namespace rimla::log {
namespace {

constexpr char kHeaderFormat[] =
    "Time=%d,StdO=%d,OverW=%d,Lvl=%d,Hex=%d,Cut=%d,CR=%c,Len=%d,Max=%d,Cnt=%d,Init=%d";
constexpr char kDefaultCR = '|';

// The standard decimal conversion: blanks skipped, an optional sign, digits;
// anything else ends the number and no digits give 0.  Like a 32-bit strtol
// the result is held within the 32-bit range.
std::int32_t ReadInteger(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > std::int64_t{INT32_MAX} + 1) value = std::int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<std::int32_t>(value);
}

std::uint32_t ReadFlag(const char* text) { return ReadInteger(text) != 0 ? 1 : 0; }

std::uint32_t ReadUnsigned(const char* text) {
  return static_cast<std::uint32_t>(ReadInteger(text));
}

void SetDefaults(LogSettings* settings) {
  *settings = LogSettings{};
  settings->Time = 1;
  settings->OverW = 1;
  settings->Lvl = 1;
  settings->Hex = 1;
  settings->CR = kDefaultCR;
  settings->Max = 1000;
}

// Assigns the value of one item to the setting its key names; a key that
// names none is ignored.
void Assign(LogSettings* settings, const char* key, const char* value) {
  if (plat::EqualNoCase(key, "Time")) settings->Time = ReadFlag(value);
  else if (plat::EqualNoCase(key, "StdO")) settings->StdO = ReadFlag(value);
  else if (plat::EqualNoCase(key, "OverW")) settings->OverW = ReadFlag(value);
  else if (plat::EqualNoCase(key, "Lvl")) settings->Lvl = ReadInteger(value);
  else if (plat::EqualNoCase(key, "Hex")) settings->Hex = ReadFlag(value);
  else if (plat::EqualNoCase(key, "Cut")) settings->Cut = ReadFlag(value);
  // An empty value would make the substitute a NUL, which ends the header
  // text and the slot text early: it reads as the default instead.
  else if (plat::EqualNoCase(key, "CR")) settings->CR = *value != '\0' ? *value : kDefaultCR;
  else if (plat::EqualNoCase(key, "Len")) settings->Len = ReadUnsigned(value);
  else if (plat::EqualNoCase(key, "Max")) settings->Max = ReadUnsigned(value);
  else if (plat::EqualNoCase(key, "Cnt")) settings->Cnt = ReadUnsigned(value);
  else if (plat::EqualNoCase(key, "Init")) settings->Init = ReadFlag(value);
}

}  // namespace

int LoadSettings(LogContext* context, plat::TextFile** stream, LogSettings* settings) {
  *stream = nullptr;
  *settings = LogSettings{};
  plat::TextFile* file = plat::OpenTextFileForUpdate(context->path);
  if (file == nullptr) {
    SetErrorNo(context, RIMLA_ERR_OPEN);
    return -1;
  }
  if (ParseSettingsLine(context, file, settings) != 0) {
    plat::CloseTextFile(file);
    return -1;
  }
  *stream = file;
  return 0;
}

int ParseSettingsLine(LogContext* context, plat::TextFile* stream, LogSettings* settings) {
  SetDefaults(settings);
  char line[kLineBuffer] = {};
  plat::ReadFirstLine(stream, line, sizeof line);
  // The two contexts are looked up once, not at each of the thirty-odd
  // reads of a header; the items are read in one pass over the line.  The
  // results and error numbers are those of the exported reads.
  csv::CsvContext* items = csv::FindCsvContext(context->itemCsvId, nullptr);
  csv::CsvContext* pairs = csv::FindCsvContext(context->pairCsvId, nullptr);
  if (items == nullptr || pairs == nullptr || csv::CountFields(items, line) < 0) {
    SetErrorNo(context, RIMLA_ERR_HEADER);
    return -1;
  }
  csv::FieldCursor cursor{line, *line != '\0' ? line : nullptr};
  cursor.status = PORDU_ERR_NOFIELD;
  for (;;) {
    char item[kLineBuffer];
    char key[8];
    char value[kLineBuffer];
    if (cursor.next == nullptr) break;
    if (csv::ReadNextField(items, &cursor, item, sizeof item) != 0 ||
        csv::ReadField(pairs, item, 0, key, sizeof key) != 0 ||
        csv::ReadField(pairs, item, 1, value, sizeof value) != 0) {
      SetErrorNo(context, RIMLA_ERR_HEADER);
      return -1;
    }
    Assign(settings, key, value);
  }
  if (settings->Len < kMinLen) settings->Len = kMinLen;
  // A wider slot line would not fit the 256-byte line buffers.
  if (settings->Len > kMaxLen) settings->Len = kMaxLen;
  return 0;
}

int RecreateLog(LogContext* context, plat::TextFile** stream, LogSettings* settings) {
  *stream = plat::ReopenTextFileEmpty(*stream, context->path);
  if (*stream == nullptr) {
    SetErrorNo(context, RIMLA_ERR_RECREATE);
    return -1;
  }
  settings->Cnt = 0;
  settings->Init = 0;
  return StoreSettings(context, *stream, *settings);
}

int StoreSettings(LogContext* /*context*/, plat::TextFile* stream, const LogSettings& s) {
  char text[kLineBuffer];
  std::snprintf(text, sizeof text, kHeaderFormat, static_cast<int>(s.Time),
                static_cast<int>(s.StdO), static_cast<int>(s.OverW), static_cast<int>(s.Lvl),
                static_cast<int>(s.Hex), static_cast<int>(s.Cut), s.CR,
                static_cast<int>(s.Len), static_cast<int>(s.Max), static_cast<int>(s.Cnt),
                static_cast<int>(s.Init));
  char line[kLineBuffer];
  if (FitLine(text, s.Len, '|', line) != 0) return -1;
  // A header that did not reach the file would leave Cnt behind the slots
  // written: the next record would overwrite the last one unseen.
  if (!plat::WriteTextAt(stream, 0, line, s.Len + 1)) return -1;
  if (!plat::FlushTextFile(stream)) return -1;
  return 0;
}

int FitLine(const char* text, std::uint32_t width, char substitute, char* out) {
  std::memset(out, 0, width + 2);
  const std::size_t length = std::strlen(text);
  int result;
  if (length <= width) {
    std::memcpy(out, text, length);
    std::memset(out + length, ' ', width - length);
    result = 0;
  } else if (width > 0 && plat::IsLeadAt(text, text + width - 1)) {
    std::memcpy(out, text, width - 1);
    out[width - 1] = ' ';
    result = 2;
  } else {
    std::memcpy(out, text, width);
    result = 1;
  }
  // Every newline byte becomes the substitute, also one that follows a lead
  // byte: a slot line holds no line break but its last, or it would grow on
  // disk into the next slot.
  for (std::uint32_t i = 0; i < width; ++i)
    if (out[i] == '\n') out[i] = substitute;
  out[width] = '\n';
  return result;
}

}  // namespace rimla::log
