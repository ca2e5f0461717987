// mbcs.cpp -- double-byte character sets without any OS call: the lead-byte
// tables, the whole-character substring search and the lead test.
//
// The process's code page is installed once at load by the backend; after
// that the table is only read, so no lock is needed.
#include <cstring>

#include "platform/platform.h"

namespace rimla::platform {
namespace {

int g_codePage = 0;
bool g_leadBytes[256] = {};
bool g_hasLeadBytes = false;

// The backend takes the code page in a load-time step of its own object
// file.  Linked from a static archive, a program that uses only the
// functions here would leave that file out and run with no code page, so
// this file holds a reference to the backend.
__attribute__((used)) std::size_t (*const g_backend)(char*, std::size_t) = &HostPath;

void MarkRange(bool table[256], int first, int last) {
  for (int b = first; b <= last; ++b) table[b] = true;
}

}  // namespace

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
    default:
      return false;
  }
}

void SetCodePage(int codePage) {
  g_codePage = codePage;
  g_hasLeadBytes = FillLeadBytes(codePage, g_leadBytes);
}

int CodePage() { return g_codePage; }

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
  if (!g_hasLeadBytes) {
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
    p += g_leadBytes[c] && p + 1 < end ? 2 : 1;
  }
  return nullptr;
}

bool IsLeadAt(const char* start, const char* position) {
  const char* p = start;
  while (p < position) {
    if (*p == '\0') return false;
    if (!IsLeadByte(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    // The terminator can be the byte after a lead: it still ends the text.
    if (p[1] == '\0') return false;
    p += 2;
  }
  // Past it: `position` is the trail byte of the character that began before.
  if (p != position) return false;
  return IsLeadByte(static_cast<unsigned char>(*position));
}

bool EqualNoCase(const char* a, const char* b) {
  for (;;) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (IsLeadByte(ca) && a[1] != '\0') {
      if (ca != cb || a[1] != b[1]) return false;
      a += 2;
      b += 2;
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
