// state.h -- the state file: where the last acknowledged record of a log
// stands, so that a new run goes on after it.  One line:
//   rimla-ship 2 len 80 max 1000 slot 17 slots 1 hash 0123456789abcdef log /abs/path
// (version 1 lines, without "log", are still read).
#ifndef RIMLA_TOOL_SHIP_STATE_H
#define RIMLA_TOOL_SHIP_STATE_H

#include <string>

#include "rimla_reader.h"

namespace rimla_tool::ship {

struct State {
  RimlaPosition position{};
  std::string log;  // absolute path of the log it was written for; empty in version 1
};

std::string FormatState(const State& state);

// The state a line holds, or false with `why` naming what is wrong.
bool ParseState(const std::string& text, State* state, std::string* why);

// Whether a position can belong to any log: Len and Max within the
// library's limits, the slot within the ring, a record's slot count.
bool CheckPosition(const RimlaPosition& position, std::string* why);

// Whether a position fits the log's own Len and Max as the first look saw
// them; false with `why` when it cannot have come from this log as it is.
bool FitsLog(const RimlaPosition& position, std::uint32_t len, std::uint32_t max, std::string* why);

class StateFile {
 public:
  // Checks the file before anything is sent: a symlink, a FIFO or other
  // non-file, a folder that takes no file, a corrupt line or one written
  // for another log are refused with `why` (which says how to start
  // afresh).  `resumed` says whether a position was read.
  bool Open(const std::string& path, const std::string& log, State* state, bool* resumed,
            std::string* why);
  // Replaces the file with `position`.
  bool Save(const RimlaPosition& position, std::string* why);
  bool enabled() const { return !path_.empty(); }

 private:
  std::string path_, log_;
};

}  // namespace rimla_tool::ship

#endif  // RIMLA_TOOL_SHIP_STATE_H
