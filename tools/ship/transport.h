// transport.h -- one way of getting messages to a receiver.  The loop owns
// the messages, the retries and the state; a transport only connects,
// takes messages, moves bytes, says how many of the messages it took (in
// order) are now acknowledged, and closes.  A transport that loses its
// connection says "suspended" and forgets what was not acknowledged: the
// loop reconnects with a capped backoff and hands those messages over again.
#ifndef RIMLA_TOOL_SHIP_TRANSPORT_H
#define RIMLA_TOOL_SHIP_TRANSPORT_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "config.h"

namespace rimla_tool::ship {

enum class Status {
  kOk,
  kSuspended,  // the connection is gone or unusable now; retry later
  kFatal,      // retrying cannot help (standard output closed, a refused certificate)
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a connection, waiting a few seconds at most.
  virtual Status Connect(std::string* why) = 0;
  // Takes one message (without framing) to send after those taken before;
  // never waits for the receiver.
  virtual Status Post(const std::string& message, std::string* why) = 0;
  // Sends what it can and reads the receiver's answers for at most
  // `timeoutMs` (returning early when something was acknowledged or a
  // signal came); adds to *acknowledged the messages newly acknowledged,
  // counted in the order they were posted.
  virtual Status Pump(int timeoutMs, std::size_t* acknowledged, std::string* why) = 0;
  // Looks, without waiting, whether the receiver is still there while
  // nothing is in flight (a reader of standard output that went away).
  virtual Status Check(std::string* why) {
    (void)why;
    return Status::kOk;
  }
  // Drops the connection; what was not acknowledged is forgotten.
  virtual void Close() = 0;
  // Ends the connection politely when the receiver's protocol has a way
  // (RELP's close), waiting at most `timeoutMs`; then Close().
  virtual void Finish(int timeoutMs) {
    (void)timeoutMs;
    Close();
  }
  // Messages a best-effort transport dropped because the receiver could not
  // take them; 0 for the others.
  virtual std::size_t dropped() const { return 0; }
};

// `stop` says whether the user asked to stop, so that long waits end early.
std::unique_ptr<Transport> MakeTransport(const Target& target, std::function<bool()> stop);

}  // namespace rimla_tool::ship

#endif  // RIMLA_TOOL_SHIP_TRANSPORT_H
