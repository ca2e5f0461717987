// Writers that die.  A process that holds the per-log lock is killed with
// SIGKILL: the writers waiting behind it go on within a second and lose
// nothing of their own.  One that holds a shared lock of the CSV registry's
// name holds nobody up: the registries are each process's own.  A process killed in the
// middle of a stream of writes, with or without the lock, leaves every slot
// whole and the header valid; only its own newest record may be cut short.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "tests/stress/log_checker.h"
#include "tests/stress/process_support.h"

namespace {

using namespace rimla_stress;

std::vector<RecordId> Records(int process, int threads, int records) {
  std::vector<RecordId> all;
  for (int t = 0; t < threads; ++t)
    for (int r = 0; r < records; ++r) all.push_back({process, t, r});
  return all;
}

Child Writer(const std::string& path, int process, int threads, int records, int lock) {
  return StartProgram(RIMLA_WRITER, {"write", path, std::to_string(process), std::to_string(threads),
                                     std::to_string(records), std::to_string(lock)});
}

class KilledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/killed.log.txt";
    WriteWholeFile(path_, HeaderLine(79, 99999));
  }

  // Kills `holder` while writers wait behind it and returns how long the
  // first of them took to put a slot into the log after the kill.
  std::chrono::duration<double> KillAndTimeTheNextSlot(Child& holder) {
    auto killed = Clock::now();
    kill(holder.pid, SIGKILL);
    while (CurrentCnt(path_) <= 0 && Clock::now() - killed < 10s) usleep(500);
    auto elapsed = Clock::now() - killed;
    EXPECT_EQ(Finish(holder, Clock::now() + 10s), -SIGKILL);
    return elapsed;
  }

  // The holder is any process that took the lock and then died; the lock is
  // named as the library names it (the log path).
  void KilledHolderLetsTheOthersOn(const std::vector<std::string>& holdArgs) {
    const std::string& path = path_;
    Child holder = StartProgram(RIMLA_WRITER, holdArgs);
    std::string line;
    ASSERT_TRUE(ReadLine(holder, &line)) << "the holder did not take the lock";
    ASSERT_EQ(line, "held");

    std::vector<Child> writers = {Writer(path, 1, 2, 40, 1), Writer(path, 2, 2, 40, 1)};
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CurrentCnt(path), 0) << "a writer went past the lock's holder";

    std::chrono::duration<double> elapsed = KillAndTimeTheNextSlot(holder);
    std::printf("killed holder: the next slot came %.1f ms after the kill\n", elapsed.count() * 1000);
    EXPECT_LT(elapsed, 1s);
    for (Child& writer : writers) EXPECT_EQ(Finish(writer, Clock::now() + 60s), 0);

    CheckOptions options;
    options.written = Records(1, 2, 40);
    std::vector<RecordId> second = Records(2, 2, 40);
    options.written.insert(options.written.end(), second.begin(), second.end());
    Figures f = CheckLog(ReadWholeFile(path), options);
    std::printf("killed holder: %s\n", f.Summary().c_str());
    EXPECT_TRUE(f.Clean()) << f.Summary();
    EXPECT_EQ(f.found, f.written);
  }

  TempDir dir_{"killed"};
  std::string path_;
};

TEST_F(KilledTest, HolderOfTheLogLockDies) {
  KilledHolderLetsTheOthersOn({"hold-log", path_});
}

TEST_F(KilledTest, HolderOfALockOfTheCsvRegistrysNameHoldsNobodyUp) {
  Child holder = StartProgram(RIMLA_WRITER, {"hold-csv"});
  std::string line;
  ASSERT_TRUE(ReadLine(holder, &line)) << "the holder did not take the lock";
  ASSERT_EQ(line, "held");
  std::vector<Child> writers = {Writer(path_, 1, 2, 40, 1), Writer(path_, 2, 2, 40, 1)};
  for (Child& writer : writers)
    EXPECT_EQ(Finish(writer, Clock::now() + 60s), 0) << "a writer waited for the holder";
  kill(holder.pid, SIGKILL);
  EXPECT_EQ(Finish(holder, Clock::now() + 10s), -SIGKILL);
  CheckOptions options;
  options.written = Records(1, 2, 40);
  std::vector<RecordId> second = Records(2, 2, 40);
  options.written.insert(options.written.end(), second.begin(), second.end());
  Figures f = CheckLog(ReadWholeFile(path_), options);
  EXPECT_TRUE(f.Clean()) << f.Summary();
  EXPECT_EQ(f.found, f.written);
}

// Writers with the lock go on while, one after another, streaming writers
// with the lock are killed at arbitrary moments, most often while they hold
// it (they hold it nearly all the time).
TEST_F(KilledTest, LockedWritersSurviveWritersKilledMidStream) {
  std::vector<Child> writers = {Writer(path_, 1, 2, 150, 1), Writer(path_, 2, 2, 150, 1)};
  std::set<int> killed;
  for (int round = 0; round < 4; ++round) {
    const int process = 10 + round;
    Child stream = StartProgram(RIMLA_WRITER, {"stream", path_, std::to_string(process), "1"});
    std::string line;
    ASSERT_TRUE(ReadLine(stream, &line)) << "stream writer " << process << " wrote nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    kill(stream.pid, SIGKILL);
    EXPECT_EQ(Finish(stream, Clock::now() + 10s), -SIGKILL);
    killed.insert(process);
  }
  for (Child& writer : writers)
    EXPECT_EQ(Finish(writer, Clock::now() + 15s), 0) << "a writer hung behind a killed one";

  CheckOptions options;
  options.written = Records(1, 2, 150);
  std::vector<RecordId> second = Records(2, 2, 150);
  options.written.insert(options.written.end(), second.begin(), second.end());
  options.killed = killed;
  Figures f = CheckLog(ReadWholeFile(path_), options);
  std::printf("killed mid-stream with the lock: 4 writers killed; %s\n", f.Summary().c_str());
  EXPECT_TRUE(f.Clean()) << f.Summary();
}

// Without the lock nothing orders the writers, but what a killed writer
// leaves is still whole slots and a valid header, and the log goes on.
TEST_F(KilledTest, UnlockedWriterKilledMidStreamLeavesWholeSlots) {
  for (int round = 0; round < 3; ++round) {
    Child stream = StartProgram(RIMLA_WRITER, {"stream", path_, std::to_string(10 + round), "0"});
    std::string line;
    ASSERT_TRUE(ReadLine(stream, &line));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 11 * round));
    kill(stream.pid, SIGKILL);
    EXPECT_EQ(Finish(stream, Clock::now() + 10s), -SIGKILL);
  }
  Child after = Writer(path_, 1, 1, 8, 0);
  EXPECT_EQ(Finish(after, Clock::now() + 30s), 0);

  CheckOptions options;
  options.written = Records(1, 1, 8);
  options.killed = {10, 11, 12};
  Figures f = CheckLog(ReadWholeFile(path_), options);
  std::printf("killed mid-stream without the lock: %s\n", f.Summary().c_str());
  EXPECT_TRUE(f.Clean()) << f.Summary();
}

TEST_F(KilledTest, UnlockedWritersKilledTogetherLeaveWholeSlots) {
  std::vector<Child> streams;
  for (int process : {10, 11, 12})
    streams.push_back(StartProgram(RIMLA_WRITER, {"stream", path_, std::to_string(process), "0"}));
  for (Child& stream : streams) {
    std::string line;
    ASSERT_TRUE(ReadLine(stream, &line));
  }
  std::this_thread::sleep_for(40ms);
  for (Child& stream : streams) kill(stream.pid, SIGKILL);
  for (Child& stream : streams) EXPECT_EQ(Finish(stream, Clock::now() + 10s), -SIGKILL);

  // Records may overwrite each other here; slots and header may not tear.
  CheckOptions options;
  options.killed = {10, 11, 12};
  Figures f = CheckLog(ReadWholeFile(path_), options);
  std::printf("killed together without the lock: %s\n", f.Summary().c_str());
  EXPECT_TRUE(f.header.valid) << f.header.problem;
  EXPECT_EQ(f.tornSlots, 0) << f.Summary();
  EXPECT_GT(f.slotsInRing, 0);
}

}  // namespace
