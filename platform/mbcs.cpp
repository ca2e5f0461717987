// mbcs.cpp -- multi-byte character sets without any OS call: the lead-byte
// tables, the length of a character, the whole-character substring search
// and the lead test.  The double-byte pages and UTF-8 (65001) are known.
//
// The process's code page is installed once at load by the backend; after
// that the table is only read, so no lock is needed.
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace rimla::platform {
namespace {

bool g_hasLeadBytes = false;

// The backend takes the code page in a load-time step of its own object
// file.  Linked from a static archive, a program that uses only the
// functions here would leave that file out and run with no code page, so
// this file holds a reference to the backend.
__attribute__((used)) std::size_t (*const g_backend)(char*, std::size_t) = &HostPath;

void MarkRange(bool table[256], int first, int last) {
  for (int b = first; b <= last; ++b) table[b] = true;
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

namespace detail {

int g_codePage = 0;
bool g_leadBytes[256] = {};
bool g_utf8 = false;

std::size_t Utf8Length(const char* p, const char* end) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
  const unsigned char lead = s[0];
  // The second byte's range rules out overlong forms (E0, F0), surrogates
  // (ED) and code points above U+10FFFF (F4).
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  // Each byte is read only after the one before it proved to be part of the
  // sequence, so a zero byte (never a continuation) stops the reading.
  if (end != nullptr && end - p < static_cast<std::ptrdiff_t>(length)) return 1;
  if (s[1] < low || s[1] > high) return 1;
  for (std::size_t k = 2; k < length; ++k)
    if (!IsContinuation(s[k])) return 1;
  return length;
}

}  // namespace detail

using detail::g_leadBytes;

bool FillLeadBytes(int codePage, bool table[256]) {
  for (int b = 0; b < 256; ++b) table[b] = false;
  switch (codePage) {
    case 932:
      MarkRange(table, 0x81, 0x9F);
      MarkRange(table, 0xE0, 0xFC);
      return true;
    case 936:
    case 949:
    case 950:
      MarkRange(table, 0x81, 0xFE);
      return true;
    case 1361:
      MarkRange(table, 0x81, 0xD3);
      MarkRange(table, 0xD8, 0xDE);
      MarkRange(table, 0xE0, 0xF9);
      return true;
    case kUtf8CodePage:
      MarkRange(table, 0xC2, 0xF4);
      return true;
    default:
      return false;
  }
}

void SetCodePage(int codePage) {
  detail::g_codePage = codePage;
  g_hasLeadBytes = FillLeadBytes(codePage, g_leadBytes);
  detail::g_utf8 = codePage == kUtf8CodePage;
}

bool IsLeadByte(unsigned char byte) { return g_leadBytes[byte]; }

const bool* LeadByteTable() { return g_leadBytes; }

const char* FindText(const char* from, const char* end, const char* what,
                     std::size_t whatLength) {
  if (whatLength == 0 || from >= end || static_cast<std::size_t>(end - from) < whatLength)
    return nullptr;
  // Every header parse runs dozens of these searches: test the first byte
  // inline and compare the rest only where it matches.
  const unsigned char first = static_cast<unsigned char>(what[0]);
  const char* last = end - whatLength;  // the last place a match can start
  // Under UTF-8 a byte that is no continuation byte never lies inside a
  // character, so a match that starts with one is at a character start
  // wherever it is found.
  if (!g_hasLeadBytes || (detail::g_utf8 && !IsContinuation(first))) {
    for (const char* p = from; p <= last; ++p) {
      p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
      if (p == nullptr) return nullptr;
      if (std::memcmp(p + 1, what + 1, whatLength - 1) == 0) return p;
    }
    return nullptr;
  }
  const char* p = from;
  while (p <= last) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == first && std::memcmp(p + 1, what + 1, whatLength - 1) == 0) return p;
    // A lead byte whose trail is the terminator is the last character.
    p += CharacterLength(p, end);
  }
  return nullptr;
}

std::size_t CharacterBoundary(const char* text, const char* end, std::size_t limit) {
  if (!g_hasLeadBytes) return limit;
  const char* cut = text + limit;
  if (detail::g_utf8) {
    // A byte that is no continuation byte always begins a character, so
    // only the three bytes before the cut can begin one that straddles it.
    for (const char* q = cut; q > text && cut - q < 3;) {
      --q;
      if (!IsContinuation(*q)) {
        return q + CharacterLength(q, end) > cut ? static_cast<std::size_t>(q - text) : limit;
      }
    }
    return limit;
  }
  // Double-byte pages: a trail byte may look like anything, so count from
  // the start; eight bytes below 0x80 at a time, as no lead byte is one.
  const char* p = text;
  while (p < cut) {
    if (cut - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const char* next = p + CharacterLength(p, end);
    if (next > cut) return static_cast<std::size_t>(p - text);
    p = next;
  }
  return limit;
}

bool IsLeadAt(const char* start, const char* position) {
  const char* p = start;
  while (p < position) {
    if (*p == '\0') return false;
    // A lead byte before the terminator is a character of its own.
    p += CharacterLengthAt(p);
  }
  // Past it: `position` is a later byte of the character that began before.
  if (p != position) return false;
  if (detail::g_utf8) return CharacterLengthAt(position) > 1;
  return IsLeadByte(static_cast<unsigned char>(*position));
}

bool EqualNoCase(const char* a, const char* b) {
  for (;;) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    const std::size_t length = CharacterLengthAt(a);
    if (length > 1) {
      // Byte by byte: `b` may end inside the character.
      for (std::size_t k = 0; k < length; ++k)
        if (a[k] != b[k]) return false;
      a += length;
      b += length;
      continue;
    }
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    if (ca == '\0') return true;
    ++a;
    ++b;
  }
}

}  // namespace rimla::platform
