// Writers that share one log through its per-log lock: threads on one ID,
// and processes on one path.  Every record keeps its slots together and no
// slot is lost or written twice.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "log/log_fixture.h"

namespace {

using rimla_test::Blanks;
using rimla_test::Exact;
using rimla_test::ExpectFile;
using rimla_test::Line;
using rimla_test::LogTest;
using rimla_test::WriteFile;

// The Cnt value of a header slot, or -1.
long HeaderCnt(const std::string& header) {
  std::smatch match;
  // The pattern wants a comma on both sides, so a header with Cnt as its first or last field gives
  // -1 too.
  static const std::regex cnt(R"(,Cnt=(\d+),)");
  if (!std::regex_search(header, match, cnt)) return -1;
  return std::stol(match[1]);
}

TEST_F(LogTest, TwoThreadsOnOneLockedId) {
  constexpr int kPerThread = 200;
  int id = Bind(Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                     "Max=10000,Cnt=0,Init=0"),
                1);
  // Each thread counts in its own element, so the counters need no lock; they are read only after
  // both joins.
  std::vector<int> failures(2, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([id, t, &failures] {
      for (int n = 0; n < kPerThread; ++n)
        if (RIMLA_Write(id, "thread %d record %03d", t, n) != 0)
          ++failures[t];
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));

  std::string file = File();
  // A slot is 79 characters plus CR and LF, so the header and 400 records make 401 * 81 = 32481
  // bytes.
  ASSERT_EQ(file.size(), (2 * kPerThread + 1) * 81u);
  EXPECT_EQ(HeaderCnt(rimla_test::Slot(file, 0)), 2 * kPerThread);
  std::set<std::string> seen;
  for (size_t k = 1; k <= 2 * kPerThread; ++k) {
    std::string slot = rimla_test::Slot(file, k);
    // "thread 0 record 000" is 19 characters long, and the fixed width of %03d keeps it so for
    // every n below 200. The other 60 must be blanks, which shows up slots mixed from two records.
    std::string text = slot.substr(0, 19);
    EXPECT_EQ(slot, text + rimla_test::Blanks(60) + "\r\n") << "slot " << k;
    EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
  }
  // The loop above finds doubled records; this one rebuilds each expected text to find lost ones.
  for (int t = 0; t < 2; ++t)
    for (int n = 0; n < kPerThread; ++n) {
      char text[32];
      std::snprintf(text, sizeof text, "thread %d record %03d", t, n);
      EXPECT_EQ(seen.count(text), 1u) << "lost: " << text;
    }
}

// Records of three slots each, from several processes: every slot names
// its process, record and piece, so a record whose slots were separated by
// another writer shows at once.
TEST_F(LogTest, ProcessesOnOneLockedPath) {
  constexpr int kProcesses = 4;
  constexpr int kRecords = 40;
  rimla_test::WriteFile(
      path_, Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                  "Max=10000,Cnt=0,Init=0"));
  // The pipe is a starting gate: the children block in read until every write end is closed, so
  // that they begin writing at about the same time.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child inherits a write end as well; left open, it would keep the child's own read from
      // ever seeing end of file.
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 0) _exit(90);  // released by the close
      // The ID is taken and bound after the fork, so each process opens the log and its lock for
      // itself.
      int id = RIMLA_GetID();
      if (RIMLA_Init(id, path_.c_str(), 1) != 0) _exit(91);
      int failures = 0;
      for (int r = 0; r < kRecords; ++r) {
        std::string text;
        for (int piece = 0; piece < 3; ++piece) {
          char mark[32];
          std::snprintf(mark, sizeof mark, "p%d r%02d s%d", p, r, piece);
          text += mark;
          // Dots fill the first two pieces to 79, for example 9 characters of "p0 r00 s0" and 70
          // dots, so that each piece starts a slot of its own.
          if (piece < 2) text += std::string(79 - std::strlen(mark), '.');
        }
        if (RIMLA_WriteVB(id, text.c_str()) != 0) ++failures;
      }
      // Failures stay at 80 or below, apart from 90 and 91 for a failed start. _exit leaves out
      // the exit handlers and stdio buffers inherited from the parent.
      _exit(failures > 80 ? 80 : failures);
    }
    children.push_back(child);
  }
  close(go[0]);
  // Closing the parent's write end releases the children, so it must come before the waits below.
  close(go[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  std::string file = File();
  const size_t slots = kProcesses * kRecords * 3;
  ASSERT_EQ(file.size(), (slots + 1) * 81u);
  EXPECT_EQ(HeaderCnt(rimla_test::Slot(file, 0)), static_cast<long>(slots));
  std::map<std::pair<int, int>, int> records;
  // Slot 0 is the header, so records start at slots 1, 4, 7 and so on. Their order among processes
  // is free, but the three slots of one must be neighbours.
  for (size_t k = 1; k + 2 <= slots; k += 3) {
    int p[3], r[3], s[3];
    for (int piece = 0; piece < 3; ++piece) {
      std::string slot = rimla_test::Slot(file, k + piece);
      ASSERT_EQ(std::sscanf(slot.c_str(), "p%d r%d s%d", &p[piece], &r[piece],
                            &s[piece]),
                3)
          << "slot " << k + piece << ": " << slot;
    }
    EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && r[0] == r[1] &&
                r[1] == r[2] && s[0] == 0 && s[1] == 1 && s[2] == 2)
        << "slots " << k << ".." << k + 2 << " are not one record";
    ++records[{p[0], r[0]}];
  }
  // 480 slots give 160 groups, so 160 different keys mean that no record is missing or doubled.
  EXPECT_EQ(records.size(), static_cast<size_t>(kProcesses * kRecords));
  for (const auto& [record, count] : records)
    EXPECT_EQ(count, 1) << "p" << record.first << " r" << record.second;
}

// A write failing on a locked ID releases the lock: a writer on another
// thread that shares the lock is not kept waiting.
TEST_F(LogTest, FailedWriteReleasesTheLock) {
  int id = Bind(Line("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,"
                     "Max=1000,Cnt=0,Init=0"),
                1);
  int other = RIMLA_GetID();
  ASSERT_EQ(RIMLA_Init(other, path_.c_str(), 1), 0);
  // With the file gone, the next write through the first ID fails at opening it.
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  EXPECT_EQ(RIMLA_Write(id, "lost"), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_OPEN);
  // The short header leaves out most fields; the full one expected at the end shows them filled
  // in.
  WriteFile(path_, Line("Time=0,OverW=0"));

  // The thread shares ownership of the promise, because a detached writer may outlive this test's
  // stack frame.
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> result = done->get_future();
  std::thread writer([done, other] {
    done->set_value(RIMLA_WriteVB(other, "other thread"));
  });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Joining a stuck writer would hang the test, and destroying a joinable std::thread ends the
    // program, so it is detached before the failure returns.
    writer.detach();
    FAIL() << "the lock was not released by the failed write";
  }
  writer.join();
  EXPECT_EQ(result.get(), 0);
  // The ID whose write failed can write again without a new RIMLA_Init, and its record follows the
  // other thread's.
  EXPECT_EQ(RIMLA_Write(id, "again"), 0);
  ExpectFile(File(), {Exact("Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,"
                            "Len=79,Max=1000,Cnt=2,Init=0      "),
                      Exact("other thread" + Blanks(67)),
                      Exact("again" + Blanks(74))});
}


}  // namespace
