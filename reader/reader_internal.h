// reader_internal.h -- the reader behind the C interface of rimla_reader.h.
#ifndef RIMLA_READER_INTERNAL_H
#define RIMLA_READER_INTERNAL_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "rimla_reader.h"

namespace rimla::log {
struct LogContext;
}

namespace rimla::reader {

// FNV-1a, 64 bits, continued from `hash`.
std::uint64_t Hash(const void* data, std::size_t length, std::uint64_t hash);

// The system's part (text_posix.cpp, text_win32.cpp): `length` bytes in the
// library's code page as UTF-8 appended to `out`, each byte that does not
// convert replaced by U+FFFD; returns how many were.
int ToUtf8(const char* text, std::size_t length, std::string* out);
// The local time of `t`; false when it cannot be had.
bool LocalTime(std::time_t t, std::tm* out);

// Whether `text` begins with a time stamp "%m/%d %H:%M:%S ".
bool IsStamp(const char* text, std::size_t length);

// The header and the record slots as they stood at one moment.
struct Snapshot {
  std::uint32_t time = 0, cut = 0, len = 0, max = 0, cnt = 0;
  std::uint64_t size = 0;               // of the file
  std::string slots;                    // slot k at (k - 1) * len, as far as the file goes
  std::vector<unsigned char> present;   // [k]: slot k exists and is not all zero bytes
  std::vector<std::uint64_t> hashes;    // [k]: hash of slot k, 0 when absent
  const char* SlotText(std::uint32_t k) const { return slots.data() + (k - 1) * std::size_t{len}; }
};

class Reader {
 public:
  explicit Reader(std::string path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int Init();
  int Resume(const RimlaPosition& position);
  // The number of records, or a negative error number.
  int Look(int flags);

  const std::vector<RimlaRecord>& records() const { return records_; }
  const RimlaLoss& loss() const { return loss_; }
  const RimlaPosition& position() const { return position_; }
  const Snapshot& last() const { return last_; }

 private:
  int TakeSnapshot(Snapshot* shot);
  std::uint64_t HashOfSlots(const Snapshot& shot, std::uint32_t last, std::uint32_t count) const;

  std::string path_;
  int parserId_ = -1;
  rimla::log::LogContext* parser_ = nullptr;
  bool looked_ = false;
  bool resumed_ = false;
  RimlaPosition position_{};
  Snapshot last_;
  RimlaLoss loss_{};
  std::vector<std::string> texts_;
  std::vector<RimlaRecord> records_;
};

}  // namespace rimla::reader

#endif  // RIMLA_READER_INTERNAL_H
