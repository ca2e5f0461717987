// header.cpp -- reading, formatting and checking a log header line.
#include "header.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "rimla.h"

namespace rimla_tool {

// Turns a log header line into Settings and back, and applies single changes to them. A key's
// position in kKeys ties the code together: KeyIndex returns it, and Assign, SettingText and
// ApplySetting switch on it, so reordering the table means changing those switches too. Values
// come in by two routes: HeaderParser::Parse splits a line with two PORDU_ contexts and gives
// Assign whatever it finds, while ApplySetting checks a value strictly before it stores anything.
// ReadFirstLine gets the raw line from a file, and FormatHeader writes the settings out in table
// order.
const char* const kKeys[11] = {"Time", "StdO", "OverW", "Lvl", "Hex", "Cut",
                               "CR",   "Len",  "Max",   "Cnt", "Init"};

namespace {

// The library's number reading: blanks skipped, a sign, digits, held within
// the 32-bit range; no digits give 0.
std::int32_t ReadInteger(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Capping in every round keeps the 64-bit value from overflowing, however many digits follow.
    // The cap is one above INT32_MAX so that -2147483648 can still be reached: "-99999999999"
    // gives that, and "99999999999" is lowered to 2147483647 below.
    if (value > std::int64_t{INT32_MAX} + 1) value = std::int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<std::int32_t>(value);
}

// Keys are ASCII, so a byte-wise comparison folding ASCII letters agrees with
// the library's character-wise one: a key holding a double-byte character
// matches none of the eleven either way.
bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    // Testing for a difference before the end means a shorter string fails at its terminator, so
    // neither pointer runs past its text.
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

// Gives -1 for an unknown key, which Parse passes on for Assign to ignore and ApplySetting turns
// into a complaint.
int KeyIndex(const char* key) {
  for (int i = 0; i < 11; ++i)
    if (EqualNoCase(key, kKeys[i])) return i;
  return -1;
}

// Checks no ranges: any non-zero number sets a flag to 1, and a negative Len, Max or Cnt wraps to
// a large unsigned value, -5 becoming 4294967291.
void Assign(Settings* s, int index, const char* value) {
  const std::int32_t n = ReadInteger(value);
  const std::uint32_t flag = n != 0 ? 1 : 0;
  switch (index) {
    case 0: s->Time = flag; break;
    case 1: s->StdO = flag; break;
    case 2: s->OverW = flag; break;
    case 3: s->Lvl = n; break;
    case 4: s->Hex = flag; break;
    case 5: s->Cut = flag; break;
    // The library reads an empty CR value as the default bar.
    case 6: s->CR = *value != '\0' ? *value : '|'; break;
    case 7: s->Len = static_cast<std::uint32_t>(n); break;
    case 8: s->Max = static_cast<std::uint32_t>(n); break;
    case 9: s->Cnt = static_cast<std::uint32_t>(n); break;
    case 10: s->Init = flag; break;
    default: break;
  }
}

// A strict decimal number for the command line: digits with an optional
// sign, nothing else.  kOutOfRange when it is one but lies outside [low,
// high], however many digits it has.
enum Strict { kNumber, kNotANumber, kOutOfRange };
Strict ParseStrict(const std::string& text, long long low, long long high, long long* out) {
  // Index of the first digit. An empty text or a bare sign has none and is refused by the next
  // test.
  std::size_t at = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  if (at >= text.size()) return kNotANumber;
  for (std::size_t i = at; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return kNotANumber;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this number's.
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < low || value > high) return kOutOfRange;
  *out = value;
  return kNumber;
}

// The complaint about a value that is not what `rule` asks for.
std::string Complaint(Strict status, const std::string& assignment, const std::string& rule) {
  if (status == kOutOfRange) return assignment + " is out of range: " + rule;
  return assignment + ": " + rule;
}

}  // namespace

// The delimiter belongs to a context, so having two lets Parse cut the line at "," and each item
// at "=" without switching settings in between.
HeaderParser::HeaderParser() {
  item_ = PORDU_GetID();
  pair_ = PORDU_GetID();
  if (item_ < 0 || pair_ < 0) {
    status_ = PORDU_GetErrorNo(0);
    return;
  }
  if (PORDU_SetDelimiter(item_, ",") != 0 || PORDU_SetDelimiter(pair_, "=") != 0 ||
      PORDU_SetQuot(item_, "") != 0 || PORDU_SetQuot(pair_, "") != 0)
    status_ = PORDU_GetErrorNo(item_);
}

// An ID that was never obtained is not positive and is skipped, so a half-failed constructor frees
// just the one it got.
HeaderParser::~HeaderParser() {
  if (item_ > 0) PORDU_FreeID(item_);
  if (pair_ > 0) PORDU_FreeID(pair_);
}

// Items are applied as they are read, so a failure part way leaves settings partly filled.
// "Lvl=3,foo=1,lvl=5" ends with Lvl 5, and foo is dropped without an error.
int HeaderParser::Parse(const char* line, Settings* settings) const {
  *settings = Settings{};
  settings->Len = 0;
  int items = PORDU_GetFieldCount(item_, line);
  if (items < 0) return RIMLA_ERR_HEADER;
  for (int i = 0; i < items; ++i) {
    char item[256];
    // Room for seven characters and the terminator. The known keys have at most five, so a longer
    // one fails the whole line, while a short unknown one is merely ignored.
    char key[8];
    char value[256];
    if (PORDU_GetFieldAsString(item_, line, i, item, sizeof item) != 0 ||
        PORDU_GetFieldAsString(pair_, item, 0, key, sizeof key) != 0 ||
        PORDU_GetFieldAsString(pair_, item, 1, value, sizeof value) != 0)
      return RIMLA_ERR_HEADER;
    Assign(settings, KeyIndex(key), value);
  }
  // Limited after the loop, so only the last Len counts; a wrapped negative one is far above the
  // maximum and ends as 254.
  if (settings->Len < kMinLen) settings->Len = kMinLen;
  if (settings->Len > kMaxLen) settings->Len = kMaxLen;
  return 0;
}

bool ReadFirstLine(std::FILE* file, std::string* line) {
  line->clear();
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  while (line->size() < 255) {
    int c = std::fgetc(file);
    // Reaching the end before a newline is still success, with the characters gathered so far;
    // only a stream error gives false.
    if (c == EOF) return !std::ferror(file);
    if (c == '\r') {
      int next = std::fgetc(file);
      if (next == '\n') {
        line->push_back('\n');
        return true;
      }
      // A CR without LF is kept as an ordinary character, so the byte read ahead goes back for the
      // next round.
      if (next != EOF) std::ungetc(next, file);
    }
    line->push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  return true;
}

// Adds no newline. With every number at its longest, 11 characters, the text is 169 characters and
// fits the buffer. Unsigned values above INT32_MAX come out negative, and ReadInteger turns them
// back into the same bits.
std::string FormatHeader(const Settings& s) {
  char text[256];
  std::snprintf(text, sizeof text,
                "Time=%d,StdO=%d,OverW=%d,Lvl=%d,Hex=%d,Cut=%d,CR=%c,Len=%d,Max=%d,Cnt=%d,Init=%d",
                static_cast<int>(s.Time), static_cast<int>(s.StdO), static_cast<int>(s.OverW),
                static_cast<int>(s.Lvl), static_cast<int>(s.Hex), static_cast<int>(s.Cut), s.CR,
                static_cast<int>(s.Len), static_cast<int>(s.Max), static_cast<int>(s.Cnt),
                static_cast<int>(s.Init));
  return text;
}

// The index must be within 0..10, because kKeys is read before the switch and default stands for
// Init.
std::string SettingText(const Settings& s, int index) {
  const std::string key = std::string(kKeys[index]) + "=";
  switch (index) {
    case 0: return key + std::to_string(s.Time);
    case 1: return key + std::to_string(s.StdO);
    case 2: return key + std::to_string(s.OverW);
    case 3: return key + std::to_string(s.Lvl);
    case 4: return key + std::to_string(s.Hex);
    case 5: return key + std::to_string(s.Cut);
    case 6: return key + s.CR;
    // As the header shows them: signed decimals.
    case 7: return key + std::to_string(static_cast<std::int32_t>(s.Len));
    case 8: return key + std::to_string(static_cast<std::int32_t>(s.Max));
    case 9: return key + std::to_string(static_cast<std::int32_t>(s.Cnt));
    default: return key + std::to_string(s.Init);
  }
}

// The settings are written only after the value has passed its check, so a returned complaint
// means they are unchanged.
std::string ApplySetting(Settings* s, const std::string& assignment) {
  std::size_t eq = assignment.find('=');
  if (eq == std::string::npos) return "'" + assignment + "' is not of the form Key=Value";
  const std::string key = assignment.substr(0, eq);
  const std::string value = assignment.substr(eq + 1);
  const int index = KeyIndex(key.c_str());
  if (index < 0) {
    return "unknown key '" + key +
           "' (the keys are Time, StdO, OverW, Lvl, Hex, Cut, CR, Len, Max, Cnt, Init)";
  }
  long long n = 0;
  Strict status = kNumber;
  switch (index) {
    case 0: case 1: case 2: case 4: case 5: case 10:
      if ((status = ParseStrict(value, 0, 1, &n)) != kNumber)
        return Complaint(status, assignment, std::string(kKeys[index]) + " must be 0 or 1");
      break;
    case 3:
      if ((status = ParseStrict(value, INT32_MIN, INT32_MAX, &n)) != kNumber)
        return Complaint(status, assignment,
                         "Lvl must be a whole number from -2147483648 to 2147483647 "
                         "(records above it are dropped)");
      break;
    case 6: {
      // An empty or longer value becomes 0, which the printable range below refuses with the same
      // message.
      const unsigned char c = value.size() == 1 ? static_cast<unsigned char>(value[0]) : 0;
      // ",", "=" and the escape character '"' would split or swallow items.
      if (c < 0x20 || c > 0x7E || c == ',' || c == '=' || c == '"')
        return "CR must be one printable ASCII character other than , = and \"";
      s->CR = static_cast<char>(c);
      return "";
    }
    case 7:
      if ((status = ParseStrict(value, kMinLen, kMaxLen, &n)) != kNumber)
        return Complaint(status, assignment, "Len must be from 79 to 254");
      break;
    case 8:
      // A ring of no slots would put every record into slot 1.
      if ((status = ParseStrict(value, 1, INT32_MAX, &n)) != kNumber)
        return Complaint(status, assignment, "Max must be from 1 to 2147483647");
      break;
    // Only Cnt, key 9, gets here: unknown keys were turned away above and the others have their
    // own cases.
    default:
      if ((status = ParseStrict(value, 0, INT32_MAX, &n)) != kNumber)
        return Complaint(status, assignment, "Cnt must be from 0 to 2147483647");
      break;
  }
  // Assign reads the text again rather than taking n. Both agree, since each range allowed above
  // lies within 32 signed bits and ReadInteger caps nothing there.
  Assign(s, index, value.c_str());
  return "";
}

}  // namespace rimla_tool
