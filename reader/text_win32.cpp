// text_win32.cpp -- the reader's conversions on Windows: the kernel's code
// page tables (MultiByteToWideChar), the C runtime's 64-bit local time.
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "reader/reader_internal.h"

namespace rimla::reader {

namespace {

void PutReplacement(std::string* out) { out->append("\xEF\xBF\xBD"); }

// UTF-16 to UTF-8, appended; the text came from a successful conversion.
void AppendUtf8(const wchar_t* wide, int count, std::string* out) {
  if (count <= 0) return;
  const int need = WideCharToMultiByte(CP_UTF8, 0, wide, count, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return;
  const std::size_t at = out->size();
  out->resize(at + static_cast<std::size_t>(need));
  WideCharToMultiByte(CP_UTF8, 0, wide, count, &(*out)[at], need, nullptr, nullptr);
}

// One conversion of `length` bytes; false when a byte does not convert.
bool ConvertRun(UINT page, const char* text, int length, std::wstring* wide) {
  const int need = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
  if (need <= 0) return false;
  wide->resize(static_cast<std::size_t>(need));
  return MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text, length, wide->data(), need) == need;
}

}  // namespace

// The whole text in one call when it converts, which it nearly always does;
// else character by character (as the library's page cuts them), a
// character that does not convert giving up its first byte to U+FFFD and
// the next try starting behind it, as iconv's caller does on Linux.
int ToUtf8(const char* text, std::size_t length, std::string* out) {
  const UINT page = static_cast<UINT>(rimla::platform::CodePage());
  std::wstring wide;
  if (length == 0) return 0;
  if (length < 0x7fffffff && ConvertRun(page, text, static_cast<int>(length), &wide)) {
    AppendUtf8(wide.data(), static_cast<int>(wide.size()), out);
    return 0;
  }
  int replaced = 0;
  const char* end = text + length;
  for (const char* p = text; p < end;) {
    const std::size_t n = rimla::platform::CharacterLength(p, end);
    if (ConvertRun(page, p, static_cast<int>(n), &wide)) {
      AppendUtf8(wide.data(), static_cast<int>(wide.size()), out);
      p += n;
    } else {
      PutReplacement(out);
      ++replaced;
      ++p;
    }
  }
  return replaced;
}

// 64-bit time: no end in 2038 although the program is 32-bit.
bool LocalTime(std::time_t t, std::tm* out) {
  __time64_t when = static_cast<__time64_t>(t);
  return _localtime64_s(out, &when) == 0;
}

}  // namespace rimla::reader
