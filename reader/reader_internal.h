// reader_internal.h -- the reader behind the C interface of rimla_reader.h.
#ifndef RIMLA_READER_INTERNAL_H
#define RIMLA_READER_INTERNAL_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "rimla_reader.h"

namespace rimla::log {
struct LogContext;
}
namespace rimla::csv {
struct CsvContext;
}

namespace rimla::reader {

// FNV-1a, 64 bits, continued from `hash`.
std::uint64_t Hash(const void* data, std::size_t length, std::uint64_t hash);

// ---- the system's part (text_posix.cpp, text_win32.cpp) ----

// `length` bytes in the library's code page as UTF-8 appended to `out`,
// each byte that does not convert replaced by U+FFFD; returns how many were.
int ToUtf8(const char* text, std::size_t length, std::string* out);
// The local time of `t`; false when it cannot be had.
bool LocalTime(std::time_t t, std::tm* out);

// A log file open for reading only.  Opening never blocks and refuses
// anything but a regular file (a FIFO, a device, a directory) before it is
// opened; other openers may read, write and remove it meanwhile.
struct LogFile;
// 0, or RIMLA_READER_ERR_OPEN.
int OpenLogFile(const std::string& path, LogFile** file);
void CloseLogFile(LogFile* file);
// The file's size now; false when it cannot be had.
bool LogFileSize(LogFile* file, std::uint64_t* size);
// When the file's bytes were last written; false when it cannot be had.
bool LogFileWrittenAt(LogFile* file, std::chrono::system_clock::time_point* at);
// Reads up to `size` bytes at `offset`; the bytes read (fewer at the end of
// the file), or -1 on failure.
long long ReadLogFile(LogFile* file, std::uint64_t offset, char* buffer, std::size_t size);

// Whether `text` begins with a time stamp "%m/%d %H:%M:%S ".
bool IsStamp(const char* text, std::size_t length);

// What the header said at the last look, and the file's size then.
struct Snapshot {
  std::uint32_t time = 0, cut = 0, len = 0, max = 0, cnt = 0;
  std::uint64_t size = 0;        // of the file
  std::uint64_t slotsInFile = 0; // record slots the file holds, at most the ring's
  std::uint64_t newestHash = 0;  // of slot Cnt when it was read, else 0
  bool newestKnown = false;
};

class Reader {
 public:
  // Slots one record may join at the most.  The writer's record takes four
  // at the most; a file whose slots all look like continuations still ends
  // a record here, so a position never names more slots than this.
  static constexpr std::uint32_t kMostJoined = 16;
  // New slots a look with RIMLA_LOOK_SOME reads at the most.
  static constexpr std::uint32_t kChunkSlots = 8192;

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
  std::uint64_t pending() const { return pending_; }

 private:
  struct Header;
  struct Segment {
    std::uint64_t first;   // slot number
    std::uint64_t count;
    std::size_t at;        // offset of the first slot in raw_
  };
  struct Span {
    std::uint64_t first[2] = {0, 0}, count[2] = {0, 0};
    std::uint64_t Total() const { return count[0] + count[1]; }
  };

  int ReadHeader(LogFile* file, Header* header);
  int ReadSegment(LogFile* file, const Header& h, std::uint64_t first, std::uint64_t count);
  const char* SlotText(std::uint64_t k) const;
  bool Present(std::uint64_t k) const;
  std::uint64_t HashOfSlots(const Header& h, std::uint64_t last, std::uint32_t count) const;
  int ReadRecordSlots(LogFile* file, const Header& h, std::uint64_t last, std::uint32_t count);
  int Attempt(LogFile* file, int flags, bool lastTry, bool* again);

  std::string path_;
  // The header parser's own contexts, in no registry.
  rimla::log::LogContext* parser_ = nullptr;
  rimla::csv::CsvContext* items_ = nullptr;
  rimla::csv::CsvContext* pairs_ = nullptr;
  bool looked_ = false;
  bool resumed_ = false;
  RimlaPosition position_{};
  Snapshot last_;
  RimlaLoss loss_{};
  std::uint64_t pending_ = 0;
  // The hashes of the slots of the record at the position, as this
  // reader read them: the slot at the position first, then back.
  std::uint64_t atSlotHash_[kMostJoined] = {};
  bool atSlotKnown_ = false;
  // Since when the newest slot stood as it stands.
  std::chrono::steady_clock::time_point sameSince_{};
  // Buffers of one look, kept for the next.
  std::string raw_;
  std::vector<Segment> segments_;
  std::string text_;
  std::vector<std::uint64_t> order_;
  std::vector<RimlaRecord> records_;
};

}  // namespace rimla::reader

#endif  // RIMLA_READER_INTERNAL_H
