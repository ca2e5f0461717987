// Threads that read, count and build with contexts of their own while other
// threads make and free contexts all the time: each reader keeps getting
// its own settings' results and error numbers, a look-up of an ID nobody
// holds finds nothing, and the IDs handed out stay unique and numbered as
// before.
#include <atomic>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "csv_test_support.h"

namespace csvtest {
namespace {

using RegistryThreads = CsvTest;

TEST_F(RegistryThreads, ReadersOfTheirOwnIdsWhileOthersComeAndGo) {
  constexpr int kReaders = 3;
  constexpr int kMakers = 2;
  constexpr int kRoundsPerMaker = 3000;
  // Each reader splits the same text at a delimiter of its own, so a reader
  // handed another's context would read the wrong field.
  const char* delimiters[kReaders] = {";", "|", "::"};
  const std::string fields[] = {"alpha", "beta", "gamma", "delta"};
  std::vector<int> readerIds;
  for (int r = 0; r < kReaders; ++r) {
    Settings s;
    s.delimiter = delimiters[r];
    readerIds.push_back(NewContext(s));
  }

  std::atomic<int> makersLeft{kMakers};
  std::atomic<long> wrong{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const int id = readerIds[r];
      std::string line;
      for (const std::string& f : fields) line += (line.empty() ? "" : delimiters[r]) + f;
      long rounds = 0;
      do {
        char out[16];
        const int n = static_cast<int>(rounds % 4);
        if (PORDU_GetFieldAsString(id, line.c_str(), n, out, sizeof out) != 0 || out != fields[n])
          ++wrong;
        // A count ends at the missing fifth field, and says so.
        if (PORDU_GetFieldCount(id, line.c_str()) != 4 || PORDU_GetErrorNo(id) != PORDU_ERR_NOFIELD)
          ++wrong;
        char built[64];
        if (PORDU_CreateLine(id, 0, "x", built, sizeof built) != 0 ||
            PORDU_CreateLine(id, 1, "y", built, sizeof built) != 0 ||
            built != "\"x\"" + std::string(delimiters[r]) + "\"y\"")
          ++wrong;
        // An ID that no thread ever holds: absent, whatever the makers did.
        if (PORDU_GetFieldCount(INT_MAX - r, line.c_str()) != -1) ++wrong;
        ++rounds;
      } while (makersLeft.load() > 0 || rounds < 50);
    });
  }
  // Makers keep up to a few dozen contexts each, freeing the oldest or the
  // newest in turn: the registry grows, shrinks and hands numbers out again.
  std::atomic<long> failedCalls{0};
  for (int m = 0; m < kMakers; ++m) {
    threads.emplace_back([&] {
      std::vector<int> alive;
      for (int round = 0; round < kRoundsPerMaker; ++round) {
        const int id = PORDU_GetID();
        if (id <= 0 || PORDU_SetDelimiter(id, "\t") != 0) {
          ++failedCalls;
          continue;
        }
        alive.push_back(id);
        if (alive.size() > static_cast<std::size_t>(8 + round % 40)) {
          const std::size_t victim = round % 2 ? 0 : alive.size() - 1;
          if (PORDU_FreeID(alive[victim]) != 0) ++failedCalls;
          alive.erase(alive.begin() + static_cast<long>(victim));
        }
      }
      for (int id : alive)
        if (PORDU_FreeID(id) != 0) ++failedCalls;
      --makersLeft;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failedCalls.load(), 0);

  // Only the readers' contexts are left: the next ID is one more than
  // theirs, and every one of them still reads as before.
  const int next = NewContext();
  EXPECT_EQ(next, readerIds.back() + 1);
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(PORDU_GetErrorNo(readerIds[r]), PORDU_ERR_NOFIELD);
}

// IDs handed out at the same time by several threads are all different.
TEST_F(RegistryThreads, IdsMadeAtOnceAreUnique) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(PORDU_GetID());
    });
  for (std::thread& thread : threads) thread.join();
  std::set<int> all;
  for (const std::vector<int>& some : ids)
    for (int id : some) {
      EXPECT_GT(id, 0);
      EXPECT_TRUE(all.insert(id).second) << "twice: " << id;
    }
  for (int id : all) EXPECT_EQ(PORDU_FreeID(id), 0) << id;
  EXPECT_EQ(PORDU_GetFieldCount(*all.begin(), "a"), -1);
}

}  // namespace
}  // namespace csvtest
