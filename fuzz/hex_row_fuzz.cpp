// The hex dump row builder over any bytes, in code page 932 and others.  The
// block and the row buffer have exactly their sizes (a byte read or written
// past them is a finding).  Every row is 78 or 79 characters with no line
// break or zero byte, starts with its offset, and shows each byte of the
// block in its cell; positions past the end are blank.  Under UTF-8 every
// row is 78 bytes of well-formed UTF-8.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "log/log.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4097) return 0;
  rimla::platform::SetCodePage(data[0] & 0x80 ? rimla_fuzz::CodePageOf(data[0]) : 932);
  const std::uint32_t length = static_cast<std::uint32_t>(size - 1);
  unsigned char* block = static_cast<unsigned char*>(std::malloc(length));
  std::memcpy(block, data + 1, length);
  char* row = static_cast<char*>(std::malloc(80));

  const std::uint32_t rows = length == 0 ? 1 : (length - 1) / 16 + 1;
  rimla::log::HexScan scan{};
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint32_t offset = r * 16;
    std::size_t n = rimla::log::BuildHexRow(block, length, offset, &scan, row);
    FUZZ_CHECK(n == 78 || n == 79);
    FUZZ_CHECK(std::strlen(row) == n);
    FUZZ_CHECK(std::memchr(row, '\n', n) == nullptr);
    char expected[80];
    std::snprintf(expected, sizeof expected, "     %08X|", offset);
    FUZZ_CHECK(std::memcmp(row, expected, 14) == 0);
    for (std::uint32_t k = 0; k < 16; ++k) {
      const char* cell = row + 14 + 3 * k;
      const char last = (k == 7 || k == 15) ? '|' : ' ';
      if (offset + k < length) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", block[offset + k]);
        FUZZ_CHECK(cell[0] == hex[0] && cell[1] == hex[1] && cell[2] == last);
      } else {
        FUZZ_CHECK(cell[0] == ' ' && cell[1] == ' ' && cell[2] == last);
        FUZZ_CHECK(row[62 + k] == ' ');
      }
    }
    // A 79th character only where a character runs into the next row.
    if (n == 79) FUZZ_CHECK(offset + 16 < length);
    if (rimla::platform::CodePage() == 65001) {
      FUZZ_CHECK(n == 78);
      FUZZ_CHECK(rimla_fuzz::WellFormedUtf8(row, n));
    }
  }
  std::free(row);
  std::free(block);
  return 0;
}
