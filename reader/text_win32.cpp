// text_win32.cpp -- the reader's part of the system on Windows: the
// kernel's code page tables (MultiByteToWideChar), the C runtime's 64-bit
// local time, and a log file read with ReadFile at an offset.
#include <windows.h>

#include <algorithm>
#include <new>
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

// ---- the log file -----------------------------------------------------------

struct LogFile {
  HANDLE handle;
};

int OpenLogFile(const std::string& path, LogFile** file) {
  *file = nullptr;
  // Shared every way, as the library opens it, so that writers are never
  // kept out; a directory does not open without FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return RIMLA_READER_ERR_OPEN;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return RIMLA_READER_ERR_OPEN;
  }
  *file = new (std::nothrow) LogFile{handle};
  if (*file == nullptr) {
    CloseHandle(handle);
    return RIMLA_READER_ERR_NOMEM;
  }
  return 0;
}

void CloseLogFile(LogFile* file) {
  if (file == nullptr) return;
  CloseHandle(file->handle);
  delete file;
}

bool LogFileSize(LogFile* file, std::uint64_t* size) {
  LARGE_INTEGER value;
  if (!GetFileSizeEx(file->handle, &value)) return false;
  *size = static_cast<std::uint64_t>(value.QuadPart);
  return true;
}

bool LogFileWrittenAt(LogFile* file, std::chrono::system_clock::time_point* at) {
  FILETIME written;
  if (!GetFileTime(file->handle, nullptr, nullptr, &written)) return false;
  // Hundreds of nanoseconds since 1601, 11644473600 seconds before 1970.
  const std::uint64_t ticks = (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
  const std::int64_t since1970 = static_cast<std::int64_t>(ticks) - 116444736000000000LL;
  *at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(since1970)));
  return true;
}

long long ReadLogFile(LogFile* file, std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file->handle, buffer + done, ask, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<long long>(done);
}

}  // namespace rimla::reader
