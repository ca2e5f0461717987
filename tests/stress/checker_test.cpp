// The checker is the oracle of the stress and killed-writer suites, so it
// must see faults: a log built slot by slot from the record format reads
// clean, and each kind of damage to it is reported.
#include <gtest/gtest.h>

#include <functional>

#include "tests/stress/log_checker.h"
#include "tests/stress/process_support.h"

namespace {

using namespace rimla_stress;

std::vector<RecordId> Written() {
  std::vector<RecordId> ids;
  for (int r = 0; r < 8; ++r) ids.push_back({0, r % 2, r / 2});
  return ids;
}

// The slots of the records in the order given, as a writer would leave
// them with Time 1.
std::vector<std::string> Slots(const std::vector<RecordId>& ids) {
  std::vector<std::string> slots;
  for (const RecordId& id : ids)
    for (SlotPattern slot : ExpectedSlots(id, 79, true)) {
      if (slot.stamped) slot.body.replace(0, 15, "01/02 03:04:05 ");
      slots.push_back(slot.body + "\r\n");
    }
  return slots;
}

std::string File(const std::vector<std::string>& slots, long long max = 99999, long long cnt = -1) {
  std::string file = HeaderLine(79, max, cnt < 0 ? static_cast<long long>(slots.size()) : cnt);
  for (const std::string& slot : slots) file += slot;
  return file;
}

Figures Check(const std::string& file) {
  CheckOptions options;
  options.written = Written();
  return CheckLog(file, options);
}

TEST(Checker, ReadsAWellWrittenLogAsClean) {
  Figures f = Check(File(Slots(Written())));
  EXPECT_TRUE(f.Clean()) << f.Summary();
  EXPECT_EQ(f.found, 8);
}

struct Damage {
  const char* name;
  std::function<std::string()> file;
};

TEST(Checker, ReportsEveryKindOfDamage) {
  const std::vector<std::string> good = Slots(Written());
  const std::vector<Damage> damages = {
      {"a record lost",
       [&] {
         std::vector<RecordId> ids = Written();
         ids.erase(ids.begin() + 3);
         return File(Slots(ids));
       }},
      {"a record twice",
       [&] {
         std::vector<RecordId> ids = Written();
         ids.push_back(ids[0]);
         return File(Slots(ids));
       }},
      {"a slot without its CR LF",
       [&] {
         std::vector<std::string> slots = good;
         slots[2].replace(79, 2, "xx");
         return File(slots);
       }},
      {"a slot cut short",
       [&] {
         std::vector<std::string> slots = good;
         slots[3].erase(10, 1);
         slots[3] += ' ';
         return File(slots);
       }},
      {"two records interleaved",
       [&] {
         std::vector<std::string> slots = good;
         // Record 1 is the long one: its second slot trades places with
         // the first slot of the next record.
         std::swap(slots[2], slots[3]);
         return File(slots);
       }},
      {"a slot of another record in between",
       [&] {
         std::vector<std::string> slots = good;
         slots.insert(slots.begin() + 2, std::string(15, ' ') + std::string(64, 'q') + "\r\n");
         return File(slots);
       }},
      {"Cnt behind the slots", [&] { return File(good, 99999, static_cast<long long>(good.size()) - 1); }},
      {"a header that does not parse",
       [&] {
         std::string file = File(good);
         file.replace(0, 4, "Tame");
         return file;
       }},
  };
  for (const Damage& damage : damages) {
    Figures f = Check(damage.file());
    EXPECT_FALSE(f.Clean()) << damage.name << ": " << f.Summary();
  }
}

}  // namespace
