// stream.cpp -- show: the ring read as a stream through librimla_reader
// (tools/ship/source.h), written as text or as JSON lines.  The stop
// signals and the pause that ends on them serve ship as well.
#include "stream.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "os.h"
#include "ship/format.h"
#include "ship/source.h"

namespace rimla_tool {

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets g_stop");

namespace {

void OnStop(int) { g_stop = 1; }

// What a show wrote to standard output failed (its reader went away, as
// `| head -1` does): the show is over, and not a failure.
bool OutputFailed() { return std::ferror(stdout) != 0; }

}  // namespace

void CatchStopSignals() { os::CatchStop(OnStop); }

void Pause(long ms) {
  for (long left = ms; left > 0 && !g_stop; left -= 50) {
    long step = left < 50 ? left : 50;
    os::SleepMs(step);
  }
}

int ShowStream(const std::string& path, const ShowOptions& options) {
  ship::Source source;
  std::string why;
  if (int status = source.Open(path, &why)) {
    std::fprintf(stderr, "rimla show: %s\n", why.c_str());
    return status;
  }
  auto print = [&](int count, const ship::Loss& loss) {
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (loss.cause != ship::Loss::kNone) {
      std::fflush(stdout);
      if (options.json) std::printf("%s\n", ship::JsonOfLoss(path, loss).c_str());
      else std::fprintf(stderr, "rimla show: %s\n", ship::LossSentence(loss).c_str());
    }
    for (int i = 0; i < count && !OutputFailed(); ++i) {
      const RimlaRecord* r = source.Record(i);
      if (options.json) {
        std::printf("%s\n", ship::JsonOfRecord(path, *r, now).c_str());
        continue;
      }
      if (options.slots) std::printf("%6u ", r->firstSlot);
      std::fwrite(r->text, 1, r->length, stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
  };
  if (options.follow) CatchStopSignals();
  ship::Loss loss;
  int count = source.Look(!options.follow, &loss);
  if (count < 0) {
    std::fprintf(stderr, "rimla show: %s\n", source.Why(count).c_str());
    return 1;
  }
  print(count, loss);
  if (!options.follow || OutputFailed()) return 0;
  while (!g_stop) {
    // A reader that went away while nothing was written ends the follow
    // within a pause as well.
    for (long left = options.intervalMs; left > 0 && !g_stop && !os::OutputGone(); left -= 200)
      Pause(left < 200 ? left : 200);
    if (os::OutputGone()) return 0;
    // A failed look (a header caught half rewritten by a writer without the
    // lock) changes nothing; the next one tries again.
    count = source.Look(g_stop != 0, &loss);
    if (count >= 0) print(count, loss);
    if (OutputFailed()) return 0;
  }
  count = source.Look(true, &loss);
  if (count > 0) print(count, loss);
  return 0;
}

}  // namespace rimla_tool
