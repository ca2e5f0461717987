// ring.h -- what the tool says about a log file that does not open.
#ifndef RIMLA_TOOL_RING_H
#define RIMLA_TOOL_RING_H

#include <string>

namespace rimla_tool {

// Why `path` does not open as a log, in the words a user looks for: an
// empty path, no such file, a directory, a FIFO, a socket or a device,
// permission denied (for update when `forUpdate`, else for reading), or the
// system's reason.  Found without opening anything that could wait.  Empty
// when it opens after all (the trouble is then the log's own).
std::string WhyNotOpen(const std::string& path, bool forUpdate);

}  // namespace rimla_tool

#endif  // RIMLA_TOOL_RING_H
