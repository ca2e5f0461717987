// reader.cpp -- reading a delimited line: one field by its number, or the
// number of fields.
//
// Every call scans the line from its start and keeps nothing for the next.
// The field is cleaned in two passes over the raw text (measure, then copy),
// so no work copy of the line is allocated and the caller's buffer receives
// the field only when it fits.
#include <cstring>

#include "csv/csv.h"
#include "platform/platform.h"
#include "rimla.h"

namespace rimla::csv {
namespace {

namespace plat = rimla::platform;

struct Text {
  const char* data;
  std::size_t length;
};

Text TextOf(const char* s) { return Text{s, std::strlen(s)}; }

const char* Find(const char* from, const char* end, Text what) {
  return plat::FindText(from, end, what.data, what.length);
}

// Find, for occurrences that begin before `before` only (all of them when
// `before` is null).  The search stops where no such occurrence can start,
// instead of running on to the end of the line: a line of n fields is then
// one pass, not n passes.  Stepping is the same as Find's from `from`, so the
// occurrences found are the same.
const char* FindBefore(const char* from, const char* before, const char* end, Text what) {
  if (before == nullptr) return Find(from, end, what);
  const char* limit = before + what.length - 1;
  if (limit > end) limit = end;
  if (from >= limit) return nullptr;
  const char* found = Find(from, limit, what);
  return found != nullptr && found < before ? found : nullptr;
}

struct Scan {
  const char* raw;       // the field's raw text
  std::size_t rawLength;
  std::int32_t fields;   // when the scan ran off the end: fields seen
};

// Locates field `index` of `line`.  Returns 0 with the raw text, or the
// error number (4104, 4119).  A negative index never matches, so the scan
// then runs to the end of the line and `fields` tells how many it saw.
int LocateField(const CsvContext& context, const char* line, std::int32_t index,
                Scan* scan) {
  const Text delimiter = TextOf(context.delimiter);
  const Text quote = TextOf(context.quote);
  const Text escape = TextOf(context.escape);
  const bool escapeTest = escape.length != 0 &&
                          std::strcmp(context.quote, context.escape) != 0;
  const bool merge = (context.options & PORDU_OPT_MERGE) != 0;
  const char* end = line + std::strlen(line);

  const char* p = line;  // where the next search starts
  const char* f = line;  // start of the current field
  std::int32_t k = 0;    // number of the current field
  std::uint64_t quotes = 0;
  for (;;) {
    const char* d = Find(p, end, delimiter);
    if (quote.length != 0) {
      for (const char* q = FindBefore(p, d, end, quote); q != nullptr;
           q = FindBefore(q + quote.length, d, end, quote))
        ++quotes;
    }
    if (quotes % 2 != 0) {
      if (d == nullptr) return PORDU_ERR_OPENQUOTE;
      p = d + delimiter.length;
      continue;
    }
    if (d == nullptr) {
      scan->fields = k + 1;
      if (k != index) return PORDU_ERR_NOFIELD;
      std::size_t length = static_cast<std::size_t>(end - f);
      if (length > 0 && f[length - 1] == '\n') --length;
      scan->raw = f;
      scan->rawLength = length;
      return 0;
    }
    if (quotes == 0 && escapeTest) {
      const char* lastEnd = nullptr;
      for (const char* e = FindBefore(p, d, end, escape); e != nullptr;) {
        lastEnd = e + escape.length;
        const char* next = lastEnd + 1;  // the escape and the byte after it
        e = next < end ? FindBefore(next, d, end, escape) : nullptr;
      }
      if (lastEnd == d) {
        p = d + delimiter.length;
        continue;
      }
    }
    if (k == index) {
      scan->raw = f;
      scan->rawLength = static_cast<std::size_t>(d - f);
      return 0;
    }
    const char* n = d + delimiter.length;
    if (merge) {
      while (static_cast<std::size_t>(end - n) >= delimiter.length &&
             std::memcmp(n, delimiter.data, delimiter.length) == 0)
        n += delimiter.length;
    }
    f = p = n;
    ++k;
    quotes = 0;
  }
}

// Undoes quoting and escaping of a raw field.  Returns the cleaned length;
// writes the text (not its terminator) to `out` when `out` is given.
std::size_t CleanField(const CsvContext& context, const char* raw, std::size_t length,
                       char* out) {
  const Text quote = TextOf(context.quote);
  const Text escape = TextOf(context.escape);
  const char* begin = raw;
  const char* end = raw + length;
  if (quote.length != 0 && length >= quote.length &&
      std::memcmp(begin, quote.data, quote.length) == 0) {
    begin += quote.length;
    if (static_cast<std::size_t>(end - begin) >= quote.length &&
        std::memcmp(end - quote.length, quote.data, quote.length) == 0)
      end -= quote.length;
  }
  std::size_t written = 0;
  auto emit = [&](const char* from, const char* to) {
    if (out != nullptr) std::memcpy(out + written, from, static_cast<std::size_t>(to - from));
    written += static_cast<std::size_t>(to - from);
  };
  if (escape.length == 0) {
    emit(begin, end);
    return written;
  }
  const char* p = begin;
  while (p < end) {
    const char* e = Find(p, end, escape);
    if (e == nullptr) break;
    emit(p, e);
    const char* kept = e + escape.length;  // the character behind the escape
    if (kept >= end) {
      p = end;
      break;
    }
    std::size_t width =
        plat::IsLeadByte(static_cast<unsigned char>(*kept)) && kept + 1 < end ? 2 : 1;
    emit(kept, kept + width);
    p = kept + width;
  }
  emit(p, end);
  return written;
}

}  // namespace
}  // namespace rimla::csv

using rimla::csv::CsvContext;

extern "C" {

int RIMLA_STDCALL PORDU_GetFieldAsString(int id, const char* line, int index, char* out,
                                         unsigned int outSize) {
  CsvContext* context = rimla::csv::FindCsvContext(id, nullptr);
  if (context == nullptr) return -1;
  if (line == nullptr || out == nullptr)
    return rimla::csv::Fail(context, PORDU_ERR_READNULL);
  std::memset(out, 0, outSize);
  rimla::csv::Scan scan{};
  int status = rimla::csv::LocateField(*context, line, index, &scan);
  if (status != 0) return rimla::csv::Fail(context, status);
  std::size_t length = rimla::csv::CleanField(*context, scan.raw, scan.rawLength, nullptr);
  if (length >= outSize) return rimla::csv::Fail(context, PORDU_ERR_OUTSMALL);
  rimla::csv::CleanField(*context, scan.raw, scan.rawLength, out);
  out[length] = '\0';
  return 0;
}

// Counting reads the fields 0, 1, 2, ... until one is missing.  The scan for
// a field number that never matches walks exactly the path those reads walk,
// so one scan gives the same count and the same error number.
int RIMLA_STDCALL PORDU_GetFieldCount(int id, const char* line) {
  CsvContext* context = rimla::csv::FindCsvContext(id, nullptr);
  if (context == nullptr) return -1;
  if (line == nullptr) return rimla::csv::Fail(context, PORDU_ERR_COUNTNULL);
  if (*line == '\0') return 0;
  rimla::csv::Scan scan{};
  int status = rimla::csv::LocateField(*context, line, -1, &scan);
  rimla::csv::Fail(context, status);
  if (status != PORDU_ERR_NOFIELD) return -1;
  return scan.fields;
}

}  // extern "C"
