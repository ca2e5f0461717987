// transports.h -- the transports MakeTransport() chooses from.
#ifndef RIMLA_TOOL_SHIP_TRANSPORTS_H
#define RIMLA_TOOL_SHIP_TRANSPORTS_H

#include <functional>
#include <memory>
#include <string>

#include "byte_stream.h"
#include "transport.h"

namespace rimla_tool::ship {

// Whether the user asked to stop: long waits (a connection, a RELP open)
// end early on it.
using StopAsked = std::function<bool()>;

std::unique_ptr<Transport> MakeRelpTransport(std::unique_ptr<ByteStream> stream, std::string host,
                                             std::string port, StopAsked stop);
std::unique_ptr<Transport> MakeOctetTransport(std::unique_ptr<ByteStream> stream, std::string host,
                                              std::string port, StopAsked stop);
std::unique_ptr<Transport> MakeDatagramTransport(std::string host, std::string port, std::string path);
std::unique_ptr<Transport> MakeStdoutTransport();

// Bytes posted but not yet taken by the stream, kept in one buffer whose
// sent head is dropped now and then.
class OutBuffer {
 public:
  std::string& text() { return text_; }
  bool empty() const { return sent_ == text_.size(); }
  // Writes what the stream takes; false with `why` when it failed.
  bool Flush(ByteStream* stream, std::uint64_t* written, std::string* why) {
    while (sent_ < text_.size()) {
      const long n = stream->Write(text_.data() + sent_, text_.size() - sent_, why);
      if (n < 0) return false;
      if (n == 0) break;
      sent_ += static_cast<std::size_t>(n);
      *written += static_cast<std::uint64_t>(n);
    }
    if (sent_ == text_.size()) {
      text_.clear();
      sent_ = 0;
    } else if (sent_ > (1u << 20)) {
      text_.erase(0, sent_);
      sent_ = 0;
    }
    return true;
  }
  void Clear() {
    text_.clear();
    sent_ = 0;
  }

 private:
  std::string text_;
  std::size_t sent_ = 0;
};

}  // namespace rimla_tool::ship

#endif  // RIMLA_TOOL_SHIP_TRANSPORTS_H
