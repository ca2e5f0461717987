// stream.h -- the commands that read a ring as a stream through
// librimla_reader: show (plain and JSON, once or following) and ship.
#ifndef RIMLA_TOOL_STREAM_H
#define RIMLA_TOOL_STREAM_H

#include <atomic>
#include <csignal>
#include <string>

namespace rimla_tool {

// Set by SIGINT and SIGTERM once a command has installed its handlers; an
// atomic (lock-free, so a handler may set it) because ship's reading thread
// reads it too.
extern std::atomic<int> g_stop;
void CatchStopSignals();
// Waits about `ms` milliseconds, less when a stop signal arrives.
void Pause(long ms);

struct ShowOptions {
  bool slots = false;
  bool follow = false;
  bool json = false;
  long intervalMs = 200;
};

// 0, or the exit status after saying what failed.
int ShowStream(const std::string& path, const ShowOptions& options);

// `rimla ship` (tools/ship/loop.cpp): argv as the tool got it.
int CmdShip(int argc, char** argv);

}  // namespace rimla_tool

#endif  // RIMLA_TOOL_STREAM_H
