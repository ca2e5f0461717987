// loop.cpp -- `rimla ship`: reads the log, hands records to the transport
// as its window allows, keeps the state of what was acknowledged, retries
// with a capped backoff, and stops on SIGTERM or SIGINT.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// Set by SIGUSR1: a line of figures is due.  Read by the sending thread
// whichever thread took the signal, so an atomic (lock-free: a handler may
// set it).
std::atomic<int> g_statsAsked{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets g_statsAsked");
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
  ~Shipper() { StopReading(); }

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
  // Records read but not yet acknowledged stay in memory up to 64 MB of
  // messages (about 300,000 records: three seconds of a writer at full
  // speed beyond what the receiver takes); the log waits beyond it, and
  // what the ring overwrites meanwhile is reported as a loss.
  static constexpr std::size_t kMostHeldBytes = 64u << 20;
  static std::size_t SizeOf(const Item& item) { return item.message.size() + sizeof(Item); }

  // ---- the reading thread: looks and formats, so that a ring going round
  // fast is read while the sending waits for its receiver ----

  // A look; false with `why` when it failed (the reader is then unchanged).
  bool LookAgain(std::string* why) {
    Loss loss;
    // A share at a time: the first records of a large ring leave while the
    // rest is still to be read.
    const int count = source_.Look(g_stop != 0, &loss, true);
    if (count < 0) {
      *why = source_.Why(count);
      return false;
    }
    lookCount_ = count;
    lookNext_ = 0;
    more_ = source_.Pending();
    seen_ += static_cast<std::uint64_t>(count);
    if (loss.cause != Loss::kNone) {
      lost_ += loss.recordsAtLeast;
      Say(LossSentence(loss));
      Hand({json_ ? JsonOfLoss(c_.log, loss) : SyslogOfLoss(header_, loss, os::LocalTimeIso()), false, {}});
    }
    return true;
  }

  // Waits for room, then hands one item to the sending side; false when
  // the shipper is ending.
  bool Hand(Item&& item) {
    std::vector<Item> one;
    one.push_back(std::move(item));
    return Hand(&one);
  }
  bool Hand(std::vector<Item>* items) {
    std::unique_lock<std::mutex> lock(mutex_);
    roomy_.wait(lock, [&] { return quit_ || g_stop != 0 || bytes_ < kMostHeldBytes; });
    if (quit_ || g_stop != 0) return false;
    for (Item& item : *items) {
      bytes_ += SizeOf(item);
      ready_.push_back(std::move(item));
    }
    items->clear();
    lock.unlock();
    arrived_.notify_one();
    return true;
  }

  // The longest pause between two looks at a log that stands still: the
  // interval, but no longer than a writer's burst (up to about 500,000
  // records a second) takes to turn the ring round.  A look that finds
  // nothing reads the header and a slot, so a small ring is looked at
  // often and cheaply.
  long IdlePauseMost() const {
    std::uint32_t len = 0, max = 0;
    if (!source_.Settings(&len, &max)) return c_.intervalMs;
    return std::clamp<long>(static_cast<long>(max / 500), 1, c_.intervalMs);
  }

  void Read() {
    long pause = 1;
    std::string why;
    for (;;) {
      const std::int64_t now = os::UnixSeconds();
      // Handed over in slices: the first records of a large look leave at
      // once, and the lock is taken once a slice.
      std::vector<Item> slice;
      while (lookNext_ < lookCount_) {
        const RimlaRecord* r = source_.Record(lookNext_++);
        slice.push_back({json_ ? JsonOfRecord(c_.log, *r, now) : SyslogOfRecord(header_, *r, now), true, r->end});
        if ((slice.size() >= 256 || lookNext_ == lookCount_) && !Hand(&slice)) return;
      }
      // A look that found records, or left a share for the next, is
      // followed by another at once; one that found none waits longer each
      // time, up to IdlePauseMost().
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (lookCount_ == 0 && !more_)
          roomy_.wait_for(lock, std::chrono::milliseconds(pause), [&] { return quit_ || g_stop != 0; });
        if (quit_ || g_stop != 0) return;
      }
      const std::int64_t cpu = os::ThreadCpuUs();
      if (LookAgain(&why)) {
        const bool found = lookCount_ > 0 || more_;
        pause = found ? 1 : std::min<long>(pause * 2, IdlePauseMost());
        // Looks that find nothing take at most a fifth of the CPU, however
        // much a look of this ring costs (its CPU, not its wall time: a
        // look that waited for the disk or the processor cost nothing).
        if (!found) pause = std::max<long>(pause, 4 * static_cast<long>((os::ThreadCpuUs() - cpu) / 1000));
      } else {
        // A failed look (the log gone for a moment, a header caught half
        // rewritten by a writer without the lock) is tried again later.
        lookCount_ = lookNext_ = 0;
        more_ = false;
        pause = c_.intervalMs;
      }
    }
  }

  void StartReading() {
    // The stop signals are taken by the sending thread, which keeps the
    // state; the reading thread never sees them.
    os::SetStopSignalsBlocked(true);
    try {
      reader_ = std::thread([this] { Read(); });
    } catch (const std::system_error&) {
      threadless_ = true;
    }
    os::SetStopSignalsBlocked(false);
  }

  void StopReading() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    roomy_.notify_all();
    if (reader_.joinable()) reader_.join();
  }

  // Takes what the reading thread formatted into `held_`.  Without a
  // thread, formats a slice of the look here.
  void TakeReady() {
    if (threadless_) {
      const std::int64_t now = os::UnixSeconds();
      std::string why;
      if (lookNext_ >= lookCount_ && os::NowMs() >= nextLook_) {
        LookAgain(&why);
        nextLook_ = os::NowMs() + (lookCount_ > 0 || more_ ? 0 : c_.intervalMs);
      }
      for (Item& item : ready_) held_.push_back(std::move(item));
      ready_.clear();
      for (int i = 0; i < 1024 && lookNext_ < lookCount_ && bytes_ < kMostHeldBytes; ++i) {
        const RimlaRecord* r = source_.Record(lookNext_++);
        held_.push_back({json_ ? JsonOfRecord(c_.log, *r, now) : SyslogOfRecord(header_, *r, now), true, r->end});
        bytes_ += SizeOf(held_.back());
      }
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (Item& item : ready_) held_.push_back(std::move(item));
    ready_.clear();
  }

  // Whether anything waits to be taken, waiting up to `ms` for it.
  void WaitReady(long ms) {
    if (threadless_) {
      Pause(ms);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !ready_.empty() || g_stop != 0; });
  }

  bool Keep(std::string* why) {
    if (!state_.enabled() || !unsaved_) return true;
    if (!state_.Save(acked_, why)) return false;
    unsaved_ = false;
    sinceSave_ = 0;
    return true;
  }

  void Acknowledged(std::size_t count) {
    std::size_t freed = 0;
    for (std::size_t i = 0; i < count && !held_.empty(); ++i) {
      if (held_.front().placed) {
        acked_ = held_.front().end;
        unsaved_ = true;
        ++delivered_;
      }
      freed += SizeOf(held_.front());
      held_.pop_front();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_ -= std::min(bytes_, freed);
    }
    roomy_.notify_one();
    posted_ -= std::min(posted_, count);
    sinceSave_ += count;
  }

  void Suspend(const std::string& why, std::int64_t now) {
    // Said when the trouble begins and when its cause changes (a receiver
    // that came back with a certificate that does not verify).
    if (!troubled_ || why != trouble_) Say(why + "; retrying");
    trouble_ = why;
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
    StopReading();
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
  // from the ring and not yet delivered, wherever they are: in the look
  // being formatted, handed over or waiting for their answer.  Records are
  // read once and delivered once each in a run, so it is the difference of
  // two counts that only grow, the first kept by the reading thread.
  void SayStats() {
    const std::uint64_t seen = seen_.load();
    const std::uint64_t behind = seen > delivered_ ? seen - delivered_ : 0;
    Say("stats: " + std::to_string(delivered_) + " delivered, " + std::to_string(lost_.load()) + " lost (at least), " +
        std::to_string(retried_) + " retried, " + std::to_string(behind) + " behind" +
        (connected_ ? "" : ", not connected"));
  }

  int Loop() {
    std::string why;
    std::int64_t lastProgress = os::NowMs(), stopBy = 0;
    StartReading();
    std::int64_t nextStats = c_.statsEverySec > 0 ? os::NowMs() + c_.statsEverySec * 1000 : 0;
    for (;;) {
      std::int64_t now = os::NowMs();
      const bool stopping = g_stop != 0;
      if (g_statsAsked != 0 || (nextStats != 0 && now >= nextStats)) {
        g_statsAsked = 0;
        if (nextStats != 0) nextStats = now + c_.statsEverySec * 1000;
        SayStats();
      }
      if (stopping && stopBy == 0) stopBy = now + c_.stopWaitMs;
      if (!stopping) TakeReady();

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
        // The wait for the receiver is short while more could be posted.
        const bool room = posted_ < static_cast<std::size_t>(c_.window);
        const std::int64_t until = stopping ? stopBy : now + (room ? 5 : 50);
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
          char seconds[32];
          std::snprintf(seconds, sizeof seconds, "%.1f", c_.ackTimeoutMs / 1000.0);
          Suspend(std::string("the receiver acknowledged nothing for ") + seconds + " s", now);
        }
      } else if (!stopping) {
        if (connected_ && transport_->Check(&why) == Status::kFatal) {
          Say(why);
          return Finish(1);
        }
        // Nothing in flight: wait for records, or for the next attempt.
        std::int64_t until = now + 50;
        if (!connected_ && !held_.empty()) until = std::min(until, std::max(now, retryAt_));
        if (held_.empty() || !connected_) {
          if (until > now) WaitReady(static_cast<long>(until - now));
        }
      }

      // The state after each acknowledged batch, and whenever the window
      // emptied (a trickle of records is kept at once).
      if (sinceSave_ >= static_cast<std::size_t>(c_.batch) || (posted_ == 0 && unsaved_)) {
        if (!Keep(&why)) {
          Say("cannot keep the state: " + why + "; stopping (what was not kept is sent again by the next run)");
          unsaved_ = false;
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
  std::deque<Item> held_;     // taken by the sending side, oldest first
  std::deque<Item> ready_;    // formatted by the reading thread, not yet taken
  std::size_t bytes_ = 0;     // of held_ and ready_
  std::mutex mutex_;
  std::condition_variable roomy_, arrived_;
  bool quit_ = false, threadless_ = false;
  std::thread reader_;
  std::int64_t nextLook_ = 0;
  std::size_t posted_ = 0;  // the first posted_ of held_ were handed to the transport
  // The look being formatted: the reading thread's (the sending thread's
  // without one).
  int lookCount_ = 0, lookNext_ = 0;
  bool more_ = false;  // the last look left a share of the new slots for the next
  RimlaPosition acked_{};
  bool unsaved_ = false;
  std::size_t sinceSave_ = 0;
  bool connected_ = false, troubled_ = false;
  std::string trouble_;
  std::uint64_t delivered_ = 0, retried_ = 0;
  // Counted by the reading thread: records that looks found, and the
  // losses they reported.
  std::atomic<std::uint64_t> seen_{0}, lost_{0};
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
