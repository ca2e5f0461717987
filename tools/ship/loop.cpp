// loop.cpp -- `rimla ship`: reads the log, hands records to the transport
// as its window allows, keeps the state of what was acknowledged, retries
// with a capped backoff, and stops on SIGTERM or SIGINT.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "../stream.h"
#include "config.h"
#include "format.h"
#include "ship_os.h"
#include "source.h"
#include "state.h"
#include "transport.h"

namespace rimla_tool {

namespace {

using namespace ship;

void Say(const std::string& text) { std::fprintf(stderr, "rimla ship: %s\n", text.c_str()); }

// Set by SIGUSR1: a line of figures is due.
volatile std::sig_atomic_t g_statsAsked = 0;
void OnStatsAsked(int) { g_statsAsked = 1; }

// A message waiting for its acknowledgement; a record's carries the
// position after it, a loss message none.
struct Item {
  std::string message;
  bool placed = false;
  RimlaPosition end{};
};

class Shipper {
 public:
  explicit Shipper(const Config& config) : c_(config) {}

  int Run() {
    std::string why;
    if (int status = source_.Open(c_.log, &why)) {
      Say(why);
      return status;
    }
    State kept;
    bool resumed = false;
    if (!c_.stateFile.empty() &&
        !state_.Open(c_.stateFile, os::AbsolutePath(c_.log), &kept, &resumed, &why)) {
      Say(why);
      return 1;
    }
    if (resumed) source_.Resume(kept.position);
    header_ = MakeSyslogHeader(c_.facility, c_.severity, os::HostName(), c_.appName, c_.log);
    json_ = c_.target.scheme == "-";
    CatchStopSignals();
    os::CatchStatsRequest(OnStatsAsked);
    // The first look comes before any connection: a log that cannot be
    // read fails before anything is sent.
    if (!LookAgain(&why)) {
      Say(why);
      return 1;
    }
    std::uint32_t len = 0, max = 0;
    if (resumed && source_.Settings(&len, &max) && !FitsLog(kept.position, len, max, &why))
      Say(c_.stateFile + ": " + why + "; the records in the ring are sent from the oldest");
    transport_ = MakeTransport(c_.target, [] { return g_stop != 0; });
    return Loop();
  }

 private:
  // Records read but not yet acknowledged stay in memory up to this many;
  // the log waits beyond it, and what the ring overwrites meanwhile is
  // reported as a loss.
  std::size_t MostHeld() const { return std::max<std::size_t>(20000, 2 * static_cast<std::size_t>(c_.window)); }

  // A look; its records are formatted only as they are needed, so that the
  // first of a large ring leaves at once.
  bool LookAgain(std::string* why) {
    Loss loss;
    const int count = source_.Look(g_stop != 0, &loss);
    if (count < 0) {
      *why = source_.Why(count);
      return false;
    }
    lookCount_ = count;
    lookNext_ = 0;
    if (loss.cause != Loss::kNone) {
      lost_ += loss.recordsAtLeast;
      Say(LossSentence(loss));
      held_.push_back({json_ ? JsonOfLoss(c_.log, loss) : SyslogOfLoss(header_, loss, os::LocalTimeIso()),
                       false, {}});
    }
    return true;
  }

  // Formats the current look's records into `held_` as room allows; true
  // when the look is used up.
  bool TakeFromLook() {
    const std::int64_t now = os::UnixSeconds();
    while (lookNext_ < lookCount_ && held_.size() < MostHeld()) {
      const RimlaRecord* r = source_.Record(lookNext_++);
      held_.push_back({json_ ? JsonOfRecord(c_.log, *r, now) : SyslogOfRecord(header_, *r, now), true, r->end});
    }
    return lookNext_ >= lookCount_;
  }

  bool Keep(std::string* why) {
    if (!state_.enabled() || !unsaved_) return true;
    if (!state_.Save(acked_, why)) return false;
    unsaved_ = false;
    sinceSave_ = 0;
    return true;
  }

  void Acknowledged(std::size_t count) {
    for (std::size_t i = 0; i < count && !held_.empty(); ++i) {
      if (held_.front().placed) {
        acked_ = held_.front().end;
        unsaved_ = true;
        ++delivered_;
      }
      held_.pop_front();
    }
    posted_ -= std::min(posted_, count);
    sinceSave_ += count;
  }

  void Suspend(const std::string& why, std::int64_t now) {
    if (!troubled_) Say(why + "; retrying");
    troubled_ = true;
    connected_ = false;
    transport_->Close();
    // What was posted and not acknowledged goes again after the reconnect.
    retried_ += posted_;
    posted_ = 0;
    retryAt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, c_.retryMaxMs);
  }

  int Finish(int status) {
    std::string why;
    if (!Keep(&why)) {
      Say("cannot keep the state: " + why);
      status = 1;
    }
    if (connected_) transport_->Finish(300);
    if (transport_->dropped() != 0)
      Say(std::to_string(transport_->dropped()) +
          " message(s) dropped because the receiver did not take them in time");
    return status;
  }

  // One line of how the shipper is doing; behind counts the records read
  // from the ring and not yet delivered.
  void SayStats() {
    std::size_t behind = static_cast<std::size_t>(lookCount_ - lookNext_);
    for (const Item& item : held_) behind += item.placed ? 1 : 0;
    Say("stats: " + std::to_string(delivered_) + " delivered, " + std::to_string(lost_) + " lost (at least), " +
        std::to_string(retried_) + " retried, " + std::to_string(behind) + " behind" +
        (connected_ ? "" : ", not connected"));
  }

  int Loop() {
    std::string why;
    std::int64_t nextLook = 0, lastProgress = os::NowMs(), stopBy = 0;
    std::int64_t nextStats = c_.statsEverySec > 0 ? os::NowMs() + c_.statsEverySec * 1000 : 0;
    long lookPause = 1;
    bool lookUsed = TakeFromLook();
    for (;;) {
      std::int64_t now = os::NowMs();
      const bool stopping = g_stop != 0;
      if (g_statsAsked != 0 || (nextStats != 0 && now >= nextStats)) {
        g_statsAsked = 0;
        if (nextStats != 0) nextStats = now + c_.statsEverySec * 1000;
        SayStats();
      }
      if (stopping && stopBy == 0) stopBy = now + c_.stopWaitMs;

      // Read: the rest of the last look first, then a new look when it is
      // due.  A look that found records is followed by another at once;
      // one that found none waits longer each time, up to the interval.
      if (!stopping && lookUsed && now >= nextLook && held_.size() < MostHeld()) {
        // A failed look (the log gone for a moment, a header caught half
        // rewritten by a writer without the lock) is tried again later.
        if (LookAgain(&why)) {
          lookPause = lookCount_ > 0 ? 1 : std::min<long>(lookPause * 2, c_.intervalMs);
        } else {
          lookPause = c_.intervalMs;
          lookCount_ = lookNext_ = 0;
        }
        nextLook = now + (lookCount_ > 0 ? 0 : lookPause);
      }
      if (!lookUsed || lookNext_ < lookCount_) lookUsed = TakeFromLook();

      if (!connected_ && !stopping && now >= retryAt_ && !held_.empty()) {
        const Status s = transport_->Connect(&why);
        if (s == Status::kFatal) {
          Say(why);
          return Finish(1);
        }
        if (s == Status::kOk) {
          connected_ = true;
          lastProgress = now = os::NowMs();
        } else {
          Suspend(why, os::NowMs());
        }
      }

      // Post as the window allows; after a stop nothing more goes out.
      while (connected_ && !stopping && posted_ < held_.size() && posted_ < static_cast<std::size_t>(c_.window)) {
        const Status s = transport_->Post(held_[posted_].message, &why);
        if (s == Status::kFatal) {
          Say(why);
          return Finish(1);
        }
        if (s != Status::kOk) {
          Suspend(why, now);
          break;
        }
        ++posted_;
      }

      if (connected_ && posted_ > 0) {
        const std::int64_t until = stopping ? stopBy : std::max(now, nextLook);
        const int wait = static_cast<int>(std::clamp<std::int64_t>(until - now, 0, 50));
        std::size_t done = 0;
        const Status s = transport_->Pump(wait, &done, &why);
        now = os::NowMs();
        if (done > 0) {
          Acknowledged(done);
          lastProgress = now;
          if (troubled_) Say("delivering again");
          troubled_ = false;
          backoff_ = 100;
        }
        if (s == Status::kFatal) {
          Say(why);
          return Finish(1);
        }
        if (s != Status::kOk) {
          Suspend(why, now);
        } else if (posted_ > 0 && now - lastProgress > c_.ackTimeoutMs) {
          Suspend("the receiver acknowledged nothing for " + std::to_string(c_.ackTimeoutMs / 1000.0).substr(0, 4) +
                      " s",
                  now);
        }
      } else if (!stopping) {
        // Nothing in flight: wait for the next look or the next attempt.
        std::int64_t until = nextLook;
        if (!connected_ && !held_.empty()) until = std::min(until, retryAt_);
        if (lookNext_ < lookCount_) until = now;
        if (until > now) Pause(std::min<std::int64_t>(until - now, 50));
      }

      // The state after each acknowledged batch, and whenever the window
      // emptied (a trickle of records is kept at once).
      if (sinceSave_ >= static_cast<std::size_t>(c_.batch) || (posted_ == 0 && unsaved_)) {
        if (!Keep(&why)) {
          Say("cannot keep the state: " + why + "; stopping (what was not kept is sent again by the next run)");
          return Finish(1);
        }
      }
      if (stopping && (posted_ == 0 || !connected_ || os::NowMs() >= stopBy)) return Finish(0);
    }
  }

  const Config& c_;
  Source source_;
  StateFile state_;
  SyslogHeader header_;
  bool json_ = false;
  std::unique_ptr<Transport> transport_;
  std::deque<Item> held_;
  std::size_t posted_ = 0;  // the first posted_ of held_ were handed to the transport
  int lookCount_ = 0, lookNext_ = 0;
  RimlaPosition acked_{};
  bool unsaved_ = false;
  std::size_t sinceSave_ = 0;
  bool connected_ = false, troubled_ = false;
  std::uint64_t delivered_ = 0, lost_ = 0, retried_ = 0;
  std::int64_t retryAt_ = 0;
  long backoff_ = 100;
};

}  // namespace

int CmdShip(int argc, char** argv) {
  ship::Config config;
  std::string message;
  const int status = ship::ReadConfig(argc, argv, &config, &message);
  if (status < 0) {
    std::fputs(message.c_str(), stdout);
    return 0;
  }
  if (status != 0) {
    std::fprintf(stderr, "rimla ship: %s\nTry 'rimla ship --help'.\n", message.c_str());
    return status;
  }
  Shipper shipper(config);
  return shipper.Run();
}

}  // namespace rimla_tool
