// Threads that write through log IDs of their own while other threads make
// and free log IDs (each with its two header contexts) all the time: every
// record reaches its writer's log, a look-up of an ID nobody holds finds
// nothing, and the IDs handed out stay numbered as before.
#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "log/log_fixture.h"

namespace {

using rimla_test::LogTest;

using LogRegistryThreads = LogTest;

// Records of a writer: "writer W record N", without a time stamp.
int CountRecordsOf(const std::string& file, int writer) {
  const std::string mark = "writer " + std::to_string(writer) + " record ";
  int found = 0;
  for (std::size_t k = 1; k < rimla_test::SlotCount(file); ++k)
    if (rimla_test::Slot(file, k).rfind(mark, 0) == 0) ++found;
  return found;
}

TEST_F(LogRegistryThreads, WritersOfTheirOwnIdsWhileOthersComeAndGo) {
  constexpr int kWriters = 2;
  constexpr int kMakers = 2;
  constexpr int kRoundsPerMaker = 1000;
  const std::string header = rimla_test::Line(
      "Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=79,Max=99999,Cnt=0,Init=0");
  std::vector<int> writerIds;
  std::vector<std::string> paths;
  for (int w = 0; w < kWriters; ++w) {
    paths.push_back(dir_ + "/writer" + std::to_string(w) + ".log");
    rimla_test::WriteFile(paths.back(), header);
    const int id = RIMLA_GetID();
    ASSERT_GT(id, 0);
    ASSERT_EQ(RIMLA_Init(id, paths.back().c_str(), w % 2), 0);
    writerIds.push_back(id);
  }

  std::atomic<int> makersLeft{kMakers};
  std::atomic<long> wrong{0};
  std::vector<int> written(kWriters, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const int id = writerIds[w];
      int n = 0;
      do {
        if (RIMLA_Write(id, "writer %d record %d", w, n) != 0) ++wrong;
        ++n;
        if (RIMLA_GetErrorNo(id) != 0) ++wrong;
        // An ID that no thread ever holds: absent, whatever the makers did.
        if (RIMLA_WriteVB(INT_MAX - w, "nobody's") != RIMLA_ERR_NOID) ++wrong;
      } while (makersLeft.load() > 0 || n < 20);
      written[w] = n;
    });
  }
  std::atomic<long> failedCalls{0};
  for (int m = 0; m < kMakers; ++m) {
    threads.emplace_back([&] {
      std::vector<int> alive;
      for (int round = 0; round < kRoundsPerMaker; ++round) {
        const int id = RIMLA_GetID();
        if (id <= 0) {
          ++failedCalls;
          continue;
        }
        alive.push_back(id);
        if (alive.size() > static_cast<std::size_t>(4 + round % 30)) {
          const std::size_t victim = round % 2 ? 0 : alive.size() - 1;
          if (RIMLA_FreeID(alive[victim]) != 0) ++failedCalls;
          alive.erase(alive.begin() + static_cast<long>(victim));
        }
      }
      for (int id : alive)
        if (RIMLA_FreeID(id) != 0) ++failedCalls;
      --makersLeft;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failedCalls.load(), 0);
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(CountRecordsOf(rimla_test::ReadFile(paths[w]), w), written[w]) << "writer " << w;

  // Only the writers' IDs are left, and their header contexts, which were
  // made first: the next log ID and the next CSV ID follow them.
  const int next = RIMLA_GetID();
  EXPECT_EQ(next, writerIds.back() + 1);
  const int csvId = PORDU_GetID();
  EXPECT_EQ(csvId, 2 * kWriters + 2 + 1);
  EXPECT_EQ(PORDU_FreeID(csvId), 0);
  for (int id : writerIds) EXPECT_EQ(RIMLA_FreeID(id), 0);
  EXPECT_EQ(RIMLA_FreeID(next), 0);
}

}  // namespace
