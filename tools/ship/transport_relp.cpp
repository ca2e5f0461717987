// transport_relp.cpp -- RELP, as rsyslog's imrelp receives it.
//
// A client of its own rather than librelp's: librelp counts a message as
// done when the session closes cleanly, whether or not the message's own
// response came (it frees unanswered messages in silence), and it gives
// its caller no way to learn which transaction was answered.  Here every
// syslog command is acknowledged only by the "rsp" frame of its own
// transaction number with code 200, so a receiver that answers only the
// close, or answers 500, delivers nothing.  The session stays open across
// batches; messages are sent as the socket takes them (many frames to one
// write), up to the loop's window ahead of the answers.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "relp.h"
#include "ship_os.h"
#include "transports.h"

namespace rimla_tool::ship {

namespace {

class RelpTransport : public Transport {
 public:
  RelpTransport(std::unique_ptr<ByteStream> stream, std::string host, std::string port, StopAsked stop)
      : stream_(std::move(stream)), host_(std::move(host)), port_(std::move(port)), stop_(std::move(stop)) {}
  ~RelpTransport() override { Close(); }

  Status Connect(std::string* why) override {
    Close();
    // A refused certificate is the stream's kFatal.
    if (const Status s = stream_->Open(host_, port_, kConnectMs, why); s != Status::kOk) return s;
    open_ = true;
    txnr_ = 1;
    relp::AppendFrame(txnr_, "open", relp::kOpenOffers, std::strlen(relp::kOpenOffers), &out_.text());
    openTxnr_ = txnr_;
    txnr_ = relp::NextTxnr(txnr_);
    opened_ = false;
    const std::int64_t deadline = os::NowMs() + kOpenMs;
    std::size_t none = 0;
    while (!opened_) {
      const long left = static_cast<long>(deadline - os::NowMs());
      if (left <= 0 || stop_()) {
        *why = "the RELP receiver at " + host_ + ":" + port_ + " did not answer the session's opening";
        Close();
        return Status::kSuspended;
      }
      if (Pump(static_cast<int>(left < 100 ? left : 100), &none, why) != Status::kOk) return Status::kSuspended;
    }
    return Status::kOk;
  }

  Status Post(const std::string& message, std::string* why) override {
    if (!open_) {
      *why = "no RELP session";
      return Status::kSuspended;
    }
    relp::AppendFrame(txnr_, "syslog", message.data(), message.size(), &out_.text());
    waiting_.push_back({txnr_, false});
    txnr_ = relp::NextTxnr(txnr_);
    return Status::kOk;
  }

  Status Pump(int timeoutMs, std::size_t* acknowledged, std::string* why) override {
    if (!open_) {
      *why = "no RELP session";
      return Status::kSuspended;
    }
    const std::int64_t deadline = os::NowMs() + timeoutMs;
    for (;;) {
      std::uint64_t written = 0;
      if (!out_.Flush(stream_.get(), &written, why)) return Drop();
      const int ready = stream_->Wait(!out_.empty(), 0);
      if ((ready & os::kReadable) != 0) {
        if (!ReadAnswers(why)) return Drop();
      }
      std::size_t done = 0;
      while (!waiting_.empty() && waiting_.front().answered) {
        waiting_.pop_front();
        ++done;
      }
      *acknowledged += done;
      const long left = static_cast<long>(deadline - os::NowMs());
      if (done > 0 || left <= 0 || (opened_ && waiting_.empty() && out_.empty() && !closing_)) return Status::kOk;
      if (closing_ && closeAnswered_) return Status::kOk;
      if ((ready & (os::kReadable | os::kWritable)) == 0) stream_->Wait(!out_.empty(), static_cast<int>(left));
    }
  }

  void Close() override {
    if (open_) stream_->Close();
    open_ = false;
    opened_ = false;
    closing_ = false;
    closeAnswered_ = false;
    out_.Clear();
    in_.clear();
    waiting_.clear();
  }

  void Finish(int timeoutMs) override {
    if (!open_ || !opened_) {
      Close();
      return;
    }
    closing_ = true;
    closeTxnr_ = txnr_;
    relp::AppendFrame(txnr_, "close", nullptr, 0, &out_.text());
    txnr_ = relp::NextTxnr(txnr_);
    const std::int64_t deadline = os::NowMs() + timeoutMs;
    std::string why;
    std::size_t none = 0;
    while (open_ && !closeAnswered_) {
      const long left = static_cast<long>(deadline - os::NowMs());
      if (left <= 0 || Pump(static_cast<int>(left), &none, &why) != Status::kOk) break;
    }
    Close();
  }

 private:
  static constexpr int kConnectMs = 3000, kOpenMs = 5000;

  struct Waiting {
    std::uint32_t txnr;
    bool answered;
  };

  Status Drop() {
    Close();
    return Status::kSuspended;
  }

  bool ReadAnswers(std::string* why) {
    char chunk[65536];
    for (int reads = 0; reads < 64; ++reads) {
      const long n = stream_->Read(chunk, sizeof chunk, why);
      if (n < 0) return false;
      if (n == 0) break;
      in_.append(chunk, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof chunk) break;
    }
    std::size_t at = 0;
    bool ok = true;
    while (ok && at < in_.size()) {
      relp::Frame frame;
      const long took = relp::ParseFrame(in_.data() + at, in_.size() - at, &frame, why);
      if (took < 0) return false;
      if (took == 0) break;
      at += static_cast<std::size_t>(took);
      ok = Answer(frame, why);
    }
    in_.erase(0, at);
    if (in_.size() > (1u << 20)) {
      *why = "the RELP receiver sent a frame of more than 1 MB";
      return false;
    }
    return ok;
  }

  bool Answer(const relp::Frame& frame, std::string* why) {
    if (frame.command == "serverclose") {
      *why = "the RELP receiver closed the session";
      return false;
    }
    if (frame.command != "rsp") {
      *why = "the RELP receiver sent an unexpected '" + frame.command + "' command";
      return false;
    }
    std::string text;
    const int code = relp::ResponseCode(frame.data, &text);
    if (frame.txnr == openTxnr_ && !opened_) {
      if (code != 200) {
        *why = "the RELP receiver refused the session: " + std::to_string(code) + " " + text;
        return false;
      }
      opened_ = true;
      return true;
    }
    if (closing_ && frame.txnr == closeTxnr_) {
      closeAnswered_ = true;
      return true;
    }
    // The messages waiting carry consecutive transaction numbers, so an
    // answer's place is its distance from the first; the whole list is
    // looked through only when that place holds another.
    Waiting* found = nullptr;
    if (!waiting_.empty()) {
      const std::uint32_t first = waiting_.front().txnr;
      const std::uint32_t distance =
          frame.txnr >= first ? frame.txnr - first : frame.txnr + relp::kMostTxnr - first;
      if (distance < waiting_.size() && waiting_[distance].txnr == frame.txnr) found = &waiting_[distance];
    }
    if (found == nullptr || found->answered)
      for (Waiting& w : waiting_)
        if (w.txnr == frame.txnr && !w.answered) {
          found = &w;
          break;
        }
    if (found != nullptr && !found->answered) {
      if (code != 200) {
        *why = "the RELP receiver refused a message: " + std::to_string(code) + " " + text;
        return false;
      }
      found->answered = true;
      return true;
    }
    *why = "the RELP receiver answered transaction " + std::to_string(frame.txnr) + ", which was not sent";
    return false;
  }

  std::unique_ptr<ByteStream> stream_;
  std::string host_, port_;
  StopAsked stop_;
  bool open_ = false, opened_ = false, closing_ = false, closeAnswered_ = false;
  std::uint32_t txnr_ = 1, openTxnr_ = 0, closeTxnr_ = 0;
  OutBuffer out_;
  std::string in_;
  std::deque<Waiting> waiting_;
};

}  // namespace

std::unique_ptr<Transport> MakeRelpTransport(std::unique_ptr<ByteStream> stream, std::string host,
                                             std::string port, StopAsked stop) {
  return std::make_unique<RelpTransport>(std::move(stream), std::move(host), std::move(port), std::move(stop));
}

}  // namespace rimla_tool::ship
