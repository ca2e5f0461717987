// tls_stream.h -- TLS under the framing transports (RELP, octet-counted
// syslog), through the system's own TLS: GnuTLS on Linux
// (tls_gnutls.cpp), Schannel on Windows (tls_schannel.cpp).
//
// Open() connects, shakes hands and verifies the receiver's certificate
// (against --tls-ca or the system's trust store, its name against the
// target's host or --tls-peer-name) before it returns: the framing on top
// never writes a byte to a receiver that was not verified.  A certificate
// refused before any connection was ever verified is Status::kFatal (the
// shipper stops before sending anything); after one, kSuspended (reported
// and retried with backoff).
//
// Encrypted bytes are queued inside the stream and written to the socket
// as it takes them, so Write() never leaves a TLS record half sent.
// Unacknowledged() maps the peer's TCP acknowledgements back to clear
// bytes: a clear byte counts once the whole record that carried it was
// acknowledged.
#ifndef RIMLA_TOOL_SHIP_TLS_STREAM_H
#define RIMLA_TOOL_SHIP_TLS_STREAM_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "byte_stream.h"
#include "config.h"

namespace rimla_tool::ship {

// Warnings (a key file others can read) go to standard error here, once.
std::unique_ptr<ByteStream> MakeTlsStream(const TlsSettings& settings);

// The bookkeeping both TLS streams share: encrypted bytes waiting for the
// socket, and where each batch of clear bytes ended in the encrypted
// stream.
class CipherQueue {
 public:
  std::string& pending() { return out_; }
  std::size_t waiting() const { return out_.size() - sent_; }
  // Encrypted bytes were queued for `clear` bytes of the caller's: they
  // count as acknowledged once every encrypted byte made so far is.
  void Took(std::size_t clear) {
    clearTaken_ += clear;
    marks_.push_back({clearTaken_, written_ + waiting()});
    // A stream whose acknowledgements nobody asks for (RELP has its own)
    // keeps few marks: of two neighbours the later stands for both, which
    // only ever counts a byte later.
    if (marks_.size() > kMostMarks) {
      std::deque<Mark> fewer;
      for (std::size_t i = 1; i < marks_.size(); i += 2) fewer.push_back(marks_[i]);
      if (marks_.size() % 2 != 0) fewer.push_back(marks_.back());
      marks_.swap(fewer);
    }
  }
  // Writes what the socket takes; false with `why` when it failed.
  bool Flush(os::Socket socket, std::string* why) {
    while (sent_ < out_.size()) {
      const long n = os::SendSome(socket, out_.data() + sent_, out_.size() - sent_, why);
      if (n < 0) return false;
      if (n == 0) break;
      sent_ += static_cast<std::size_t>(n);
      written_ += static_cast<std::uint64_t>(n);
    }
    if (sent_ == out_.size() || sent_ > (1u << 20)) {
      out_.erase(0, sent_);
      sent_ = 0;
    }
    return true;
  }
  // Clear bytes taken whose records the peer's TCP has not acknowledged;
  // -1 when the system cannot tell.
  long Unacknowledged(os::Socket socket) {
    const long queued = os::Unacknowledged(socket);
    if (queued < 0) return -1;
    const std::uint64_t acked = written_ - static_cast<std::uint64_t>(queued);
    while (!marks_.empty() && marks_.front().cipherEnd <= acked) {
      clearAcked_ = marks_.front().clearEnd;
      marks_.pop_front();
    }
    return static_cast<long>(clearTaken_ - clearAcked_);
  }
  void Clear() { *this = CipherQueue(); }

 private:
  static constexpr std::size_t kMostMarks = 4096;
  struct Mark {
    std::uint64_t clearEnd, cipherEnd;
  };
  std::string out_;
  std::size_t sent_ = 0;
  std::uint64_t written_ = 0;  // encrypted bytes written to the socket
  std::uint64_t clearTaken_ = 0, clearAcked_ = 0;
  std::deque<Mark> marks_;
};

// Whether `name` is an IP address (checked against the certificate's IP
// addresses, and sent as no server name).
inline bool IsAddress(const std::string& name) {
  if (name.find(':') != std::string::npos) return true;
  if (name.empty()) return false;
  for (char c : name)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

}  // namespace rimla_tool::ship

#endif  // RIMLA_TOOL_SHIP_TLS_STREAM_H
