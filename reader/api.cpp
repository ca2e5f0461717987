// api.cpp -- the C interface of the reader (rimla_reader.h).  No exception
// leaves these functions: each one catches whatever the C++ inside throws
// (running out of memory, in practice) and returns an error instead.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "platform/platform.h"
#include "reader/reader_internal.h"
#include "rimla_reader.h"

using rimla::reader::Reader;

struct RimlaReader {
  Reader reader;
  explicit RimlaReader(const char* path) : reader(path) {}
};

namespace {

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
long long DaysFromCivil(long long year, int month, int day) {
  year -= month <= 2;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const long long yoe = year - era * 400;
  const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// How far the local time `when` (as mktime left it) is ahead of UTC at the
// moment `t`: the wall clock read as if it were UTC, less the moment.  Not
// every C library has tm_gmtoff.
long UtcOffset(const std::tm& when, std::time_t t) {
  const long long wall = DaysFromCivil(when.tm_year + 1900LL, when.tm_mon + 1, when.tm_mday) * 86400 +
                         when.tm_hour * 3600 + when.tm_min * 60 + when.tm_sec;
  return static_cast<long>(wall - static_cast<long long>(t));
}

int Digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// mktime reads the time zone anew at every call (glibc looks at
// /etc/localtime each time), which made it most of a shipper's work.  The
// records of a stream mostly share their hour, so the start of the hour
// last asked for is kept, with its offset, when one offset holds through
// the whole hour and mktime leaves its fields as they were asked.
struct HourStart {
  int year = -1, month = 0, day = 0, hour = 0;
  bool whole = false;  // one offset from :00:00 to :59:59, no field moved
  std::time_t start = 0;
  long offset = 0;
};
std::mutex g_hourMutex;
HourStart g_hour;

HourStart LookUpHour(int year, int month, int day, int hour) {
  std::lock_guard<std::mutex> hold(g_hourMutex);
  HourStart& h = g_hour;
  if (h.year == year && h.month == month && h.day == day && h.hour == hour) return h;
  h = HourStart{};
  h.year = year;
  h.month = month;
  h.day = day;
  h.hour = hour;
  std::tm first{}, last{};
  first.tm_year = last.tm_year = year;
  first.tm_mon = last.tm_mon = month;
  first.tm_mday = last.tm_mday = day;
  first.tm_hour = last.tm_hour = hour;
  first.tm_isdst = last.tm_isdst = -1;
  last.tm_min = 59;
  last.tm_sec = 59;
  const std::tm asked = first;
  const std::time_t start = std::mktime(&first), end = std::mktime(&last);
  auto unmoved = [&asked](const std::tm& t, int minute, int second) {
    return t.tm_year == asked.tm_year && t.tm_mon == asked.tm_mon && t.tm_mday == asked.tm_mday &&
           t.tm_hour == asked.tm_hour && t.tm_min == minute && t.tm_sec == second;
  };
  // No change of offset within three hours either side either: the hour's
  // wall times are then neither skipped nor read twice, and mktime has
  // nothing to guess.
  auto offsetAt = [](std::time_t t, long* offset) {
    std::tm local{};
    if (!rimla::reader::LocalTime(t, &local)) return false;
    *offset = UtcOffset(local, t);
    return true;
  };
  if (start == static_cast<std::time_t>(-1) || end != start + 3599 || !unmoved(first, 0, 0) ||
      !unmoved(last, 59, 59))
    return h;
  const long offset = UtcOffset(first, start);
  long before = 0, after = 0;
  if (UtcOffset(last, end) == offset && offsetAt(start - 3 * 3600, &before) &&
      offsetAt(end + 3 * 3600, &after) && before == offset && after == offset) {
    h.whole = true;
    h.start = start;
    h.offset = offset;
  }
  return h;
}

}  // namespace

extern "C" {

RimlaReader* RimlaReader_Open(const char* path, int* error) {
  if (error != nullptr) *error = 0;
  if (path == nullptr || *path == '\0') {
    if (error != nullptr) *error = RIMLA_READER_ERR_ARG;
    return nullptr;
  }
  try {
    RimlaReader* reader = new RimlaReader(path);
    if (int failed = reader->reader.Init()) {
      delete reader;
      if (error != nullptr) *error = failed;
      return nullptr;
    }
    return reader;
  } catch (...) {
    if (error != nullptr) *error = RIMLA_READER_ERR_NOMEM;
    return nullptr;
  }
}

int RimlaReader_Resume(RimlaReader* reader, const RimlaPosition* position) {
  if (reader == nullptr || position == nullptr) return -RIMLA_READER_ERR_ARG;
  return -reader->reader.Resume(*position);
}

int RimlaReader_Look(RimlaReader* reader, int flags) {
  if (reader == nullptr) return -RIMLA_READER_ERR_ARG;
  try {
    return reader->reader.Look(flags);
  } catch (...) {
    return -RIMLA_READER_ERR_NOMEM;
  }
}

uint64_t RimlaReader_Pending(const RimlaReader* reader) {
  return reader == nullptr ? 0 : reader->reader.pending();
}

const RimlaRecord* RimlaReader_Record(const RimlaReader* reader, size_t index) {
  if (reader == nullptr || index >= reader->reader.records().size()) return nullptr;
  return &reader->reader.records()[index];
}

void RimlaReader_Loss(const RimlaReader* reader, RimlaLoss* loss) {
  if (loss == nullptr) return;
  *loss = reader == nullptr ? RimlaLoss{} : reader->reader.loss();
}

void RimlaReader_Position(const RimlaReader* reader, RimlaPosition* position) {
  if (position == nullptr) return;
  *position = reader == nullptr ? RimlaPosition{} : reader->reader.position();
}

int RimlaReader_Settings(const RimlaReader* reader, uint32_t* time, uint32_t* len, uint32_t* max,
                         uint32_t* cnt) {
  if (reader == nullptr) return -RIMLA_READER_ERR_ARG;
  const rimla::reader::Snapshot& s = reader->reader.last();
  if (time != nullptr) *time = s.time;
  if (len != nullptr) *len = s.len;
  if (max != nullptr) *max = s.max;
  if (cnt != nullptr) *cnt = s.cnt;
  return 0;
}

void RimlaReader_Close(RimlaReader* reader) { delete reader; }

int RimlaReader_CodePage(void) { return rimla::platform::CodePage(); }

int RimlaReader_ToUtf8(const char* text, size_t length, char* out, size_t size, size_t* written) {
  if (written != nullptr) *written = 0;
  if ((text == nullptr && length > 0) || out == nullptr) return -1;
  try {
    std::string utf8;
    const int replaced = rimla::reader::ToUtf8(text, length, &utf8);
    if (utf8.size() + 1 > size) return -1;
    std::memcpy(out, utf8.data(), utf8.size());
    out[utf8.size()] = '\0';
    if (written != nullptr) *written = utf8.size();
    return replaced;
  } catch (...) {
    return -1;
  }
}

int RimlaReader_StampTime(const char* stamp, int64_t now, char* out, size_t size) {
  if (stamp == nullptr || out == nullptr || size < 26) return -1;
  static const char kShape[] = "99/99 99:99:99";
  for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const char c = stamp[i];
    if (kShape[i] == '9' ? (c < '0' || c > '9') : c != kShape[i]) return -1;
  }
  const int month = Digits(stamp), day = Digits(stamp + 3);
  const int hour = Digits(stamp + 6), minute = Digits(stamp + 9), second = Digits(stamp + 12);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return -1;
  const std::time_t current = static_cast<std::time_t>(now);
  std::tm today{};
  if (!rimla::reader::LocalTime(current, &today)) return -1;
  // The most recent year that does not put the stamp more than a day into
  // the future; 29 February looks back to a leap year.
  for (int year = today.tm_year + 1; year >= today.tm_year - 8; --year) {
    std::tm when{};
    when.tm_year = year;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    when.tm_isdst = -1;
    // A year that puts the stamp beyond any offset's reach into the future
    // needs no look at the time zone.
    const long long asUtc = DaysFromCivil(year + 1900LL, month, day) * 86400 + hour * 3600 +
                            minute * 60 + second;
    if (asUtc - 26 * 3600 > static_cast<long long>(current) + 86400) continue;
    std::time_t t;
    long offset;
    const HourStart h = second < 60 ? LookUpHour(year, month - 1, day, hour) : HourStart{};
    if (h.whole) {
      t = h.start + minute * 60 + second;
      offset = h.offset;
    } else {
      std::tm asked = when;
      t = std::mktime(&when);
      if (t == static_cast<std::time_t>(-1)) continue;
      if (when.tm_mon != asked.tm_mon || when.tm_mday != asked.tm_mday) continue;  // no such day
      offset = UtcOffset(when, t);
    }
    if (t > current + 86400) continue;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec,
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return 0;
  }
  return -1;
}

uint64_t RimlaReader_RecordId(const char* path, uint32_t firstSlot, const char* text,
                              size_t length) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  if (path != nullptr) hash = rimla::reader::Hash(path, std::strlen(path) + 1, hash);
  unsigned char slot[4] = {static_cast<unsigned char>(firstSlot), static_cast<unsigned char>(firstSlot >> 8),
                           static_cast<unsigned char>(firstSlot >> 16),
                           static_cast<unsigned char>(firstSlot >> 24)};
  hash = rimla::reader::Hash(slot, sizeof slot, hash);
  if (text != nullptr) hash = rimla::reader::Hash(text, length, hash);
  return hash;
}

}  // extern "C"
