// ring.h -- reading the record slots of a log file in the order they were
// written, and joining continuation slots back into records.
#ifndef RIMLA_TOOL_RING_H
#define RIMLA_TOOL_RING_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "header.h"

namespace rimla_tool {

// A log file open for reading, with its header as the library reads it.
struct LogView {
  std::string path;
  std::FILE* file = nullptr;
  Settings settings;
  std::uint64_t size = 0;
  ~LogView();
};

// Opens `path` read-only and reads its header.  0, or the error number the
// library would give: 4211 (does not open), 4207 (header does not parse).
int OpenLogView(const std::string& path, const HeaderParser& parser, LogView* view);

// Opens the file again and re-reads its header and size (for --follow:
// a stream's buffer would keep showing what it read before).
int RefreshLogView(const HeaderParser& parser, LogView* view);

// Why `path` does not open as a log, in the words a user looks for: an
// empty path, no such file, a directory, permission denied (for update when
// `forUpdate`, else for reading), or the system's reason.  Empty when it
// opens after all (the trouble is then the log's own).
std::string WhyNotOpen(const std::string& path, bool forUpdate);

// The text of record slot k (Len bytes as they stand).  False when the slot
// lies past the end of the file or was never written (all zero bytes).
bool ReadSlot(const LogView& view, std::uint32_t k, std::string* text);

// The ring's slot numbers from the oldest to the newest: slot Cnt + 1 to Max,
// then 1 to Cnt (1 to Max when Cnt has reached Max).
// Only slots that exist in the file are listed.
std::vector<std::uint32_t> RingOrder(const LogView& view);
// The slots written after slot `from` up to slot `to`, in ring order.
std::vector<std::uint32_t> RingSpan(const LogView& view, std::uint32_t from,
                                    std::uint32_t to);

// Joins a record's continuation slots (15 leading blanks, only when Time is
// set) to its first slot; hands each finished record, without its fill, to
// `emit` with the number of its first slot.
class RecordJoiner {
 public:
  using Emit = std::function<void(std::uint32_t slot, const std::string& text)>;
  RecordJoiner(bool join, Emit emit) : join_(join), emit_(std::move(emit)) {}
  void Add(std::uint32_t slot, const std::string& text);
  void Flush();
  bool Pending() const { return pending_; }

 private:
  bool join_;
  Emit emit_;
  bool pending_ = false;
  std::uint32_t slot_ = 0;
  std::string text_;
};

}  // namespace rimla_tool

#endif  // RIMLA_TOOL_RING_H
