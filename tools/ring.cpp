// ring.cpp -- the cause of a log that does not open, from the header codec.
#include "ring.h"

#include <cerrno>

#include "rimla_reader.h"

namespace rimla_tool {

std::string WhyNotOpen(const std::string& path, bool forUpdate) {
  if (path.empty()) return "an empty path names no log file";
  int system = 0;
  char reason[256];
  if (RimlaHeader_CheckPath(path.c_str(), forUpdate ? 1 : 0, &system, reason, sizeof reason) == 0)
    return "";
  std::string why = reason;
  if (system == ENOENT) why += "; make it with 'rimla create'";
  return why;
}

}  // namespace rimla_tool
