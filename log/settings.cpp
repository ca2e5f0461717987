// settings.cpp -- the header line of a log file: reading it into settings,
// writing it back, recreating the file, and fitting text into a slot.
//
// The header is read at every operation and nothing of it is cached, so a
// person may edit it between two calls.  It is split with two ordinary CSV
// contexts of the log ID: items at ",", key and value at "=", quoting off and
// the codec's default escape, the double quote.
#include <cstring>
#include <string_view>

#include "csv/csv.h"
#include "log/log.h"
#include "rimla.h"

namespace rimla::log {
namespace {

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

// A key of up to 7 bytes as one word.
constexpr std::uint64_t Packed(const char* name) {
  std::uint64_t packed = 0;
  for (int i = 0; name[i] != '\0'; ++i) packed |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return packed;
}

// Assigns the value of one item to the setting its key names; a key that
// names none is ignored.  Keys match without regard to case; the names are
// plain ASCII, so a key holding any other byte (a double-byte character
// among them) matches none, and folding A-Z is the whole comparison.
void Assign(LogSettings* settings, const char* key, const char* value) {
  // The key, folded and packed into one word: a key of 8 or more bytes
  // never reaches here, and one with a byte above 0x7F names nothing.
  std::uint64_t packed = 0;
  for (int i = 0; key[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c >= 0x80 || i >= 7) return;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    packed |= std::uint64_t{c} << (8 * i);
  }
  switch (packed) {
    case Packed("time"): settings->Time = ReadFlag(value); break;
    case Packed("stdo"): settings->StdO = ReadFlag(value); break;
    case Packed("overw"): settings->OverW = ReadFlag(value); break;
    case Packed("lvl"): settings->Lvl = ReadInteger(value); break;
    case Packed("hex"): settings->Hex = ReadFlag(value); break;
    case Packed("cut"): settings->Cut = ReadFlag(value); break;
    // An empty value would make the substitute a NUL, which ends the header
    // text and the slot text early; a lead byte of the page in force is half
    // a character, which would take the "," behind it in the header written
    // next (every item after it then lost, Len among them, and the slots
    // moved) and split the characters of a slot: both read as the default.
    case Packed("cr"):
      settings->CR = *value != '\0' && !plat::IsLeadByte(static_cast<unsigned char>(*value)) ? *value
                                                                                            : kDefaultCR;
      break;
    case Packed("len"): settings->Len = ReadUnsigned(value); break;
    case Packed("max"): settings->Max = ReadUnsigned(value); break;
    case Packed("cnt"): settings->Cnt = ReadUnsigned(value); break;
    case Packed("init"): settings->Init = ReadFlag(value); break;
    default: break;
  }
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

namespace {

// Whether a context still splits as a log ID set it up: at `delimiter`, no
// quote, the double quote as escape, no merging.
bool SplitsPlainlyAt(const csv::CsvContext& context, char delimiter) {
  return context.delimiterLength == 1 && context.delimiter[0] == delimiter &&
         context.quoteLength == 0 && context.escapeLength == 1 && context.escape[0] == '"' &&
         (context.options & PORDU_OPT_MERGE) == 0;
}

// The next character start after `p`.
const char* NextCharacter(const char* p, const char* end) {
  return p + plat::CharacterLength(p, end);
}


// The header as the general reads below see it, in one pass, for the usual
// case: both contexts as set up and no double quote in the line, so nothing
// is escaped and every item, key and value is the raw text between
// separators, found character by character as the codec finds them.  The
// error numbers left in the two contexts are the ones those reads leave.
int ParsePlainHeader(LogContext* context, csv::CsvContext* items, csv::CsvContext* pairs,
                     const char* line, const char* end, LogSettings* settings) {
  if (line == end) return 0;  // the empty line has no items
  items->errorNo.store(PORDU_ERR_NOFIELD, std::memory_order_relaxed);
  for (const char* item = line;;) {
    // One walk over the item finds its end and its first two equals signs.
    const char* equals = nullptr;
    const char* second = nullptr;
    const char* p = item;
    while (p < end && *p != ',') {
      if (*p == '=') {
        if (equals == nullptr) equals = p;
        else if (second == nullptr) second = p;
      }
      p = NextCharacter(p, end);
    }
    const char* comma = p < end ? p : nullptr;
    const char* itemEnd = comma != nullptr ? comma : end;
    if (comma == nullptr && itemEnd > item && itemEnd[-1] == '\n') --itemEnd;
    const char* keyEnd = equals != nullptr ? equals : itemEnd;
    // A field that ends its text drops a line feed at its end.
    if (equals == nullptr && keyEnd > item && keyEnd[-1] == '\n') --keyEnd;
    if (keyEnd - item >= 8 || equals == nullptr) {
      pairs->errorNo.store(equals == nullptr && keyEnd - item < 8 ? PORDU_ERR_NOFIELD
                                                                  : PORDU_ERR_OUTSMALL,
                           std::memory_order_relaxed);
      SetErrorNo(context, RIMLA_ERR_HEADER);
      return -1;
    }
    const char* valueStart = equals + 1;
    const char* valueEnd = second;
    if (valueEnd == nullptr) {
      valueEnd = itemEnd;
      if (valueEnd > valueStart && valueEnd[-1] == '\n') --valueEnd;
    }
    char key[8];
    char value[kLineBuffer];
    std::memcpy(key, item, static_cast<std::size_t>(keyEnd - item));
    key[keyEnd - item] = '\0';
    std::memcpy(value, valueStart, static_cast<std::size_t>(valueEnd - valueStart));
    value[valueEnd - valueStart] = '\0';
    Assign(settings, key, value);
    if (comma == nullptr) return 0;
    item = comma + 1;
  }
}

}  // namespace

int ParseHeaderText(LogContext* context, const char* line, LogSettings* settings,
                    bool allowShortcut) {
  // The two contexts are looked up once, not at each of the thirty-odd
  // reads of a header; the items are read in one pass over the line.  The
  // results and error numbers are those of the exported reads.
  csv::CsvContext* items = csv::FindCsvContext(context->itemCsvId, nullptr);
  csv::CsvContext* pairs = csv::FindCsvContext(context->pairCsvId, nullptr);
  return ParseHeaderWith(context, items, pairs, line, settings, allowShortcut);
}

int ParseHeaderWith(LogContext* context, csv::CsvContext* items, csv::CsvContext* pairs,
                    const char* line, LogSettings* settings, bool allowShortcut) {
  SetDefaults(settings);
  if (items == nullptr || pairs == nullptr) {
    SetErrorNo(context, RIMLA_ERR_HEADER);
    return -1;
  }
  const char* end = line + std::strlen(line);
  if (allowShortcut && SplitsPlainlyAt(*items, ',') && SplitsPlainlyAt(*pairs, '=') &&
      std::memchr(line, '"', static_cast<std::size_t>(end - line)) == nullptr) {
    if (ParsePlainHeader(context, items, pairs, line, end, settings) != 0) return -1;
  } else {
    if (csv::CountFields(items, line) < 0) {
      SetErrorNo(context, RIMLA_ERR_HEADER);
      return -1;
    }
    csv::FieldCursor cursor{line, end, *line != '\0' ? line : nullptr};
    cursor.status = PORDU_ERR_NOFIELD;
    while (cursor.next != nullptr) {
      char item[kLineBuffer];
      char key[8];
      char value[kLineBuffer];
      if (csv::ReadNextField(items, &cursor, item, sizeof item) != 0) {
        SetErrorNo(context, RIMLA_ERR_HEADER);
        return -1;
      }
      // Key and value are the item's fields 0 and 1.
      csv::FieldCursor pair{item, item + std::strlen(item), item};
      if (csv::ReadNextField(pairs, &pair, key, sizeof key) != 0 ||
          csv::ReadNextField(pairs, &pair, value, sizeof value) != 0) {
        SetErrorNo(context, RIMLA_ERR_HEADER);
        return -1;
      }
      Assign(settings, key, value);
    }
  }
  if (settings->Len < kMinLen) settings->Len = kMinLen;
  // A wider slot line would not fit the 256-byte line buffers.
  if (settings->Len > kMaxLen) settings->Len = kMaxLen;
  return 0;
}

namespace {

bool g_memo = true;

// Holds a log ID's memo for a scope, or nothing when another thread of the
// same ID has it (that reading then reads the header in full).
class MemoHold {
 public:
  explicit MemoHold(HeaderMemo& memo)
      : memo_(memo), held_(g_memo && !memo.busy.exchange(true, std::memory_order_acquire)) {}
  ~MemoHold() {
    if (held_) memo_.busy.store(false, std::memory_order_release);
  }
  bool Held() const { return held_; }
  MemoHold(const MemoHold&) = delete;
  MemoHold& operator=(const MemoHold&) = delete;

 private:
  HeaderMemo& memo_;
  bool held_;
};

// Whether the memo is the reading of `line` (`length` bytes as read) now.
bool Recall(LogContext* context, const char* line, std::size_t length, LogSettings* settings) {
  HeaderMemo& memo = context->memo;
  MemoHold hold(memo);
  if (!hold.Held() || !memo.valid || memo.length != length ||
      memo.csvStamp != csv::SettingsStampNow() || memo.codePage != plat::CodePage() ||
      std::memcmp(memo.line, line, length) != 0)
    return false;
  *settings = memo.settings;
  if (memo.replayItems)
    memo.items->errorNo.store(PORDU_ERR_NOFIELD, std::memory_order_relaxed);
  return true;
}

// Keeps a successful reading of `line`; `stamp` is the contexts' stamp from
// before the reading, so a change during it leaves the memo out of date.
void Remember(LogContext* context, const char* line, std::size_t length,
              const LogSettings& settings, std::uint64_t stamp) {
  HeaderMemo& memo = context->memo;
  MemoHold hold(memo);
  if (!hold.Held()) return;
  memo.valid = false;
  csv::CsvContext* items = csv::FindCsvContext(context->itemCsvId, nullptr);
  csv::CsvContext* pairs = csv::FindCsvContext(context->pairCsvId, nullptr);
  if (items == nullptr || pairs == nullptr || length > sizeof memo.line) return;
  memo.plainSplit = SplitsPlainlyAt(*items, ',') && SplitsPlainlyAt(*pairs, '=');
  // A reading of a line that is empty (but for a byte-order mark) leaves
  // the item context as it was; of any other line, 4104 (all fields read).
  memo.replayItems = *SkipByteOrderMark(line) != '\0';
  memo.items = items;
  memo.codePage = plat::CodePage();
  memo.csvStamp = stamp;
  memo.length = length;
  std::memcpy(memo.line, line, length);
  memo.settings = settings;
  memo.stored = false;
  memo.valid = true;
}

// Whether the header line stored for `s` reads back as `s` itself, so that
// the next record can take its settings from the memo.  The text must fit
// the slot uncut and hold nothing that the split or the file would treat
// otherwise: the CR substitute is one printable ASCII character that is no
// separator, no escape and no blank; the flags are 0 or 1 as a reading
// makes them; numbers print and read back as the same 32 bits.  The slot
// line then holds only ASCII bytes, each a character of its own in every
// page, and reads back from the file as written.
bool ReadsBackAsItself(const LogSettings& s, std::size_t textLength) {
  const unsigned char cr = static_cast<unsigned char>(s.CR);
  return textLength <= s.Len && s.Len >= kMinLen && s.Len <= kMaxLen && cr > 0x20 &&
         cr < 0x7F && cr != ',' && cr != '=' && cr != '"' && s.Time <= 1 && s.StdO <= 1 &&
         s.OverW <= 1 && s.Hex <= 1 && s.Cut <= 1 && s.Init <= 1;
}

// After a header line was stored: the memo becomes that line and `s`,
// when it surely reads back so under the contexts the memo knows.
void RememberStored(LogContext* context, const char* line, std::size_t textLength,
                    std::size_t cntAt, const LogSettings& s) {
  HeaderMemo& memo = context->memo;
  MemoHold hold(memo);
  if (!hold.Held()) return;
  if (!memo.valid || !memo.plainSplit || memo.csvStamp != csv::SettingsStampNow() ||
      memo.codePage != plat::CodePage() || !ReadsBackAsItself(s, textLength)) {
    memo.valid = false;
    return;
  }
  // As read back: the slot's characters and one line feed for the CR LF.
  memo.length = s.Len + 1;
  std::memcpy(memo.line, line, memo.length);
  memo.settings = s;
  memo.replayItems = true;
  memo.stored = true;
  memo.cntAt = cntAt;
}

}  // namespace

void UseHeaderMemo(bool on) { g_memo = on; }

int ParseSettingsLine(LogContext* context, plat::TextFile* stream, LogSettings* settings) {
  char line[kLineBuffer] = {};
  const std::size_t length = plat::ReadFirstLine(stream, line, sizeof line);
  if (Recall(context, line, length, settings)) return 0;
  const std::uint64_t stamp = csv::SettingsStampNow();
  if (ParseHeaderText(context, SkipByteOrderMark(line), settings, true) != 0) return -1;
  Remember(context, line, length, *settings, stamp);
  return 0;
}

const char* SkipByteOrderMark(const char* line) {
  // Some editors save UTF-8 with a byte-order mark in front; the header is
  // then still found, and the next store writes it back without the mark.
  if (plat::CodePage() == plat::kUtf8CodePage && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0)
    return line + 3;
  return line;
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

namespace {

// Appends a 32-bit value as "%d" would show it.
char* AppendInt(char* out, std::int32_t value) {
  char digits[12];
  int n = 0;
  std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value)
                                      : static_cast<std::uint32_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *out++ = '-';
  while (n > 0) *out++ = digits[--n];
  return out;
}

template <std::size_t N>
char* AppendText(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

}  // namespace

// The header text is the settings formatted with kHeaderFormat; it is put
// together by hand because the writer stores it after every slot, and a
// formatted print of eleven numbers costs more than the rest of the store.
std::size_t FormatHeader(const LogSettings& s, char* out) {
  char* p = out;
  p = AppendInt(AppendText(p, "Time="), static_cast<std::int32_t>(s.Time));
  p = AppendInt(AppendText(p, ",StdO="), static_cast<std::int32_t>(s.StdO));
  p = AppendInt(AppendText(p, ",OverW="), static_cast<std::int32_t>(s.OverW));
  p = AppendInt(AppendText(p, ",Lvl="), s.Lvl);
  p = AppendInt(AppendText(p, ",Hex="), static_cast<std::int32_t>(s.Hex));
  p = AppendInt(AppendText(p, ",Cut="), static_cast<std::int32_t>(s.Cut));
  p = AppendText(p, ",CR=");
  *p++ = s.CR;
  p = AppendInt(AppendText(p, ",Len="), static_cast<std::int32_t>(s.Len));
  p = AppendInt(AppendText(p, ",Max="), static_cast<std::int32_t>(s.Max));
  p = AppendInt(AppendText(p, ",Cnt="), static_cast<std::int32_t>(s.Cnt));
  p = AppendInt(AppendText(p, ",Init="), static_cast<std::int32_t>(s.Init));
  *p = '\0';
  return static_cast<std::size_t>(p - out);
}

namespace {

// The header line of `s` made from the one stored last, when only Cnt
// differs: its text up to Cnt is the same, so only Cnt and Init are put
// together, and the line is what FitLine makes of the whole text.  False
// when the memo holds no such line.
bool StoredLineFromMemo(LogContext* context, const LogSettings& s, char* line,
                        std::size_t* textLength, std::size_t* cntAt) {
  HeaderMemo& memo = context->memo;
  MemoHold hold(memo);
  if (!hold.Held() || !memo.valid || !memo.stored) return false;
  const LogSettings& m = memo.settings;
  if (m.Time != s.Time || m.StdO != s.StdO || m.OverW != s.OverW || m.Lvl != s.Lvl ||
      m.Hex != s.Hex || m.Cut != s.Cut || m.CR != s.CR || m.Len != s.Len || m.Max != s.Max ||
      m.Init != s.Init)
    return false;
  std::memcpy(line, memo.line, memo.cntAt);
  char* p = AppendInt(line + memo.cntAt, static_cast<std::int32_t>(s.Cnt));
  p = AppendInt(AppendText(p, ",Init="), static_cast<std::int32_t>(s.Init));
  const std::size_t length = static_cast<std::size_t>(p - line);
  if (length > s.Len) return false;
  std::memset(p, ' ', s.Len - length);
  line[s.Len] = '\n';
  line[s.Len + 1] = '\0';
  *textLength = length;
  *cntAt = memo.cntAt;
  return true;
}

}  // namespace

int StoreSettings(LogContext* context, plat::TextFile* stream, const LogSettings& s) {
  char line[kLineBuffer];
  std::size_t textLength = 0;
  std::size_t cntAt = 0;
  if (!StoredLineFromMemo(context, s, line, &textLength, &cntAt)) {
    char text[kLineBuffer];  // at most 169 characters
    textLength = FormatHeader(s, text);
    if (FitLine(text, s.Len, '|', line) != 0) return -1;
    cntAt = std::string_view(text, textLength).rfind(",Cnt=") + 5;
  }
  // A header that did not reach the file would leave Cnt behind the slots
  // written: the next record would overwrite the last one unseen.
  if (!plat::WriteTextAt(stream, 0, line, s.Len + 1) || !plat::FlushTextFile(stream)) {
    MemoHold hold(context->memo);
    if (hold.Held()) context->memo.valid = false;
    return -1;
  }
  RememberStored(context, line, textLength, cntAt, s);
  return 0;
}

int FitLine(const char* text, std::uint32_t width, char substitute, char* out,
            std::size_t* taken) {
  std::memset(out, 0, width + 2);
  const std::size_t length = std::strlen(text);
  int result;
  std::size_t cut = length;
  if (length <= width) {
    std::memcpy(out, text, length);
    std::memset(out + length, ' ', width - length);
    result = 0;
  } else if ((cut = plat::CharacterBoundary(text, text + length, width)) < width) {
    // A character that would straddle the end of the slot moves whole to
    // the next piece: one blank for each of its bytes that would fit here.
    std::memcpy(out, text, cut);
    std::memset(out + cut, ' ', width - cut);
    result = 2;
  } else {
    std::memcpy(out, text, width);
    result = 1;
  }
  if (taken != nullptr) *taken = cut;
  // Every newline byte becomes the substitute, also one that follows a lead
  // byte: a slot line holds no line break but its last, or it would grow on
  // disk into the next slot.
  for (char* p = static_cast<char*>(std::memchr(out, '\n', width)); p != nullptr;
       p = static_cast<char*>(std::memchr(p + 1, '\n', static_cast<std::size_t>(out + width - p - 1))))
    *p = substitute;
  out[width] = '\n';
  return result;
}

}  // namespace rimla::log
