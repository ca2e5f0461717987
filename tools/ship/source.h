// source.h -- a log read as a stream for show and ship: the checks before
// anything is read (the same words for both commands), the reader's looks,
// and what a loss was caused by.
#ifndef RIMLA_TOOL_SHIP_SOURCE_H
#define RIMLA_TOOL_SHIP_SOURCE_H

#include <cstdint>
#include <string>

#include "format.h"
#include "rimla_reader.h"

namespace rimla_tool::ship {

// What the file looked like at a look, to tell why records went missing.
struct FileSeen {
  bool known = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::uint64_t birth = 0;  // 0: not known
};

// The loss a look reports, in the tool's terms.  The reader sees only that
// the record at the position is gone; the file tells the rest: another file
// at the path was made anew, and a file shorter than its whole ring
// (`ringBytes`, the header and Max slots) was emptied, since a ring that went
// round has written its last slot.
Loss LossOf(const RimlaLoss& found, const RimlaPosition& before, const FileSeen& then,
            const FileSeen& now, std::uint64_t ringBytes);

// What a failed RimlaHeader_Load (`result` < 0) says of `path`, in the words
// every command of the tool uses.
std::string WhyNotLoaded(const std::string& path, int result, const RimlaHeaderFile& file);

class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source();

  // Checks `path` and opens a reader of it: a missing file, a directory, a
  // FIFO or device, a first line that is no header are refused with
  // `why`.  0, or the exit status for that failure.
  int Open(const std::string& path, std::string* why);
  void Resume(const RimlaPosition& position) { RimlaReader_Resume(reader_, &position); }
  // The records new since the last look (or a negative reader error), and
  // the loss before them.  With `some`, at most a share of what is new (a
  // first look at a large ring hands out its oldest records at once);
  // Pending() then says that more waits for the next look.
  int Look(bool final, Loss* loss, bool some = false);
  bool Pending() const { return RimlaReader_Pending(reader_) != 0; }
  const RimlaRecord* Record(int index) const {
    return RimlaReader_Record(reader_, static_cast<std::size_t>(index));
  }
  bool Settings(std::uint32_t* len, std::uint32_t* max) const;
  // The words for a reader error of Look.
  std::string Why(int error) const;

 private:
  std::string path_;
  RimlaReader* reader_ = nullptr;
  FileSeen seen_;
};

}  // namespace rimla_tool::ship

#endif  // RIMLA_TOOL_SHIP_SOURCE_H
