// transport_stdout.cpp -- JSON lines on standard output ("-").  A reader
// that went away ends the shipper: nobody is left to deliver to.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "../os.h"
#include "transports.h"

namespace rimla_tool::ship {

namespace {

// Post hands each line to stdio and counts it; Pump flushes and only then reports the count as
// acknowledged, so text still in the buffer is not called delivered.
class StdoutTransport : public Transport {
 public:
  Status Connect(std::string*) override { return Status::kOk; }

  Status Post(const std::string& message, std::string* why) override {
    if (std::fwrite(message.data(), 1, message.size(), stdout) != message.size() ||
        std::fputc('\n', stdout) == EOF)
      return Failed(why);
    // Counted once both text and newline are accepted: three posts, then one Pump, add 3 to the
    // caller's total.
    ++passed_;
    return Status::kOk;
  }

  Status Pump(int, std::size_t* acknowledged, std::string* why) override {
    if (std::fflush(stdout) != 0) return Failed(why);
    *acknowledged += passed_;
    // Without this reset the next Pump would acknowledge the same messages again.
    passed_ = 0;
    return Status::kOk;
  }

  Status Check(std::string* why) override {
    if (!rimla_tool::os::OutputGone()) return Status::kOk;
    *why = "standard output: nobody reads it any more";
    return Status::kFatal;
  }

  // Leaves stdout open; messages not yet pumped go unacknowledged.
  void Close() override { passed_ = 0; }

 private:
  // Reads errno, so call it straight after the failing stdio call.
  Status Failed(std::string* why) {
    *why = std::string("standard output: ") + std::strerror(errno);
    return Status::kFatal;
  }
  std::size_t passed_ = 0;
};

}  // namespace

std::unique_ptr<Transport> MakeStdoutTransport() { return std::make_unique<StdoutTransport>(); }

}  // namespace rimla_tool::ship
