// The table of IDs that registry look-ups read without a lock: every live ID
// is found through growth and freeing, freed slots never cut a probe short,
// churn keeps the table small, and readers on other threads find their own
// IDs while one writer adds and takes out others.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/id_table.h"

namespace {

using rimla::platform::IdTable;

struct Record {
  int id;
};

// A table frees nothing (readers may still be in its old slots at exit), so
// each test's lives in static storage, as a registry's does.

// Records for IDs 1..n, which the table only points to.
std::vector<Record> Records(int n) {
  std::vector<Record> records(n + 1);
  for (int i = 0; i <= n; ++i) records[i].id = i;
  return records;
}

TEST(IdTable, FindsEveryLiveIdThroughGrowthAndFreeing) {
  constexpr int kIds = 1000;
  std::vector<Record> records = Records(kIds);
  static IdTable<Record> table;  // never freed, as a registry's
  EXPECT_EQ(table.Find(1), nullptr) << "an empty table";
  for (int id = 1; id <= kIds; ++id) ASSERT_TRUE(table.Insert(id, &records[id]));
  for (int id = 3; id <= kIds; id += 3) table.Erase(id);
  for (int id = 1; id <= kIds; ++id)
    EXPECT_EQ(table.Find(id), id % 3 == 0 ? nullptr : &records[id]) << id;
  for (int absent : {0, -1, kIds + 1, 1 << 30}) EXPECT_EQ(table.Find(absent), nullptr) << absent;
  table.Erase(kIds + 7);  // not there: nothing happens
  for (int id = 1; id <= kIds; ++id) table.Erase(id);
  for (int id = 1; id <= kIds; ++id) EXPECT_EQ(table.Find(id), nullptr) << id;
  EXPECT_LE(table.Capacity(), 4u * kIds);
}

// IDs 1, 17 and 33 share a home slot in a table of 16; ID 2's home is
// taken by 17, so it lies behind them.  Taking out the middle ones must not
// hide 2, and taking out 2 must leave the table as if they were never there.
TEST(IdTable, FreedSlotsNeverCutAProbeShort) {
  std::vector<Record> records = Records(40);
  static IdTable<Record> table;  // never freed, as a registry's
  for (int id : {1, 17, 33, 2}) ASSERT_TRUE(table.Insert(id, &records[id]));
  ASSERT_EQ(table.Capacity(), 16u);
  table.Erase(17);
  EXPECT_EQ(table.Find(33), &records[33]);
  EXPECT_EQ(table.Find(2), &records[2]);
  table.Erase(33);
  EXPECT_EQ(table.Find(2), &records[2]);
  EXPECT_EQ(table.Find(17), nullptr);
  table.Erase(2);
  EXPECT_EQ(table.Find(1), &records[1]);
  for (int id : {2, 17, 33}) EXPECT_EQ(table.Find(id), nullptr) << id;
  // The freed slots are reused: 17 and 33 come back into the chain of 1.
  for (int id : {17, 33, 2}) ASSERT_TRUE(table.Insert(id, &records[id]));
  for (int id : {1, 17, 33, 2}) EXPECT_EQ(table.Find(id), &records[id]) << id;
  EXPECT_EQ(table.Capacity(), 16u);
}

// A registry's IDs grow by one whenever the newest is alive: a host that
// makes a new ID before it frees the old one walks the numbers upwards for
// ever.  The table stays as small as the IDs alive at once.
TEST(IdTable, NewerIdsReplacingOlderOnesKeepTheTableSmall) {
  constexpr int kRounds = 200000;
  std::vector<Record> records = Records(kRounds + 3);
  static IdTable<Record> table;  // never freed, as a registry's
  std::deque<int> alive;
  for (int id = 1; id <= kRounds + 3; ++id) {
    ASSERT_TRUE(table.Insert(id, &records[id]));
    alive.push_back(id);
    if (alive.size() > 3) {
      table.Erase(alive.front());
      EXPECT_EQ(table.Find(alive.front()), nullptr);
      alive.pop_front();
    }
    for (int live : alive) ASSERT_EQ(table.Find(live), &records[live]) << live;
  }
  EXPECT_EQ(table.Capacity(), 16u);
}

// Readers find their own IDs, and never one that is absent, while one
// writer (as the registry's lock makes it) adds and takes out others,
// growing the table several times over.
TEST(IdTableThreads, ReadersFindTheirOwnWhileAWriterChurns) {
  constexpr int kReaders = 3;
  constexpr int kOwn = 8;  // IDs 1..kOwn, each reader checks all of them
  constexpr int kChurned = 4000;
  std::vector<Record> records = Records(kOwn + kChurned);
  static IdTable<Record> table;  // never freed, as a registry's
  for (int id = 1; id <= kOwn; ++id) ASSERT_TRUE(table.Insert(id, &records[id]));
  std::atomic<bool> done{false};
  std::atomic<long> wrong{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      long mine = 0;
      do {
        for (int id = 1; id <= kOwn; ++id)
          if (table.Find(id) != &records[id]) ++wrong;
        // Never made: found nowhere, through whatever the writer left.
        if (table.Find(kOwn + kChurned + 1) != nullptr) ++wrong;
        if (Record* churned = table.Find(kOwn + 1 + static_cast<int>(mine % kChurned)))
          if (churned->id != kOwn + 1 + static_cast<int>(mine % kChurned)) ++wrong;
        ++mine;
      } while (!done.load() || mine < 100);
      reads += mine;
    });
  }
  std::deque<int> alive;
  for (int id = kOwn + 1; id <= kOwn + kChurned; ++id) {
    ASSERT_TRUE(table.Insert(id, &records[id]));
    alive.push_back(id);
    // Up to a few hundred alive, then back down: growth, then free slots.
    while (alive.size() > static_cast<std::size_t>(id % 500)) {
      table.Erase(alive.front());
      alive.pop_front();
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " rounds of reads";
  EXPECT_GE(table.Capacity(), 512u) << "the table never grew: the test showed nothing";
}

}  // namespace
