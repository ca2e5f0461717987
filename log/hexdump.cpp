// hexdump.cpp -- RIMLA_WriteHex and RIMLA_WriteHexVB: a titled dump of a
// memory block, one record per line, all lines under one hold of the
// per-log lock so they stand in consecutive slots.
//
// A row: "     %08X|" with the offset, 16 cells "%02X " (bars after the 8th
// and the 16th), then a character column in which double-byte characters
// of the process code page show whole.  78 characters, or 79 when a
// character runs from the row's last position into the next row.  Under
// UTF-8 a character shows only when all its bytes lie in the row, so every
// row is 78 bytes of well-formed UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "rimla.h"

namespace rimla::log {
namespace {

constexpr char kBaseFormat[] =
    "BASE %08X|+0 +1 +2 +3 +4 +5 +6 +7|+8 +9 +A +B +C +D +E +F|0123456789ABCDEF";
constexpr std::uint32_t kRowBytes = 16;
// Lengths are 32-bit counts of which the top half would read as negative;
// such a block is refused before any byte is read.
constexpr std::uint32_t kLargestBlock = 0x7FFFFFFFu;

bool IsShown(unsigned char byte) {
  return (byte >= 0x20 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xDF);
}

// Whether byte i starts a double-byte character, counting characters from
// the scan start.  The count is kept between calls, so a row costs O(16)
// and a block O(length), not a rescan from the scan start each time.
bool LeadAtCharacterStart(const unsigned char* block, std::uint32_t i, HexScan* scan) {
  if (scan->cursorStart != scan->scanStart) {
    scan->cursorStart = scan->scanStart;
    scan->cursor = scan->scanStart;
  }
  while (scan->cursor < i) {
    // A zero byte ends the count, also one in the place of a second byte.
    if (block[scan->cursor] == 0) return false;
    if (!plat::IsLeadByte(block[scan->cursor])) {
      ++scan->cursor;
      continue;
    }
    if (block[scan->cursor + 1] == 0) return false;
    scan->cursor += 2;
  }
  // A cursor past i means i is the second byte of the character before.
  return scan->cursor == i && plat::IsLeadByte(block[i]);
}

// A character whose second byte is a zero byte or a line feed is no
// character: the lead byte shows as ".", and the second byte for itself.
bool FormsCharacter(unsigned char second) { return second != 0 && second != '\n'; }

// The heading line: the low 32 bits of the block's address, then the
// column titles (78 characters).
void BaseLine(const void* address, char* out) {
  std::snprintf(out, 80, kBaseFormat,
                static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(address)));
}

// The character column under UTF-8: printable ASCII as itself, a
// well-formed sequence that ends inside the row (and the block) as itself,
// in as many positions as it has bytes, and every other byte as ".".  A
// sequence never starts at a continuation byte, so a row needs nothing of
// the rows before it, and one that runs past the row's end shows as dots
// in both rows.
std::size_t BuildUtf8Column(const unsigned char* block, std::uint32_t length,
                            std::uint32_t offset, char* out) {
  std::size_t n = 0;
  const std::uint64_t rowEnd = std::uint64_t{offset} + kRowBytes;
  const std::uint64_t shownEnd = rowEnd < length ? rowEnd : length;
  std::uint64_t i = offset;
  while (i < shownEnd) {
    const unsigned char byte = block[i];
    if (byte >= 0x20 && byte <= 0x7E) {
      out[n++] = static_cast<char>(byte);
      ++i;
      continue;
    }
    const char* at = reinterpret_cast<const char*>(block + i);
    const std::size_t width =
        plat::CharacterLength(at, reinterpret_cast<const char*>(block + shownEnd));
    if (width > 1) {
      std::memcpy(out + n, at, width);
      n += width;
      i += width;
    } else {
      out[n++] = '.';
      ++i;
    }
  }
  for (; i < rowEnd; ++i) out[n++] = ' ';
  return n;
}

}  // namespace

std::size_t BuildHexRow(const unsigned char* block, std::uint32_t length,
                        std::uint32_t offset, HexScan* scan, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  std::size_t n = static_cast<std::size_t>(std::snprintf(out, 80, "     %08X|", offset));
  for (std::uint32_t k = 0; k < kRowBytes; ++k) {
    const std::uint64_t i = std::uint64_t{offset} + k;
    if (i < length) {
      out[n++] = kHex[block[i] >> 4];
      out[n++] = kHex[block[i] & 15];
      out[n++] = ' ';
    } else {
      out[n++] = ' ';
      out[n++] = ' ';
      out[n++] = ' ';
    }
    if (k == 7 || k == 15) out[n - 1] = '|';
  }
  if (plat::CodePage() == plat::kUtf8CodePage) {
    n += BuildUtf8Column(block, length, offset, out + n);
    out[n] = '\0';
    return n;
  }
  unsigned char pending = 0;
  for (std::uint32_t k = 0; k < kRowBytes; ++k) {
    const std::uint64_t wide = std::uint64_t{offset} + k;
    if (wide >= length) {
      out[n++] = ' ';
      continue;
    }
    const std::uint32_t i = static_cast<std::uint32_t>(wide);
    const unsigned char byte = block[i];
    if (pending != 0) {
      if (FormsCharacter(byte)) {
        out[n++] = static_cast<char>(pending);
        out[n++] = static_cast<char>(byte);
        pending = 0;
        continue;
      }
      out[n++] = '.';
      pending = 0;
    } else if (i + 1 < length && LeadAtCharacterStart(block, i, scan)) {
      pending = byte;
      scan->scanStart = i;
      continue;
    }
    if (IsShown(byte)) {
      out[n++] = static_cast<char>(byte);
      scan->scanStart = i;
    } else {
      out[n++] = '.';
      if (byte == 0) scan->scanStart = i + 1;
    }
  }
  if (pending != 0) {
    // The lead byte stood at the last position; its second byte opens the
    // next row, where it is shown once more as a byte of its own.
    const unsigned char second = block[offset + kRowBytes];
    if (FormsCharacter(second)) {
      out[n++] = static_cast<char>(pending);
      out[n++] = static_cast<char>(second);
    } else {
      out[n++] = '.';
    }
  }
  out[n] = '\0';
  return n;
}

namespace {

// Writes a dump with a formatted title (format and values) or a finished
// one (text).
// The dump's lines under the per-log lock.  `echo` receives the title's
// echo when the header asks for one; the other lines are made again for the
// echo after the lock is released.
int WriteDumpLocked(LogContext* context, const void* address, unsigned int length,
                    const char* format, std::va_list* values, const char* text, Echo* echo) {
  plat::LockHold hold(context->logLock);

  plat::TextFile* stream = nullptr;
  LogSettings settings;
  if (LoadSettings(context, &stream, &settings) != 0) return -1;
  plat::CloseTextFile(stream);
  if (settings.Hex == 0) return 0;

  char title[kLineBuffer] = {};
  if (format != nullptr)
    FormatCut(title, sizeof title, format, *values);
  else
    CopyCut(title, sizeof title, text);
  if (WriteRecord(context, 0, 1, title, echo) < 0) return -1;

  char line[80];
  BaseLine(address, line);
  if (WriteRecord(context, 0, 0, line, nullptr) < 0) return -1;

  const unsigned char* block = static_cast<const unsigned char*>(address);
  const std::uint32_t rows = length == 0 ? 1 : (length - 1) / kRowBytes + 1;
  HexScan scan{};
  for (std::uint32_t row = 0; row < rows; ++row) {
    BuildHexRow(block, length, row * kRowBytes, &scan, line);
    if (WriteRecord(context, 0, 0, line, nullptr) < 0) return -1;
  }
  return 0;
}

// The echo of a dump whose title was echoed: the title, the BASE line and
// the rows, each line as it went into the file.
void EchoDump(const Echo& title, const void* address, unsigned int length) {
  plat::WriteStandardOutput(title.text, title.length);
  char line[81];
  BaseLine(address, line);
  std::size_t n = std::strlen(line);
  line[n] = '\n';
  plat::WriteStandardOutput(line, n + 1);
  const unsigned char* block = static_cast<const unsigned char*>(address);
  const std::uint32_t rows = length == 0 ? 1 : (length - 1) / kRowBytes + 1;
  HexScan scan{};
  for (std::uint32_t row = 0; row < rows; ++row) {
    n = BuildHexRow(block, length, row * kRowBytes, &scan, line);
    // A row ends in a newline already when its last character is one.
    if (n == 0 || line[n - 1] != '\n') line[n++] = '\n';
    plat::WriteStandardOutput(line, n);
  }
}

// Writes a dump with a formatted title (format and values) or a finished
// one (text).
int WriteDump(int id, const void* address, unsigned int length, const char* format,
              std::va_list* values, const char* text) {
  plat::CallScope call;
  if (call.Nested()) return RefuseNestedCall();
  LogContext* context = FindLogContext(id, nullptr);
  if (context == nullptr) return ModuleErrorNo();
  if ((format == nullptr && text == nullptr) || (address == nullptr && length > 0) ||
      length > kLargestBlock)
    return -1;
  Echo echo;
  echo.wanted = false;
  const int result = WriteDumpLocked(context, address, length, format, values, text, &echo);
  if (echo.wanted) EchoDump(echo, address, length);
  return result;
}

}  // namespace
}  // namespace rimla::log

extern "C" {

int RIMLA_CDECL RIMLA_WriteHex(int id, const void* address, unsigned int length,
                               const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  int result = rimla::log::WriteDump(id, address, length, format, &values, nullptr);
  va_end(values);
  return result;
}

int RIMLA_STDCALL RIMLA_WriteHexVB(int id, const void* address, unsigned int length,
                                   const char* text) {
  return rimla::log::WriteDump(id, address, length, nullptr, nullptr, text);
}

}  // extern "C"
