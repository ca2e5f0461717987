// Many writers on one log with the per-log lock: processes times threads,
// each writing numbered records (one and several slots, text and hex dumps).
// An independent reader then finds every record exactly once, whole and in
// consecutive slots, and the header's Cnt equal to the slots written.  A
// second run on a small ring that wraps many times keeps every slot whole,
// the header valid at every moment, and the newest records intact.
//
// Figures: RIMLA_STRESS_PROCESSES, RIMLA_STRESS_THREADS, RIMLA_STRESS_RECORDS
// (default 8, 4 and 500).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/stress/log_checker.h"
#include "tests/stress/process_support.h"

namespace {

using namespace rimla_stress;

struct Scale {
  int processes, threads, records;
};

Scale StressScale() {
  return {EnvOr("RIMLA_STRESS_PROCESSES", 8), EnvOr("RIMLA_STRESS_THREADS", 4),
          EnvOr("RIMLA_STRESS_RECORDS", 500)};
}

std::vector<RecordId> AllRecords(const Scale& run) {
  std::vector<RecordId> all;
  for (int p = 0; p < run.processes; ++p)
    for (int t = 0; t < run.threads; ++t)
      for (int r = 0; r < run.records; ++r) all.push_back({p, t, r});
  return all;
}

// Runs the writers and reads the header, without any lock, as often as it
// can while they write: every read must give a whole, valid header.
struct Outcome {
  std::vector<int> statuses;
  long long headerReads = 0;
  std::vector<std::string> badHeaders;
};

Outcome WriteConcurrently(const std::string& path, const Scale& run) {
  std::vector<Child> children;
  for (int p = 0; p < run.processes; ++p)
    children.push_back(StartProgram(RIMLA_WRITER, {"write", path, std::to_string(p),
                                                   std::to_string(run.threads),
                                                   std::to_string(run.records), "1"}));
  Outcome outcome;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    int fd = open(path.c_str(), O_RDONLY);
    char first[258];
    while (!done.load() && fd >= 0) {
      ssize_t n = pread(fd, first, sizeof first, 0);
      std::string text(first, n > 0 ? static_cast<std::size_t>(n) : 0);
      Header header = ParseHeader(text);
      ++outcome.headerReads;
      if (!header.valid && outcome.badHeaders.size() < 5) outcome.badHeaders.push_back(header.problem);
    }
    if (fd >= 0) close(fd);
  });
  auto deadline = Clock::now() + 180s;
  for (Child& child : children) outcome.statuses.push_back(Finish(child, deadline));
  done = true;
  watcher.join();
  return outcome;
}

TEST(Stress, EveryRecordExactlyOnceUnderTheLock) {
  const Scale run = StressScale();
  TempDir dir("stress");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/stress.log.txt";
  WriteWholeFile(path, HeaderLine(79, 99999));

  auto started = Clock::now();
  Outcome outcome = WriteConcurrently(path, run);
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (std::size_t p = 0; p < outcome.statuses.size(); ++p)
    EXPECT_EQ(outcome.statuses[p], 0) << "writer process " << p;
  EXPECT_TRUE(outcome.badHeaders.empty()) << outcome.badHeaders.front();

  CheckOptions options;
  options.written = AllRecords(run);
  Figures f = CheckLog(ReadWholeFile(path), options);
  std::printf("stress: %d processes x %d threads x %d records in %.2f s; header read %lld times "
              "while writing, %zu invalid\nstress: %s\n",
              run.processes, run.threads, run.records, seconds, outcome.headerReads,
              outcome.badHeaders.size(), f.Summary().c_str());
  ASSERT_LT(f.expectedSlots, 99999) << "the ring must not wrap in this run";
  EXPECT_FALSE(f.wrapped);
  EXPECT_EQ(f.found, f.written);
  EXPECT_EQ(f.header.cnt, f.expectedSlots);
  EXPECT_TRUE(f.Clean()) << f.Summary();
}

TEST(Stress, SmallRingWrapsManyTimes) {
  Scale run = StressScale();
  run.records = std::max(8, run.records / 4);
  const long long max = 37;
  TempDir dir("wrap");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/wrap.log.txt";
  // A wider slot than the default, so that slot positions come from Len.
  WriteWholeFile(path, HeaderLine(100, max));

  Outcome outcome = WriteConcurrently(path, run);
  for (std::size_t p = 0; p < outcome.statuses.size(); ++p)
    EXPECT_EQ(outcome.statuses[p], 0) << "writer process " << p;
  EXPECT_TRUE(outcome.badHeaders.empty()) << outcome.badHeaders.front();

  CheckOptions options;
  options.written = AllRecords(run);
  const std::string file = ReadWholeFile(path);
  Figures f = CheckLog(file, options);
  std::printf("wrap: %d processes x %d threads x %d records, %lld slots through a ring of %lld "
              "(%lld wraps); header read %lld times while writing, %zu invalid\nwrap: %s\n",
              run.processes, run.threads, run.records, f.expectedSlots, max,
              f.expectedSlots / max, outcome.headerReads, outcome.badHeaders.size(),
              f.Summary().c_str());
  EXPECT_TRUE(f.wrapped);
  EXPECT_EQ(file.size(), static_cast<std::size_t>((max + 1) * 102));
  // Every slot of the run was counted once: Cnt is where the last one went.
  EXPECT_EQ(f.header.cnt, (f.expectedSlots - 1) % max + 1);
  EXPECT_GT(f.found, 0);
  EXPECT_TRUE(f.Clean()) << f.Summary();
}

}  // namespace
