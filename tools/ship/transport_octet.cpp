// transport_octet.cpp -- RFC 5424 messages with octet-counting framing
// (RFC 6587) over a byte stream.  Plain syslog has no answers: a message
// counts as delivered once the peer's TCP has acknowledged its last byte,
// which the socket's send queue tells.
#include <cstdint>
#include <deque>
#include <string>

#include "ship_os.h"
#include "transports.h"

namespace rimla_tool::ship {

namespace {

class OctetTransport : public Transport {
 public:
  OctetTransport(std::unique_ptr<ByteStream> stream, std::string host, std::string port, StopAsked stop)
      : stream_(std::move(stream)), host_(std::move(host)), port_(std::move(port)), stop_(std::move(stop)) {}
  ~OctetTransport() override { Close(); }

  Status Connect(std::string* why) override {
    Close();
    // A refused certificate is the stream's kFatal.
    if (const Status s = stream_->Open(host_, port_, kConnectMs, why); s != Status::kOk) return s;
    open_ = true;
    return Status::kOk;
  }

  Status Post(const std::string& message, std::string* why) override {
    if (!open_) {
      *why = "not connected";
      return Status::kSuspended;
    }
    std::string& text = out_.text();
    text += std::to_string(message.size());
    text += ' ';
    text += message;
    posted_ += std::to_string(message.size()).size() + 1 + message.size();
    ends_.push_back(posted_);
    return Status::kOk;
  }

  Status Pump(int timeoutMs, std::size_t* acknowledged, std::string* why) override {
    if (!open_) {
      *why = "not connected";
      return Status::kSuspended;
    }
    const std::int64_t deadline = os::NowMs() + timeoutMs;
    // Acknowledgements cannot be waited for, only looked at: the pauses
    // between two looks grow from a millisecond while nothing else wakes.
    int pause = 1;
    for (;;) {
      if (!out_.Flush(stream_.get(), &written_, why)) return Drop();
      const int ready = stream_->Wait(!out_.empty(), 0);
      if ((ready & os::kReadable) != 0) {
        // A syslog receiver sends nothing; anything read is discarded, and
        // the end of the stream means it went away.
        char scratch[4096];
        if (stream_->Read(scratch, sizeof scratch, why) < 0) return Drop();
      }
      const long queued = stream_->Unacknowledged();
      const std::uint64_t confirmed = queued < 0 ? written_ : written_ - static_cast<std::uint64_t>(queued);
      std::size_t done = 0;
      while (!ends_.empty() && ends_.front() <= confirmed) {
        ends_.pop_front();
        ++done;
      }
      *acknowledged += done;
      const long left = static_cast<long>(deadline - os::NowMs());
      if (done > 0 || ends_.empty() || left <= 0) return Status::kOk;
      if (!out_.empty()) {
        stream_->Wait(true, static_cast<int>(left));
      } else {
        stream_->Wait(false, static_cast<int>(left < pause ? left : pause));
        pause = pause < 32 ? pause * 2 : 32;
      }
    }
  }

  void Close() override {
    if (open_) stream_->Close();
    open_ = false;
    out_.Clear();
    ends_.clear();
    posted_ = written_ = 0;
  }

 private:
  static constexpr int kConnectMs = 3000;
  Status Drop() {
    Close();
    return Status::kSuspended;
  }

  std::unique_ptr<ByteStream> stream_;
  std::string host_, port_;
  StopAsked stop_;
  bool open_ = false;
  OutBuffer out_;
  std::deque<std::uint64_t> ends_;  // stream offset after each message
  std::uint64_t posted_ = 0, written_ = 0;
};

}  // namespace

std::unique_ptr<Transport> MakeOctetTransport(std::unique_ptr<ByteStream> stream, std::string host,
                                              std::string port, StopAsked stop) {
  return std::make_unique<OctetTransport>(std::move(stream), std::move(host), std::move(port), std::move(stop));
}

}  // namespace rimla_tool::ship
