// text_posix.cpp -- the reader's part of the system on Linux: iconv,
// localtime_r, and a log file read with pread.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "platform/platform.h"
#include "reader/reader_internal.h"

namespace rimla::reader {

namespace {

// The character set glibc's iconv knows a code page by: every page the
// library accepts has one of its own.
std::string CharsetOf(int codePage) {
  switch (codePage) {
    case 1361: return "JOHAB";
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 28603: return "ISO-8859-13";
    case 28605: return "ISO-8859-15";
    default: break;
  }
  char name[24];
  if (codePage >= 28591 && codePage <= 28599)
    std::snprintf(name, sizeof name, "ISO-8859-%d", codePage - 28590);
  else
    std::snprintf(name, sizeof name, "CP%d", codePage);
  return name;
}

void PutReplacement(std::string* out) { out->append("\xEF\xBF\xBD"); }

// One converter per thread, opened at the first conversion: the code page
// is fixed at load, and iconv_open reads the converter's tables each time.
struct Converter {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  bool opened = false;
  ~Converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  iconv_t Get() {
    if (!opened) {
      opened = true;
      cd = iconv_open("UTF-8", CharsetOf(rimla::platform::CodePage()).c_str());
    }
    return cd;
  }
};
thread_local Converter t_converter;

}  // namespace

// Converts with iconv, one unconvertible byte at a time replaced by U+FFFD.
// Plain ASCII, most of a log, is the same in every page the library takes.
int ToUtf8(const char* text, std::size_t length, std::string* out) {
  std::size_t ascii = 0;
  while (ascii < length && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  out->append(text, ascii);
  if (ascii == length) return 0;
  text += ascii;
  length -= ascii;
  iconv_t cd = t_converter.Get();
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
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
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
  // What a stateful page (1255, 1258) still holds back.
  char* to = buffer;
  std::size_t room = sizeof buffer;
  iconv(cd, nullptr, nullptr, &to, &room);
  out->append(buffer, static_cast<std::size_t>(to - buffer));
  return replaced;
}

bool LocalTime(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

// ---- the log file -----------------------------------------------------------

struct LogFile {
  int fd;
};

int OpenLogFile(const std::string& path, LogFile** file) {
  *file = nullptr;
  // The type first: opening a FIFO blocks, opening a device may do
  // anything (a terminal multiplexer allocates a terminal).
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return RIMLA_READER_ERR_OPEN;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return RIMLA_READER_ERR_OPEN;
  // And again on what was opened: the name may have been swapped between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return RIMLA_READER_ERR_OPEN;
  }
  *file = new (std::nothrow) LogFile{fd};
  if (*file == nullptr) {
    ::close(fd);
    return RIMLA_READER_ERR_NOMEM;
  }
  return 0;
}

void CloseLogFile(LogFile* file) {
  if (file == nullptr) return;
  ::close(file->fd);
  delete file;
}

bool LogFileSize(LogFile* file, std::uint64_t* size) {
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool LogFileWrittenAt(LogFile* file, std::chrono::system_clock::time_point* at) {
  struct stat st;
  if (::fstat(file->fd, &st) != 0) return false;
  *at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

long long ReadLogFile(LogFile* file, std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(file->fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

}  // namespace rimla::reader
