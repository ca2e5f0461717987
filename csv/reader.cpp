// reader.cpp -- reading a delimited line: one field by its number, or the
// number of fields.
//
// A read of field n scans the line from its start, except where the same
// thread's last read already passed over the line's first fields: a host
// that reads every field of a line by number then pays for each field once,
// not for the whole line up to it at every call.  What that read learnt is
// used only when the bytes that decided it are still the ones it saw, under
// the same settings of the same context and the same code page, so the
// result is always that of a scan from the start.
// The field is cleaned in two passes over the raw text (measure, then copy),
// so no work copy of the line is allocated and the caller's buffer receives
// the field only when it fits.
#include <bit>
#include <cstdlib>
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
  const char* next;      // where field k + 1 starts; null after the last field
  std::int32_t fields;   // when the scan ran off the end: fields seen
  bool verbatim;         // no quote or escape in the raw text: cleaning copies it
  // The word walk's count of the quotes in the raw text, and where the
  // last of them begins (the other scans leave them at 0).
  std::size_t quotes;
  const char* lastQuote;
};

// The settings of a context, measured once per call.
struct Settings {
  Text delimiter;
  Text quote;
  Text escape;
  bool escapeTest;  // quote and escape differ and escape is not empty
  bool merge;
  bool oneByte;     // single-byte delimiter and quote: one fused pass
  // Whether a byte at or above 0x80 may begin a character that hides a
  // delimiter or a quote: in a double-byte page, and under UTF-8 when either
  // is no ASCII byte (an ASCII byte never lies inside a UTF-8 sequence).
  // Every page's lead bytes are at or above 0x80, so below that every byte
  // is a character of its own; and every page with lead bytes has 0x81
  // (the double-byte pages) or C2 (UTF-8) among them.
  bool highBytesMatter;

  explicit Settings(const CsvContext& context)
      : delimiter{context.delimiter, context.delimiterLength},
        quote{context.quote, context.quoteLength},
        escape{context.escape, context.escapeLength},
        escapeTest(escape.length != 0 && !context.quoteIsEscape),
        merge((context.options & PORDU_OPT_MERGE) != 0),
        oneByte(delimiter.length == 1 && quote.length <= 1 &&
                (quote.length == 0 ||
                 !plat::detail::g_leadBytes[static_cast<unsigned char>(quote.data[0])])),
        highBytesMatter(HighBytesMatter(static_cast<unsigned char>(delimiter.data[0]),
                                        quote.length != 0 ? static_cast<unsigned char>(quote.data[0])
                                                          : 0)) {}

  static bool HighBytesMatter(unsigned char delimiter, unsigned char quote) {
    if (!plat::detail::g_leadBytes[0x81] && !plat::detail::g_leadBytes[0xC2]) return false;
    return !plat::detail::g_utf8 || delimiter >= 0x80 || quote >= 0x80;
  }
};

// The usual settings in the few bytes that the walks test: a one-byte
// delimiter and a quote of at most one byte that is no lead byte, and no
// escape test (the escape is the quote, or there is none).
struct ByteSettings {
  unsigned char delimiter;
  unsigned char quote;  // the delimiter when quoting is off
  bool quoting;
  bool merge;
  bool high;            // Settings::highBytesMatter
};

// Whether a context's settings are the usual ones, under the page in force:
// what Settings gives as oneByte && !escapeTest, read from the context.
inline bool UsualBytes(const CsvContext& c) {
  return c.delimiterLength == 1 && c.quoteLength <= 1 &&
         (c.escapeLength == 0 || c.quoteIsEscape) &&
         (c.quoteLength == 0 || !plat::detail::g_leadBytes[static_cast<unsigned char>(c.quote[0])]);
}

inline ByteSettings ByteSettingsOf(const CsvContext& c) {
  ByteSettings b;
  b.delimiter = static_cast<unsigned char>(c.delimiter[0]);
  b.quoting = c.quoteLength != 0;
  b.quote = b.quoting ? static_cast<unsigned char>(c.quote[0]) : b.delimiter;
  b.merge = (c.options & PORDU_OPT_MERGE) != 0;
  b.high = Settings::HighBytesMatter(b.delimiter, b.quoting ? b.quote : 0);
  return b;
}

// The next delimiter from `p`, adding to `quotes` every quote that begins
// before it.  With a one-byte delimiter and quote both searches are one walk
// over the same characters: a quote that is no lead byte ends where the
// next character starts, so resuming after it keeps the walk in step.
const char* FindDelimiter(const Settings& s, const char* p, const char* end,
                          std::uint64_t* quotes) {
  if (s.oneByte) {
    const char delimiter = s.delimiter.data[0];
    const int quote = s.quote.length != 0 ? static_cast<unsigned char>(s.quote.data[0]) : -1;
    while (p < end) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == static_cast<unsigned char>(delimiter)) return p;
      if (c == quote) ++*quotes;
      p += plat::CharacterLength(p, end);
    }
    return nullptr;
  }
  const char* d = Find(p, end, s.delimiter);
  if (s.quote.length != 0) {
    for (const char* q = FindBefore(p, d, end, s.quote); q != nullptr;
         q = FindBefore(q + s.quote.length, d, end, s.quote))
      ++*quotes;
  }
  return d;
}

// Locates field `index`, scanning from `from`, where field `k` begins.
// Returns 0 with the raw text, or the error number (4104, 4119).  A field
// boundary resets the whole scan state, so starting at a field's beginning
// gives what a scan from the line's start gives.  An index that never
// matches (a negative one) runs the scan to the end, and `fields` tells how
// many fields it saw.
// The field that begins at `f` and ends at `d` (the next field begins at
// `next`, null after the last field).
int Found(Scan* scan, const char* f, const char* d, const char* next) {
  scan->raw = f;
  scan->rawLength = static_cast<std::size_t>(d - f);
  scan->next = next;
  return 0;
}

// The scan ran off the end of the line in field k, which began at `f`: the
// line's last field, less a line feed at its end, when it is the one asked
// for.
int LastField(Scan* scan, const char* f, const char* end, std::int32_t k, std::int32_t index) {
  scan->fields = k + 1;
  if (k != index) return PORDU_ERR_NOFIELD;
  if (end > f && end[-1] == '\n') --end;
  return Found(scan, f, end, nullptr);
}

// The usual settings in one walk: a one-byte delimiter and quote, and no
// escape test (the escape is the quote, or there is none).  A delimiter
// ends a field where the quotes seen in the field are even, exactly as the
// general scan below decides.
int LocateFieldInOneWalk(const Settings& s, const char* from, const char* end, std::int32_t k,
                         std::int32_t index, Scan* scan) {
  const unsigned char delimiter = static_cast<unsigned char>(s.delimiter.data[0]);
  const int quote = s.quote.length != 0 ? static_cast<unsigned char>(s.quote.data[0]) : -1;
  const char* f = from;
  bool inQuotes = false;
  for (const char* p = from; p < end;) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == delimiter && inQuotes) {
      ++p;  // the scan goes on right behind a delimiter inside quotes
      continue;
    }
    if (c == delimiter) {
      const char* n = p + 1;
      if (s.merge)
        while (n < end && static_cast<unsigned char>(*n) == delimiter) ++n;
      if (k == index) return Found(scan, f, p, n);
      f = p = n;
      ++k;
      continue;
    }
    if (c == quote) inQuotes = !inQuotes;
    p += plat::CharacterLength(p, end);
  }
  if (inQuotes) return PORDU_ERR_OPENQUOTE;
  return LastField(scan, f, end, k, index);
}

// The one walk a word at a time: the bytes that need a look (the delimiter,
// the quote and, where they matter, bytes at or above 0x80) are found in a
// whole word at once, and the walk decides at each of them exactly as the
// byte walk above does.  Every byte passed over between them is a
// character of one byte that is neither, so the walk stays on character
// starts.  Words are plain integers, so both targets take the same path.
using Word = std::uintptr_t;
constexpr Word kOnes = ~Word{0} / 0xFF;
constexpr Word kLow7 = kOnes * 0x7F;
constexpr Word kHigh = kOnes * 0x80;

// 0x80 in each byte of `x` that is zero and nothing elsewhere: no carry
// runs from one byte into the next.
inline Word ZeroBytes(Word x) { return ~(((x & kLow7) + kLow7) | x | kLow7); }

// The offset of the first byte marked in `mask` (not zero) in memory order.
inline std::size_t FirstMarked(Word mask) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  else
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
}

[[gnu::always_inline]] inline int LocateFieldInWideWalk(const ByteSettings& s, const char* from,
                                                        const char* end, std::int32_t k,
                                                        std::int32_t index, Scan* scan) {
  const unsigned char delimiter = s.delimiter;
  const bool quoting = s.quoting;
  const unsigned char quote = s.quote;
  const bool high = s.high;
  const Word delimiters = kOnes * delimiter;
  const Word quotes = kOnes * quote;
  const char* f = from;
  bool inQuotes = false;
  std::size_t quoted = 0;  // the quotes seen in field k
  const char* lastQuote = nullptr;
  const char* p = from;  // every byte before it is decided
  // Decides the byte at `q`, one that needs a look; true when field
  // `index` ends there.
  auto look = [&](const char* q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == delimiter) {
      if (inQuotes) {
        p = q + 1;  // the scan goes on right behind a delimiter inside quotes
        return false;
      }
      const char* n = q + 1;
      if (s.merge)
        while (n < end && static_cast<unsigned char>(*n) == delimiter) ++n;
      if (k == index) {
        // Without the escape test the escape is the quote or nothing.
        scan->verbatim = quoted == 0;
        scan->quotes = quoted;
        scan->lastQuote = lastQuote;
        Found(scan, f, q, n);
        return true;
      }
      f = p = n;
      ++k;
      quoted = 0;
      return false;
    }
    if (quoting && c == quote) {
      inQuotes = !inQuotes;
      ++quoted;
      lastQuote = q;
      p = q + 1;
      return false;
    }
    p = q + plat::CharacterLength(q, end);
    return false;
  };
  while (static_cast<std::size_t>(end - p) >= sizeof(Word)) {
    const char* base = p;
    Word w;
    std::memcpy(&w, base, sizeof w);
    Word marked = ZeroBytes(w ^ delimiters) | ZeroBytes(w ^ quotes);
    if (high) marked |= w & kHigh;
    // Each marked byte in turn, but those that the one before took with it
    // (the rest of a merged run, of a longer character).
    for (; marked != 0; marked &= marked - 1) {
      const char* q = base + FirstMarked(marked);
      if (q >= p && look(q)) return 0;
    }
    if (p < base + sizeof(Word)) p = base + sizeof(Word);
  }
  for (; p < end;) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == delimiter || c == quote || (high && c >= 0x80)) {
      if (look(p)) return 0;
    } else {
      ++p;
    }
  }
  if (inQuotes) return PORDU_ERR_OPENQUOTE;
  scan->verbatim = quoted == 0;
  scan->quotes = quoted;
  scan->lastQuote = lastQuote;
  return LastField(scan, f, end, k, index);
}

ScanKind g_scan = ScanKind::kWide;

int LocateField(const Settings& s, const char* from, const char* end, std::int32_t k,
                std::int32_t index, Scan* scan) {
  if (g_scan == ScanKind::kWide && s.oneByte && !s.escapeTest) {
    ByteSettings b;
    b.delimiter = static_cast<unsigned char>(s.delimiter.data[0]);
    b.quoting = s.quote.length != 0;
    b.quote = b.quoting ? static_cast<unsigned char>(s.quote.data[0]) : b.delimiter;
    b.merge = s.merge;
    b.high = s.highBytesMatter;
    return LocateFieldInWideWalk(b, from, end, k, index, scan);
  }
  if (g_scan != ScanKind::kGeneral && s.oneByte && !s.escapeTest)
    return LocateFieldInOneWalk(s, from, end, k, index, scan);
  const char* p = from;  // where the next search starts
  const char* f = from;  // start of the current field
  std::uint64_t quotes = 0;
  for (;;) {
    const char* d = FindDelimiter(s, p, end, &quotes);
    if (quotes % 2 != 0) {
      if (d == nullptr) return PORDU_ERR_OPENQUOTE;
      p = d + s.delimiter.length;
      continue;
    }
    if (d == nullptr) return LastField(scan, f, end, k, index);
    if (quotes == 0 && s.escapeTest) {
      const char* lastEnd = nullptr;
      for (const char* e = FindBefore(p, d, end, s.escape); e != nullptr;) {
        lastEnd = e + s.escape.length;
        const char* next = lastEnd + 1;  // the escape and the byte after it
        e = next < end ? FindBefore(next, d, end, s.escape) : nullptr;
      }
      if (lastEnd == d) {
        p = d + s.delimiter.length;
        continue;
      }
    }
    const char* n = d + s.delimiter.length;
    if (s.merge) {
      while (static_cast<std::size_t>(end - n) >= s.delimiter.length &&
             std::memcmp(n, s.delimiter.data, s.delimiter.length) == 0)
        n += s.delimiter.length;
    }
    if (k == index) return Found(scan, f, d, n);
    f = p = n;
    ++k;
    quotes = 0;
  }
}

// Undoes quoting and escaping of a raw field.  Returns the cleaned length;
// writes the text (not its terminator) to `out` when `out` is given.
std::size_t CleanField(const Settings& s, const char* raw, std::size_t length, char* out) {
  const Text& quote = s.quote;
  const Text& escape = s.escape;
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
    const std::size_t width = plat::CharacterLength(kept, end);
    emit(kept, kept + width);
    p = kept + width;
  }
  emit(p, end);
  return written;
}

// memcpy for the few bytes of a usual field or of the bytes a read keeps:
// a call of the library's would cost more than the copy.  Every byte read
// lies in the source's `n` bytes.
inline void CopyBytes(char* to, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Cleans a located field into `out` when it fits: 0, or 4110.  Cleaning
// never lengthens a text, so a raw text shorter than the buffer is cleaned
// straight into it; only a longer one is measured first.
int Deliver(const Settings& s, const Scan& scan, char* out, std::uint32_t outSize) {
  if (scan.verbatim) {
    if (scan.rawLength >= outSize) return PORDU_ERR_OUTSMALL;
    CopyBytes(out, scan.raw, scan.rawLength);
    out[scan.rawLength] = '\0';
    return 0;
  }
  if (scan.rawLength >= outSize &&
      CleanField(s, scan.raw, scan.rawLength, nullptr) >= outSize)
    return PORDU_ERR_OUTSMALL;
  out[CleanField(s, scan.raw, scan.rawLength, out)] = '\0';
  return 0;
}

// Where the last read of this thread found the field after the one it
// read: field `index` begins `offset` bytes into the line.  Every field
// boundary resets the whole state of a scan, so a scan from there gives what
// a scan from the line's start gives, as long as every byte that decided
// the boundaries before it is the same, and the settings and the code page
// are.  Those bytes run a little past the boundary: a run of delimiters is
// merged up to the first byte that is none, a quote or an escape that
// begins before the boundary may reach beyond it, and a UTF-8 sequence
// before it is told from a stray byte by up to three bytes behind its
// start.  `seen` holds the bytes up to `guard`, the terminator included
// where the line ended before.  A line whose fields run past the copy is
// read from its start.
constexpr std::size_t kResumeBytes = 1024;

struct Resume {
  const CsvContext* context;  // null: nothing to resume
  std::uint64_t settingsStamp;
  int codePage;
  std::int32_t index;
  std::size_t offset;
  std::size_t guard;
  char seen[kResumeBytes];
};

// One per thread, made at the thread's first read: reads of other threads
// neither see it nor change it, and a nested call (a signal handler) is
// refused before it reads a line.  It is the platform's per-thread block
// rather than a thread_local: one of these would be allocated behind the
// library's back at a thread's first use (and a failure there ends the
// process), where a block that cannot be had here only means a read from
// the line's start.
Resume* ThreadResume() {
  Resume* r = static_cast<Resume*>(plat::ThreadScratch());
  if (r == nullptr) {
    // A read leaves cancellation as the host set it; not in the allocator.
    plat::CancellationOff notHere;
    r = static_cast<Resume*>(std::calloc(1, sizeof(Resume)));
    if (r != nullptr && !plat::SetThreadScratch(r)) {
      std::free(r);
      r = nullptr;
    }
  }
  return r;
}
bool g_resume = true;

// How many bytes past a field boundary may have decided it.
std::size_t Lookahead(const Settings& s) {
  std::size_t extra = 3;
  if (s.delimiter.length > extra) extra = s.delimiter.length;
  if (s.quote.length > extra) extra = s.quote.length;
  if (s.escape.length > extra) extra = s.escape.length;
  return extra;
}

}  // namespace

void UseScan(ScanKind kind) { g_scan = kind; }
void UseResume(bool on) {
  g_resume = on;
  if (Resume* r = ThreadResume()) r->context = nullptr;
}

int ReadField(CsvContext* context, const char* line, std::int32_t index, char* out,
              std::uint32_t outSize) {
  if (line == nullptr || out == nullptr) return Fail(context, PORDU_ERR_READNULL);
  std::memset(out, 0, outSize);
  // The usual settings take the word walk straight from the context; the
  // others build the settings in full.
  const bool usual = g_scan == ScanKind::kWide && UsualBytes(*context);
  const std::size_t length = std::strlen(line);
  Resume* const kept = ThreadResume();
  const int codePage = plat::CodePage();
  const char* from = line;
  std::int32_t k = 0;
  std::size_t known = 0;  // bytes of the line that `seen` holds as they are
  if (kept != nullptr && kept->index <= index && kept->context == context &&
      kept->settingsStamp == context->settingsStamp && kept->codePage == codePage &&
      kept->guard <= length + 1 && std::memcmp(line, kept->seen, kept->guard) == 0) {
    from = line + kept->offset;
    k = kept->index;
    known = kept->guard;
  }
  Scan scan{};
  int status;
  std::size_t lookahead;
  if (usual) {
    status = LocateFieldInWideWalk(ByteSettingsOf(*context), from, line + length, k, index, &scan);
    lookahead = 3;  // what Lookahead gives for texts of one byte
  } else {
    const Settings s(*context);
    status = LocateField(s, from, line + length, k, index, &scan);
    lookahead = Lookahead(s);
  }
  std::size_t guard = 0;
  if (status == 0 && scan.next != nullptr) {
    guard = static_cast<std::size_t>(scan.next - line) + lookahead;
    if (guard > length + 1) guard = length + 1;
  }
  if (kept == nullptr) {
    // Nothing to keep for the next read.
  } else if (g_resume && guard != 0 && guard <= kResumeBytes) {
    Resume& r = *kept;
    if (guard > known) CopyBytes(r.seen + known, line + known, guard - known);
    r.context = context;
    r.settingsStamp = context->settingsStamp;
    r.codePage = codePage;
    r.index = index + 1;
    r.offset = static_cast<std::size_t>(scan.next - line);
    r.guard = guard;
  } else if (status == 0) {
    kept->context = nullptr;
  }
  if (status == 0) {
    if (scan.verbatim) {
      if (scan.rawLength >= outSize) return Fail(context, PORDU_ERR_OUTSMALL);
      CopyBytes(out, scan.raw, scan.rawLength);
      out[scan.rawLength] = '\0';
      return 0;
    }
    if (usual && scan.quotes == 2 && scan.rawLength >= 2 && scan.raw[0] == context->quote[0] &&
        scan.lastQuote == scan.raw + scan.rawLength - 1) {
      // A field in quotes with no quote character inside: cleaning takes
      // the two off and finds no escape (under these settings the escape is
      // the quote or nothing).
      if (scan.rawLength - 2 >= outSize) return Fail(context, PORDU_ERR_OUTSMALL);
      CopyBytes(out, scan.raw + 1, scan.rawLength - 2);
      out[scan.rawLength - 2] = '\0';
      return 0;
    }
    status = Deliver(Settings(*context), scan, out, outSize);
  }
  return status != 0 ? Fail(context, status) : 0;
}

// Counting reads the fields 0, 1, 2, ... until one is missing.  The scan for
// a field number that never matches walks exactly the path those reads walk,
// so one scan gives the same count and the same error number.
int CountFields(CsvContext* context, const char* line) {
  if (line == nullptr) return Fail(context, PORDU_ERR_COUNTNULL);
  if (*line == '\0') return 0;
  const Settings s(*context);
  Scan scan{};
  const int status = LocateField(s, line, line + std::strlen(line), 0, -1, &scan);
  Fail(context, status);
  return status == PORDU_ERR_NOFIELD ? scan.fields : -1;
}

int ReadNextField(CsvContext* context, FieldCursor* cursor, char* out, std::uint32_t outSize) {
  std::memset(out, 0, outSize);
  if (cursor->next == nullptr) return Fail(context, cursor->status);
  const Settings s(*context);
  Scan scan{};
  int status = LocateField(s, cursor->next, cursor->end, cursor->index, cursor->index, &scan);
  ++cursor->index;
  cursor->next = status == 0 ? scan.next : nullptr;
  // Past the last field every read fails as a read of a missing field does.
  cursor->status = status == 0 ? PORDU_ERR_NOFIELD : status;
  if (status == 0) status = Deliver(s, scan, out, outSize);
  return status != 0 ? Fail(context, status) : 0;
}

}  // namespace rimla::csv

using rimla::csv::CsvContext;

extern "C" {

int RIMLA_STDCALL PORDU_GetFieldAsString(int id, const char* line, int index, char* out,
                                         unsigned int outSize) {
  rimla::platform::QuickCallScope call;
  if (call.Nested()) return rimla::csv::RefuseNestedCall();
  CsvContext* context = rimla::csv::FindCsvContext(id, nullptr);
  if (context == nullptr) return -1;
  return rimla::csv::ReadField(context, line, index, out, outSize);
}

int RIMLA_STDCALL PORDU_GetFieldCount(int id, const char* line) {
  rimla::platform::QuickCallScope call;
  if (call.Nested()) return rimla::csv::RefuseNestedCall();
  CsvContext* context = rimla::csv::FindCsvContext(id, nullptr);
  if (context == nullptr) return -1;
  return rimla::csv::CountFields(context, line);
}

}  // extern "C"
