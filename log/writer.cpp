// writer.cpp -- the record writer: one text into the ring of slots.
//
// Every call runs from closed file to closed file: open and parse the
// header, write slot after slot, and after every slot store the header with
// the advanced Cnt, so the header on disk always names the last slot that
// really reached the file.
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace rimla::log {
namespace {

void TwoDigits(char* out, int value) {
  if (value < 0 || value > 99) value = 0;
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void FormatStamp(char* out) {
  std::tm now{};
  if (!plat::LocalTimeNow(&now)) now = std::tm{};
  // "%m/%d %H:%M:%S ", put together by hand: it is made for every record.
  TwoDigits(out, now.tm_mon + 1);
  out[2] = '/';
  TwoDigits(out + 3, now.tm_mday);
  out[5] = ' ';
  TwoDigits(out + 6, now.tm_hour);
  out[8] = ':';
  TwoDigits(out + 9, now.tm_min);
  out[11] = ':';
  TwoDigits(out + 12, now.tm_sec);
  out[14] = ' ';
  out[15] = '\0';
}

namespace {

}  // namespace

// A text cut to a buffer ends at a character boundary: no part of a
// character whose other bytes fell off the end stands alone.
void CopyCut(char* buffer, std::size_t size, const char* text) {
  const std::size_t length = std::strlen(text);
  if (length < size) {
    std::memcpy(buffer, text, length + 1);
    return;
  }
  // Only the bytes up to the longest character behind the cut decide.
  const char* end = text + (length < size + 3 ? length : size + 3);
  const std::size_t cut = plat::CharacterBoundary(text, end, size - 1);
  std::memcpy(buffer, text, cut);
  buffer[cut] = '\0';
}

void FormatCut(char* buffer, std::size_t size, const char* format, std::va_list values) {
  std::va_list again;
  va_copy(again, values);
  int length = std::vsnprintf(buffer, size, format, values);
  if (length < 0) {
    buffer[0] = '\0';
  } else if (static_cast<std::size_t>(length) >= size && size <= kLineBuffer) {
    // Whether the last character was cut shows only in the bytes behind
    // the cut, so a text that did not fit is formatted once more with room
    // for the longest character.
    char wider[kLineBuffer + 3];
    std::vsnprintf(wider, size + 3, format, again);
    CopyCut(buffer, size, wider);
  }
  va_end(again);
}

int WriteRecord(LogContext* context, std::int32_t level, int withTime, const char* message,
                Echo* echo) {
  plat::TextFile* stream = nullptr;
  LogSettings settings;
  if (LoadSettings(context, &stream, &settings) != 0) return -1;
  if (settings.Init != 0 && RecreateLog(context, &stream, &settings) != 0) {
    plat::CloseTextFile(stream);
    return -1;
  }
  if (settings.Lvl < level) {
    plat::CloseTextFile(stream);
    return 0;
  }

  char text[kLineBuffer] = {};
  const bool stamped = settings.Time != 0 && withTime != 0;
  if (stamped) {
    char stamp[kStampWidth + 1];
    FormatStamp(stamp);
    std::memcpy(text, stamp, kStampWidth);
    CopyCut(text + kStampWidth, sizeof text - kStampWidth, message);
  } else {
    CopyCut(text, sizeof text, message);
  }

  if (settings.StdO != 0 && echo != nullptr) {
    const std::size_t length = std::strlen(text);
    std::memcpy(echo->text, text, length);
    echo->text[length] = '\n';
    echo->length = length + 1;
    echo->wanted = true;
  }

  const std::uint32_t width = settings.Len;
  std::size_t p = 0;
  for (;;) {
    char line[kLineBuffer];
    std::size_t consumed = 0;
    const int fit = FitLine(text + p, width, settings.CR, line, &consumed);
    if (!(settings.Max > settings.Cnt)) settings.Cnt = 0;
    const std::uint64_t slot = std::uint64_t{settings.Cnt} + 1;
    // A slot that did not reach the file is a lost record: report it, and
    // leave Cnt where it was.
    if (!plat::WriteTextAt(stream, slot * (width + 2), line, width + 1) ||
        !plat::FlushTextFile(stream)) {
      plat::CloseTextFile(stream);
      return -1;
    }
    ++settings.Cnt;
    if (StoreSettings(context, stream, settings) != 0) {
      plat::CloseTextFile(stream);
      return -1;
    }
    if (settings.Cut != 0 || fit == 0) break;
    std::memset(text + p, ' ', consumed);
    p += settings.Time != 0 ? consumed - kStampWidth : consumed;
  }
  plat::CloseTextFile(stream);
  return 0;
}

}  // namespace rimla::log
