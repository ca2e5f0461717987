// ship_unavailable.cpp -- `rimla ship` where the tool is built without it
// (rimla.exe): the command is known, so it says why it is missing rather
// than calling itself unknown.
#include <cstdio>
#include <cstring>

#include "stream.h"

namespace rimla_tool {

namespace {

const char kWhy[] =
    "ship is not available in rimla.exe yet: its sockets and state file are POSIX\n"
    "ones so far (RELP, TCP, UDP, a local /dev/log socket).\n"
    "'rimla show --follow --json' hands the records to another shipper as JSON lines.\n";

}  // namespace

int CmdShip(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kWhy, stdout);
      return 0;
    }
  }
  std::fprintf(stderr, "rimla ship: %s", kWhy);
  return 2;
}

}  // namespace rimla_tool
