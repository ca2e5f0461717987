// transport_octet.cpp -- RFC 5424 messages with octet-counting framing
// (RFC 6587) over a byte stream.  Plain syslog has no answers, so what
// counts as delivered is found one of two ways:
// - where the system tells a socket's unacknowledged bytes (Linux), once
//   the peer's TCP has acknowledged a message's last byte;
// - elsewhere (Windows), a connection carries one batch and ends with this
//   side's FIN; a receiver that closes its side on reading the end of the
//   stream (rsyslog's imtcp does) answers with its own FIN only after it has
//   read every byte before it, which proves the whole batch read.  The next
//   batch takes a new connection.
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
    open_ = live_ = true;
    byClose_ = stream_->Unacknowledged() < 0 && stream_->CanEndSending();
    return Status::kOk;
  }

  Status Post(const std::string& message, std::string* why) override {
    if (!open_) {
      *why = "not connected";
      return Status::kSuspended;
    }
    std::string framed = std::to_string(message.size());
    framed += ' ';
    framed += message;
    if (byClose_) {
      waiting_.push_back(std::move(framed));
      return Status::kOk;
    }
    out_.text() += framed;
    posted_ += framed.size();
    ends_.push_back(posted_);
    return Status::kOk;
  }

  Status Pump(int timeoutMs, std::size_t* acknowledged, std::string* why) override {
    if (!open_) {
      *why = "not connected";
      return Status::kSuspended;
    }
    return byClose_ ? PumpByClose(timeoutMs, acknowledged, why) : PumpByQueue(timeoutMs, acknowledged, why);
  }

  void Close() override {
    if (live_) stream_->Close();
    open_ = live_ = ended_ = false;
    out_.Clear();
    ends_.clear();
    waiting_.clear();
    inFlight_ = 0;
    posted_ = written_ = 0;
  }

 private:
  static constexpr int kConnectMs = 3000;
  Status Drop() {
    Close();
    return Status::kSuspended;
  }

  Status PumpByQueue(int timeoutMs, std::size_t* acknowledged, std::string* why) {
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

  Status PumpByClose(int timeoutMs, std::size_t* acknowledged, std::string* why) {
    const std::int64_t deadline = os::NowMs() + timeoutMs;
    for (;;) {
      // After a stop no new batch starts; the one out waits for its answer.
      if (!live_ && !waiting_.empty() && !stop_()) {
        if (stream_->Open(host_, port_, kConnectMs, why) != Status::kOk) return Drop();
        live_ = true;
      }
      if (live_ && inFlight_ == 0 && !waiting_.empty()) {
        // Everything posted so far is this connection's batch (the loop's
        // window bounds it); what comes later waits for the next one.
        for (std::string& m : waiting_) out_.text() += m;
        inFlight_ = waiting_.size();
        waiting_.clear();
      }
      if (live_ && !out_.Flush(stream_.get(), &written_, why)) return Drop();
      if (live_ && inFlight_ > 0 && out_.empty() && !ended_) {
        // A receiver that closed before our end (gone, or timed out) has
        // not proved anything: its end must come after ours.
        if ((stream_->Wait(false, 0) & os::kReadable) != 0 && !Drain(why)) return Drop();
        if (!stream_->EndSending(why)) return Drop();
        ended_ = true;
      }
      if (live_ && (stream_->Wait(false, 0) & os::kReadable) != 0) {
        char scratch[4096];
        const long n = stream_->Read(scratch, sizeof scratch, why);
        if (n == os::kEnded && ended_) {
          *acknowledged += inFlight_;
          inFlight_ = 0;
          stream_->Close();
          live_ = ended_ = false;
          return Status::kOk;
        }
        if (n < 0) return Drop();
      }
      const long left = static_cast<long>(deadline - os::NowMs());
      if (inFlight_ == 0 && (waiting_.empty() || stop_())) return Status::kOk;
      if (left <= 0 || (stop_() && !ended_)) return Status::kOk;
      stream_->Wait(!out_.empty(), static_cast<int>(left));
    }
  }

  // Reads what the receiver sent before this side ended: false when that
  // was its end.
  bool Drain(std::string* why) {
    char scratch[4096];
    for (;;) {
      const long n = stream_->Read(scratch, sizeof scratch, why);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  std::unique_ptr<ByteStream> stream_;
  std::string host_, port_;
  StopAsked stop_;
  bool open_ = false;  // between Connect() and Close()
  bool live_ = false;  // a connection is up (by close: the current batch's)
  bool byClose_ = false, ended_ = false;
  OutBuffer out_;
  std::deque<std::uint64_t> ends_;  // stream offset after each message
  std::deque<std::string> waiting_;  // by close: framed, for the next batch
  std::size_t inFlight_ = 0;         // by close: messages of the current batch
  std::uint64_t posted_ = 0, written_ = 0;
};

}  // namespace

std::unique_ptr<Transport> MakeOctetTransport(std::unique_ptr<ByteStream> stream, std::string host,
                                              std::string port, StopAsked stop) {
  return std::make_unique<OctetTransport>(std::move(stream), std::move(host), std::move(port), std::move(stop));
}

}  // namespace rimla_tool::ship
