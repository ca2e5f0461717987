// builder.cpp -- building a delimited line field by field.
//
// A call adds one piece to the caller's line: the delimiter when appending,
// the opening quote, the field with an escape in front of every special
// text, and the closing quote.  The piece is first measured, with every size
// check in its order, and only then written behind the line's text, so
// nothing ever lands beyond the caller's lineSize bytes and no work area is
// allocated.
#include <bit>
#include <cstdint>
#include <cstring>

#include "csv/csv.h"
#include "platform/platform.h"
#include "rimla.h"

namespace rimla::csv {
namespace {

namespace plat = rimla::platform;

// Appends bytes to the piece; only counts them when there is no output.
struct Piece {
  char* out;
  std::uint64_t length;

  void Add(const char* text, std::size_t n) {
    if (out != nullptr) std::memcpy(out + length, text, n);
    length += n;
  }
};

// The first place at or after `p` where `a` or `b` begins (`a` when both
// begin at one place), stepping whole characters from `p` as the substring
// search does.  Both texts are tried in the one pass, so a field with many
// occurrences of one and none of the other is still one pass.  An empty
// text never matches.
const char* FindEither(const char* p, const char* end, const char* a, std::size_t aLength,
                       const char* b, std::size_t bLength, const char** found) {
  for (; p < end; p += plat::CharacterLength(p, end)) {
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (aLength != 0 && left >= aLength && std::memcmp(p, a, aLength) == 0) {
      *found = a;
      return p;
    }
    if (bLength != 0 && left >= bLength && std::memcmp(p, b, bLength) == 0) {
      *found = b;
      return p;
    }
  }
  return nullptr;
}

// The next special text of the field at or after `p`: the quote when quoting
// is on, else the delimiter or the escape, whichever comes first (the
// delimiter on a tie).  Returns 0, or 4102 when a delimiter cannot be
// escaped.
int NextSpecial(const CsvContext& context, const char* p, const char* end,
                const char** at, const char** special) {
  const char* quote = context.quote;
  const char* delimiter = context.delimiter;
  const char* escape = context.escape;
  *at = nullptr;
  if (*quote != '\0') {
    *at = plat::FindText(p, end, quote, context.quoteLength);
    *special = quote;
    return 0;
  }
  *at = FindEither(p, end, delimiter, context.delimiterLength, escape, context.escapeLength,
                   special);
  if (*at != nullptr && *special == delimiter && *escape == '\0')
    return PORDU_ERR_UNESCAPABLE;
  return 0;
}

// Builds (or, with piece.out null, measures) the piece for `field`.
// Returns 0 or the error number of the first check that fails.
int BuildPiece(const CsvContext& context, bool append, const char* field,
               std::size_t fieldLength, std::uint64_t lineSize, Piece* piece) {
  const std::size_t quoteLength = context.quoteLength;
  const std::size_t escapeLength = context.escapeLength;
  const char* end = field + fieldLength;
  if (append) piece->Add(context.delimiter, context.delimiterLength);
  piece->Add(context.quote, quoteLength);
  const char* p = field;
  for (;;) {
    const char* r = nullptr;
    const char* special = nullptr;
    int status = NextSpecial(context, p, end, &r, &special);
    if (status != 0) return status;
    if (r == nullptr) break;
    const std::size_t before = static_cast<std::size_t>(r - p);
    const std::size_t specialLength = special == context.delimiter ? context.delimiterLength
                                      : special == context.quote   ? quoteLength
                                                                   : escapeLength;
    if (piece->length + before + escapeLength + specialLength + 1 > lineSize)
      return PORDU_ERR_ESCSMALL;
    piece->Add(p, before);
    piece->Add(context.escape, escapeLength);
    piece->Add(special, specialLength);
    p = r + specialLength;
  }
  const std::size_t rest = static_cast<std::size_t>(end - p);
  if (piece->length + rest + 1 > lineSize) return PORDU_ERR_RESTSMALL;
  piece->Add(p, rest);
  piece->Add(context.quote, quoteLength);
  return 0;
}

// The quoted piece under the usual settings (a one-byte delimiter and quote
// and an escape of at most one byte), written behind the line's text in one
// pass, where the longest piece the field could make fits: no check can
// fail then.  The quote is found as NextSpecial finds it: every byte is a
// character start where the page has no lead bytes, and so is a quote below
// 0x80 under UTF-8 (it never lies inside a sequence); in a double-byte page
// a lead byte takes the byte behind it along.  False when this does not
// serve; nothing is written then.
using Word = std::uint64_t;
constexpr Word kOnes = ~Word{0} / 0xFF;
constexpr Word kLow7 = kOnes * 0x7F;
constexpr Word kHigh = kOnes * 0x80;

inline Word ZeroBytes(Word x) { return ~(((x & kLow7) + kLow7) | x | kLow7); }

bool BuildQuotedInOnePass(const CsvContext& context, bool append, const char* field,
                          std::size_t fieldLength, char* line, std::size_t present,
                          std::uint64_t lineSize) {
  if (context.delimiterLength != 1 || context.quoteLength != 1 || context.escapeLength > 1)
    return false;
  const unsigned char quote = static_cast<unsigned char>(context.quote[0]);
  const bool* lead = plat::detail::g_leadBytes;
  if (lead[quote]) return false;
  const bool leadBytes = lead[0x81] || lead[0xC2];
  const bool doubleByte = leadBytes && !plat::detail::g_utf8;
  if (leadBytes && !doubleByte && quote >= 0x80) return false;
  const std::size_t escapeLength = context.escapeLength;
  const std::uint64_t longest =
      (append ? 1 : 0) + 2 + std::uint64_t{fieldLength} * (1 + escapeLength);
  if (present >= lineSize || present + longest + 1 > lineSize) return false;

  char* o = line + present;
  if (append) *o++ = context.delimiter[0];
  *o++ = static_cast<char>(quote);
  const char* p = field;
  const char* const end = field + fieldLength;
  const Word quotes = kOnes * quote;
  for (;;) {
    // Eight bytes at a time up to the next byte that needs a look.  A word
    // stored whole lands inside what the rest of the piece overwrites: each
    // byte left in the field gives at least one, and the closing quote
    // and the terminator follow.
    while (end - p >= 8) {
      Word w;
      std::memcpy(&w, p, 8);
      Word marked = ZeroBytes(w ^ quotes);
      if (doubleByte) marked |= w & kHigh;
      std::memcpy(o, &w, 8);
      if (marked == 0) {
        p += 8;
        o += 8;
        continue;
      }
      std::size_t n;
      if constexpr (std::endian::native == std::endian::little)
        n = static_cast<std::size_t>(std::countr_zero(marked)) / 8;
      else
        n = static_cast<std::size_t>(std::countl_zero(marked)) / 8;
      p += n;
      o += n;
      break;
    }
    if (p >= end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == quote) {
      if (escapeLength != 0) *o++ = context.escape[0];
      *o++ = static_cast<char>(quote);
      ++p;
    } else if (doubleByte && lead[c] && p + 1 < end) {
      *o++ = p[0];
      *o++ = p[1];
      p += 2;
    } else {
      *o++ = static_cast<char>(c);
      ++p;
    }
  }
  *o++ = static_cast<char>(quote);
  *o = '\0';
  return true;
}

// A piece that fits this work area is built in one pass and copied behind
// the line's text; a longer one is measured first and then built in place.
// The area holds the closing quote that may overrun the last size check.
constexpr std::size_t kWorkArea = 1024;

}  // namespace

int BuildLine(CsvContext* context, int append, const char* field, char* line,
              std::uint32_t lineSize) {
  if (field == nullptr) return Fail(context, PORDU_ERR_BUILDNULL);
  const std::size_t fieldLength = std::strlen(field);
  if (lineSize < fieldLength + 1) return Fail(context, PORDU_ERR_FIELDLONG);
  if (line == nullptr) return Fail(context, PORDU_ERR_BUILDNULL);
  if (append == 0) std::memset(line, 0, lineSize);
  // A line that is not terminated within its buffer has no room for more.
  const void* terminator = std::memchr(line, '\0', lineSize);
  const std::size_t present =
      terminator != nullptr ? static_cast<std::size_t>(static_cast<const char*>(terminator) - line)
                            : lineSize;

  if (BuildQuotedInOnePass(*context, append != 0, field, fieldLength, line, present, lineSize))
    return 0;

  // Most fields hold no special text: the piece is then the delimiter, the
  // quotes and the field, measured and written in one go.
  const char* special = nullptr;
  const char* at = nullptr;
  if (NextSpecial(*context, field, field + fieldLength, &at, &special) == 0 && at == nullptr) {
    const std::uint64_t lead =
        (append != 0 ? context->delimiterLength : 0) + std::uint64_t{context->quoteLength};
    if (lead + fieldLength + 1 > lineSize) return Fail(context, PORDU_ERR_RESTSMALL);
    const std::uint64_t length = lead + fieldLength + context->quoteLength;
    if (present == lineSize || present + length + 1 > lineSize)
      return Fail(context, PORDU_ERR_LINESMALL);
    char* p = line + present;
    if (context->delimiterLength == 1 && context->quoteLength <= 1) {
      // The usual settings: single bytes put in place, no copies of them.
      if (append != 0) *p++ = context->delimiter[0];
      if (context->quoteLength != 0) *p++ = context->quote[0];
      std::memcpy(p, field, fieldLength);
      p += fieldLength;
      if (context->quoteLength != 0) *p++ = context->quote[0];
      *p = '\0';
      return 0;
    }
    Piece piece{p, 0};
    if (append != 0) piece.Add(context->delimiter, context->delimiterLength);
    piece.Add(context->quote, context->quoteLength);
    piece.Add(field, fieldLength);
    piece.Add(context->quote, context->quoteLength);
    line[present + piece.length] = '\0';
    return 0;
  }

  if (std::uint64_t{lineSize} + context->quoteLength <= kWorkArea) {
    char work[kWorkArea];
    Piece piece{work, 0};
    const int status = BuildPiece(*context, append != 0, field, fieldLength, lineSize, &piece);
    if (status != 0) return Fail(context, status);
    if (present == lineSize || present + piece.length + 1 > lineSize)
      return Fail(context, PORDU_ERR_LINESMALL);
    std::memcpy(line + present, work, piece.length);
    line[present + piece.length] = '\0';
    return 0;
  }

  Piece measure{nullptr, 0};
  const int status = BuildPiece(*context, append != 0, field, fieldLength, lineSize, &measure);
  if (status != 0) return Fail(context, status);
  if (present == lineSize || present + measure.length + 1 > lineSize)
    return Fail(context, PORDU_ERR_LINESMALL);
  Piece piece{line + present, 0};
  BuildPiece(*context, append != 0, field, fieldLength, lineSize, &piece);
  line[present + piece.length] = '\0';
  return 0;
}

}  // namespace rimla::csv

using rimla::csv::CsvContext;

extern "C" int RIMLA_STDCALL PORDU_CreateLine(int id, int append, const char* field,
                                              char* line, unsigned int lineSize) {
  rimla::platform::QuickCallScope call;
  if (call.Nested()) return rimla::csv::RefuseNestedCall();
  CsvContext* context = rimla::csv::FindCsvContext(id, nullptr);
  if (context == nullptr) return -1;
  return rimla::csv::BuildLine(context, append, field, line, lineSize);
}
