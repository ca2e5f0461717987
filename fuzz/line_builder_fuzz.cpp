// The line builder with a read-back property.  Fields are built one by one
// into a buffer of exactly the size given (a byte written past it is a
// finding).  Under the settings where the codec promises it, the fields
// read back unchanged and the line counts as many fields as were added:
//   shape 0: quote and escape the same non-empty text (with or without
//            merging of delimiter runs, which then changes nothing);
//   shape 1: the empty quote and a non-empty escape, no merging (except a
//            line of one empty field, and a line feed that ends the last
//            field, which the reader drops);
// any other shape takes arbitrary settings and sizes and checks only the
// results and the buffer.  Fields whose last byte is a lone lead byte are
// outside the promise: the character would swallow the byte behind it.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/platform.h"
#include "rimla.h"

namespace {

int g_id = 0;

bool EndsInLoneLeadByte(const std::string& text) {
  // A UTF-8 sequence takes only continuation bytes, never the ASCII quote,
  // escape or delimiter that the promised shapes put behind a field.
  if (rimla::platform::CodePage() == 65001) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (rimla::platform::IsLeadByte(static_cast<unsigned char>(text[i]))) {
      if (i + 1 >= text.size()) return true;
      i += 2;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_id = PORDU_GetID();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rimla_fuzz::Input in(data, size);
  rimla::platform::SetCodePage(rimla_fuzz::CodePageOf(in.Byte()));
  const std::uint8_t shape = in.Byte();
  const int mode = shape % 4;
  static const char kDelimiters[] = ",;:|\t";
  static const char kQuotes[] = "\"'!\\";
  std::string delimiter, quote, escape;
  unsigned lineSize;
  if (mode == 0 || mode == 1) {
    delimiter = std::string(1, kDelimiters[in.Byte() % 5]);
    escape = std::string(1, kQuotes[in.Byte() % 4]);
    quote = mode == 0 ? escape : "";
    lineSize = 4096;
  } else {
    delimiter = in.Text(3);
    if (delimiter.empty()) delimiter = ",";
    quote = in.Text(2);
    escape = in.Text(2);
    lineSize = in.Byte();
  }
  const bool merge = mode != 1 && (shape & 4) != 0;
  FUZZ_CHECK(PORDU_SetDelimiter(g_id, delimiter.c_str()) == 0);
  FUZZ_CHECK(PORDU_SetQuot(g_id, quote.c_str()) == 0);
  FUZZ_CHECK(PORDU_SetEscape(g_id, escape.c_str()) == 0);
  FUZZ_CHECK(PORDU_SetOption(g_id, merge ? 1 : PORDU_OPT_CLEAR | 1, 0) == 0);

  // The fields: the rest of the input, cut at zero bytes.
  std::vector<std::string> fields;
  std::string rest = in.Rest();
  for (std::size_t from = 0; fields.size() < 16;) {
    std::size_t zero = rest.find('\0', from);
    fields.push_back(rest.substr(from, zero == std::string::npos ? std::string::npos : zero - from));
    if (zero == std::string::npos) break;
    from = zero + 1;
  }

  char* line = static_cast<char*>(std::malloc(lineSize));
  bool built = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string before = i > 0 && lineSize > 0 ? std::string(line) : std::string();
    const int errorBefore = PORDU_GetErrorNo(g_id);
    int result = PORDU_CreateLine(g_id, i > 0, fields[i].c_str(), line, lineSize);
    if (result == 0) {
      FUZZ_CHECK(PORDU_GetErrorNo(g_id) == errorBefore);
      FUZZ_CHECK(std::memchr(line, 0, lineSize) != nullptr);
      continue;
    }
    FUZZ_CHECK(result == -1);
    const int error = PORDU_GetErrorNo(g_id);
    FUZZ_CHECK(error == 4102 || error == 4115 || error == 4116 || error == 4117 || error == 4118);
    // A failure leaves the line as it was, or empty when it was begun anew;
    // a field that alone is too long leaves it untouched either way.
    if (i > 0)
      FUZZ_CHECK(before == line);
    else if (error != 4116)
      for (unsigned k = 0; k < lineSize; ++k) FUZZ_CHECK(line[k] == 0);
    built = false;
    break;
  }

  bool promised = built && mode <= 1;
  for (const std::string& field : fields) promised = promised && !EndsInLoneLeadByte(field);
  if (mode == 1 && promised) {
    promised = !(fields.size() == 1 && fields[0].empty()) &&
               !(!fields.back().empty() && fields.back().back() == '\n');
  }
  if (promised) {
    FUZZ_CHECK(PORDU_GetFieldCount(g_id, line) == static_cast<int>(fields.size()));
    std::vector<char> out(lineSize);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      FUZZ_CHECK(PORDU_GetFieldAsString(g_id, line, static_cast<int>(i), out.data(), lineSize) == 0);
      FUZZ_CHECK(fields[i] == out.data());
    }
  }
  std::free(line);
  return 0;
}
