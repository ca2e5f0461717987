// text_posix.cpp -- the reader's conversions on Linux: iconv, localtime_r.
#include <iconv.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "reader/reader_internal.h"

namespace rimla::reader {

namespace {

// The character set iconv knows a code page by.
const char* CharsetOf(int codePage) {
  switch (codePage) {
    case 932: return "CP932";
    case 936: return "CP936";
    case 949: return "CP949";
    case 950: return "CP950";
    case 1361: return "JOHAB";
    case 65001: return "UTF-8";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1253: return "CP1253";
    default: return "CP1252";
  }
}

void PutReplacement(std::string* out) { out->append("\xEF\xBF\xBD"); }

}  // namespace

// Converts with iconv, one unconvertible byte at a time replaced by U+FFFD.
int ToUtf8(const char* text, std::size_t length, std::string* out) {
  iconv_t cd = iconv_open("UTF-8", CharsetOf(rimla::platform::CodePage()));
  int replaced = 0;
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter: ASCII passes, every other byte is replaced.
    for (std::size_t i = 0; i < length; ++i) {
      if (static_cast<unsigned char>(text[i]) < 0x80) out->push_back(text[i]);
      else {
        PutReplacement(out);
        ++replaced;
      }
    }
    return replaced;
  }
  char* in = const_cast<char*>(text);
  std::size_t left = length;
  char buffer[1024];
  while (left > 0) {
    char* to = buffer;
    std::size_t room = sizeof buffer;
    std::size_t done = iconv(cd, &in, &left, &to, &room);
    out->append(buffer, static_cast<std::size_t>(to - buffer));
    if (done != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL for a lead byte cut off at the end.
    PutReplacement(out);
    ++replaced;
    ++in;
    --left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return replaced;
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

}  // namespace rimla::reader
