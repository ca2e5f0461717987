// header.h -- the tool's view of a log file's header line: reading it the way
// the library does (through PORDU_ contexts), writing it back, and checking
// changes a user asks for.
//
// The library exports no header reader, so this mirrors its reading: items
// split at "," and key/value at "=", quoting off and the codec's default
// escape (a double quote); defaults first; keys without regard to case; the
// later of two equal keys wins; Len raised to 79 and held at 254.
#ifndef RIMLA_TOOL_HEADER_H
#define RIMLA_TOOL_HEADER_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace rimla_tool {

constexpr std::uint32_t kMinLen = 79;
constexpr std::uint32_t kMaxLen = 254;
constexpr std::size_t kStampWidth = 15;  // "%m/%d %H:%M:%S " and the indent

// The eleven settings, in the order of the header line.
struct Settings {
  std::uint32_t Time = 1;
  std::uint32_t StdO = 0;
  std::uint32_t OverW = 1;
  std::int32_t Lvl = 1;
  std::uint32_t Hex = 1;
  std::uint32_t Cut = 0;
  char CR = '|';
  std::uint32_t Len = kMinLen;
  std::uint32_t Max = 1000;
  std::uint32_t Cnt = 0;
  std::uint32_t Init = 0;
};

extern const char* const kKeys[11];

// Two CSV contexts of the library, set up as a log ID's header parser is.
class HeaderParser {
 public:
  HeaderParser();
  ~HeaderParser();
  HeaderParser(const HeaderParser&) = delete;
  HeaderParser& operator=(const HeaderParser&) = delete;

  // 0 when both contexts exist, else the library's module error number.
  int status() const { return status_; }
  // Reads `line` (the first line, newline included or not) into `settings`.
  // 0, or 4207 (RIMLA_ERR_HEADER) when an item has no "=" or a key of eight
  // or more characters, as the library would fail.
  int Parse(const char* line, Settings* settings) const;

 private:
  int item_ = -1;
  int pair_ = -1;
  int status_ = 0;
};

// Reads the first line as the library does: at most 255 characters, up to
// and including its newline, CR LF read as one newline.  Empty for an empty
// file.  False when the read fails.
bool ReadFirstLine(std::FILE* file, std::string* line);

// The header text, not yet filled to Len.
std::string FormatHeader(const Settings& settings);

// Assigns one "Key=Value" from the command line, checked strictly (flags 0
// or 1, Len 79..254, Max from 1, CR one printable character that cannot
// split the header; "out of range" for a number outside its setting's).  Keys match without regard to case.  Empty on success, else the
// reason.
std::string ApplySetting(Settings* settings, const std::string& assignment);

// The settings as "Key=Value" for key number `index` (0..10).
std::string SettingText(const Settings& settings, int index);

}  // namespace rimla_tool

#endif  // RIMLA_TOOL_HEADER_H
