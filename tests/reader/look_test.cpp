// What a look hands out after the ring changed behind it: new records,
// a ring gone round (once, more often, back at the same Cnt), a log emptied
// or given another Len, a newest record that may still grow, a tail whose
// head was overwritten; and a reader resumed from a kept position.
#include <chrono>
#include <functional>
#include <thread>

#include "reader/reader_fixture.h"

namespace reader_test {
namespace {

std::string S(const std::string& message) { return kStamp + message; }

std::vector<std::string> Stamped(std::initializer_list<const char*> messages) {
  std::vector<std::string> out;
  for (const char* m : messages) out.push_back(S(m));
  return out;
}

void WriteEach(Ring& ring, int from, int to) {
  for (int i = from; i <= to; ++i) ring.Write("r" + std::to_string(i));
}

const std::string kTwoSlots = std::string(70, 'b');
const std::string kThreeSlots = std::string(138, 'c');
const std::string kFull = std::string(64, 'f');  // fills its one slot to the end

struct LookCase {
  const char* name;
  std::function<void(Ring&)> before;
  std::vector<std::string> first;
  std::function<void(Ring&)> change;
  std::vector<std::string> second;
  int cause;
  std::uint64_t slotsAtLeast, recordsAtLeast;
  // The newest record stays held back until the log has stood still for a
  // while (a writer may be between two of its slots): look until it comes.
  bool untilStill = false;
};

std::vector<LookCase> Cases() {
  auto fiveSlots = [](Ring& r) {
    r.max = 5;
    WriteEach(r, 1, 3);
  };
  const auto r1to3 = Stamped({"r1", "r2", "r3"});
  return {
      {"nothing new", fiveSlots, r1to3, [](Ring&) {}, {}, RIMLA_LOSS_NONE, 0, 0},
      {"new records", fiveSlots, r1to3, [](Ring& r) { WriteEach(r, 4, 5); },
       Stamped({"r4", "r5"}), RIMLA_LOSS_NONE, 0, 0},
      {"new records round the end of the ring", fiveSlots, r1to3, [](Ring& r) { WriteEach(r, 4, 7); },
       Stamped({"r4", "r5", "r6", "r7"}), RIMLA_LOSS_NONE, 0, 0},
      // r4 and r5 went by unread.
      {"gone round once", fiveSlots, r1to3, [](Ring& r) { WriteEach(r, 4, 10); },
       Stamped({"r6", "r7", "r8", "r9", "r10"}), RIMLA_LOSS_OVERWRITTEN, 2, 1},
      {"gone round more than once", fiveSlots, r1to3, [](Ring& r) { WriteEach(r, 4, 16); },
       Stamped({"r12", "r13", "r14", "r15", "r16"}), RIMLA_LOSS_OVERWRITTEN, 3, 1},
      // Five slots later Cnt is 3 again: every slot is new, and whether
      // another round went by cannot be known.
      {"Cnt back at the same number", fiveSlots, r1to3, [](Ring& r) { WriteEach(r, 4, 8); },
       Stamped({"r4", "r5", "r6", "r7", "r8"}), RIMLA_LOSS_OVERWRITTEN, 0, 0},
      {"Len changed", fiveSlots, r1to3,
       [](Ring& r) {
         r = Ring{};
         r.len = 100;
         r.max = 5;
         WriteEach(r, 1, 2);
       },
       Stamped({"r1", "r2"}), RIMLA_LOSS_RESET, 0, 0},
      {"emptied and written anew", fiveSlots, r1to3,
       [](Ring& r) {
         r.slots.clear();
         r.cnt = 0;
         r.Write("s1");
       },
       Stamped({"s1"}), RIMLA_LOSS_RESET, 0, 0},
      // The file grew past the position again, but a ring it does not fill
      // never went round.
      {"emptied and written anew past the position", fiveSlots, r1to3,
       [](Ring& r) {
         r.slots.clear();
         r.cnt = 0;
         for (const char* m : {"s1", "s2", "s3", "s4"}) r.Write(m);
       },
       Stamped({"s1", "s2", "s3", "s4"}), RIMLA_LOSS_RESET, 0, 0},
      // Slot 4 still holds the last third of the long record whose head
      // the ring took: no record, one more slot lost.
      {"a continuation slot whose head was overwritten",
       [](Ring& r) {
         r.max = 4;
         r.Write("r1");
       },
       Stamped({"r1"}),
       [](Ring& r) {
         r.Write(kThreeSlots);
         r.Write("r3");
         r.Write(kTwoSlots);
       },
       {S("r3"), S(kTwoSlots)}, RIMLA_LOSS_OVERWRITTEN, 3, 1},
      // The record behind the position is taken by a writer that goes on
      // with no loss yet: only the slot at the position tells.
      {"the head of the record at the position taken, nothing lost",
       [](Ring& r) {
         r.max = 4;
         r.Write("r1");
         r.Write(kThreeSlots);
       },
       {S("r1"), S(kThreeSlots)},
       [](Ring& r) {
         r.Write("r3");
         r.Write(kTwoSlots);
       },
       {S("r3"), S(kTwoSlots)}, RIMLA_LOSS_NONE, 0, 0},
      {"a full last slot held back until the log stands still",
       [](Ring& r) {
         r.max = 10;
         r.Write("r1");
         r.Write(kFull);
       },
       Stamped({"r1"}), [](Ring&) {}, {S(kFull)}, RIMLA_LOSS_NONE, 0, 0, true},
      {"a full last slot held back, then joined with its continuation",
       [](Ring& r) {
         r.max = 10;
         r.Write("r1");
         r.Slot(r.Take(), S(kFull));
       },
       Stamped({"r1"}),
       [](Ring& r) { r.Slot(r.Take(), std::string(15, ' ') + "tail"); },
       {S(kFull + "tail")}, RIMLA_LOSS_NONE, 0, 0},
      {"without Time every slot is a record",
       [](Ring& r) {
         r.time = 0;
         r.max = 10;
         r.Write(std::string(100, 'x'));
       },
       {std::string(79, 'x'), std::string(21, 'x')}, [](Ring& r) { r.Write("y"); }, {"y"},
       RIMLA_LOSS_NONE, 0, 0},
  };
}

class LookTable : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(LookTable, SecondLookHandsOutWhatChanged) {
  for (const LookCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("ring.log");
    Ring ring;
    c.before(ring);
    Put(path, ring.Bytes());
    ReaderHandle handle(path);
    ASSERT_NE(handle.reader, nullptr);
    const Look first = LookAt(handle.reader, 0);
    EXPECT_EQ(first.texts, c.first);
    EXPECT_EQ(first.loss.cause, RIMLA_LOSS_NONE);
    c.change(ring);
    Put(path, ring.Bytes());
    Look second = LookAt(handle.reader, 0);
    for (int i = 0; c.untilStill && second.result == 0 && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      second = LookAt(handle.reader, 0);
    }
    EXPECT_EQ(second.texts, c.second);
    EXPECT_EQ(second.loss.cause, c.cause);
    EXPECT_EQ(second.loss.slotsAtLeast, c.slotsAtLeast);
    EXPECT_EQ(second.loss.recordsAtLeast, c.recordsAtLeast);
    // And then nothing, until something is written.
    const Look third = LookAt(handle.reader, 0);
    EXPECT_EQ(third.result, 0);
    EXPECT_EQ(third.loss.cause, RIMLA_LOSS_NONE);
  }
}

// ---- resumed readers ----------------------------------------------------------

struct ResumeCase {
  const char* name;
  std::function<RimlaPosition(const std::vector<RimlaRecord>&)> position;
  std::vector<std::string> records;
  int cause;
  std::uint64_t slotsAtLeast;
};

TEST(Resume, GoesOnFromAKeptPosition) {
  TempDir dir;
  const std::string path = dir.File("ring.log");
  Ring ring;
  ring.max = 5;
  WriteEach(ring, 1, 5);
  Put(path, ring.Bytes());
  std::vector<RimlaRecord> seen;
  {
    ReaderHandle first(path);
    const Look look = LookAt(first.reader, RIMLA_LOOK_FINAL);
    ASSERT_EQ(look.result, 5);
    seen = look.records;
  }
  const std::vector<ResumeCase> cases = {
      {"kept position", [](const std::vector<RimlaRecord>& r) { return r[2].end; },
       Stamped({"r4", "r5"}), RIMLA_LOSS_NONE, 0},
      {"stale hash",
       [](const std::vector<RimlaRecord>& r) {
         RimlaPosition p = r[2].end;
         p.hash ^= 1;
         return p;
       },
       Stamped({"r1", "r2", "r3", "r4", "r5"}), RIMLA_LOSS_OVERWRITTEN, 2},
      {"Len changed since",
       [](const std::vector<RimlaRecord>& r) {
         RimlaPosition p = r[2].end;
         p.len = 100;
         return p;
       },
       Stamped({"r1", "r2", "r3", "r4", "r5"}), RIMLA_LOSS_RESET, 0},
      {"before the first record", [](const std::vector<RimlaRecord>&) { return RimlaPosition{}; },
       Stamped({"r1", "r2", "r3", "r4", "r5"}), RIMLA_LOSS_NONE, 0},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderHandle handle(path);
    const RimlaPosition p = c.position(seen);
    ASSERT_EQ(RimlaReader_Resume(handle.reader, &p), 0);
    const Look look = LookAt(handle.reader, RIMLA_LOOK_FINAL);
    EXPECT_EQ(look.texts, c.records);
    EXPECT_EQ(look.loss.cause, c.cause);
    EXPECT_EQ(look.loss.slotsAtLeast, c.slotsAtLeast);
  }
}

// A log emptied since the position was kept, and written again short of
// the position (its slot is no longer in the file) or past it (a ring the
// file does not fill never went round): nothing can be said of what was
// lost.
TEST(Resume, PositionInAnEmptiedLogIsAReset) {
  for (int refill : {3, 300}) {
    SCOPED_TRACE(refill);
    TempDir dir;
    const std::string path = dir.File("ring.log");
    Ring ring;
    ring.max = 1000;
    WriteEach(ring, 1, 250);
    Put(path, ring.Bytes());
    RimlaPosition kept;
    {
      ReaderHandle first(path);
      ASSERT_EQ(LookAt(first.reader, RIMLA_LOOK_FINAL).result, 250);
      RimlaReader_Position(first.reader, &kept);
    }
    ring.slots.clear();
    ring.cnt = 0;
    for (int i = 1; i <= refill; ++i) ring.Write("n" + std::to_string(i));
    Put(path, ring.Bytes());
    ReaderHandle handle(path);
    ASSERT_EQ(RimlaReader_Resume(handle.reader, &kept), 0);
    const Look look = LookAt(handle.reader, RIMLA_LOOK_FINAL);
    ASSERT_EQ(look.texts.size(), static_cast<std::size_t>(refill));
    EXPECT_EQ(look.texts.front(), S("n1"));
    EXPECT_EQ(look.texts.back(), S("n" + std::to_string(refill)));
    EXPECT_EQ(look.loss.cause, RIMLA_LOSS_RESET);
    EXPECT_EQ(look.loss.slotsAtLeast, 0u);
    EXPECT_EQ(look.loss.recordsAtLeast, 0u);
  }
}

TEST(Resume, RefusesPositionsNoLookMakes) {
  TempDir dir;
  const std::string path = dir.File("ring.log");
  Ring ring;
  Put(path, ring.Bytes());
  const RimlaPosition impossible[] = {
      {79, 1000, 5, 17, 1},          // more slots than a record joins
      {79, 1000, 5, 4294967295u, 1},
      {79, 5, 6, 1, 1},              // a slot beyond its ring
  };
  for (const RimlaPosition& p : impossible) {
    ReaderHandle handle(path);
    EXPECT_EQ(RimlaReader_Resume(handle.reader, &p), -RIMLA_READER_ERR_ARG);
  }
}

// ---- looks that hand out a share ------------------------------------------------

TEST(LookSome, HandsOutTheRingInSharesThatAddUpToTheWhole) {
  TempDir dir;
  const std::string path = dir.File("ring.log");
  Ring ring;
  ring.max = 20000;
  for (int i = 1; i <= 8190; ++i) ring.Write("r" + std::to_string(i));
  ring.Write(kThreeSlots);  // slots 8191 to 8193, across the end of a share
  for (int i = 8194; ring.cnt < ring.max; ++i) ring.Write("r" + std::to_string(i));
  ring.Write("wrapped");  // slot 1: the oldest record is now in slot 2
  Put(path, ring.Bytes());

  ReaderHandle whole(path);
  const Look all = LookAt(whole.reader, RIMLA_LOOK_FINAL);
  EXPECT_EQ(RimlaReader_Pending(whole.reader), 0u);
  ASSERT_EQ(all.texts.back(), S("wrapped"));

  ReaderHandle shares(path);
  std::vector<std::string> got;
  int looks = 0;
  do {
    const Look look = LookAt(shares.reader, RIMLA_LOOK_SOME | RIMLA_LOOK_FINAL);
    ASSERT_GE(look.result, 0);
    EXPECT_LE(look.result, 8192 + 16);
    if (looks == 0) {
      EXPECT_GT(RimlaReader_Pending(shares.reader), 0u);
      EXPECT_EQ(look.texts.front(), S("r2"));
    }
    EXPECT_EQ(look.loss.cause, RIMLA_LOSS_NONE);
    got.insert(got.end(), look.texts.begin(), look.texts.end());
    ++looks;
  } while (RimlaReader_Pending(shares.reader) > 0 && looks < 10);
  EXPECT_EQ(looks, 3);
  EXPECT_EQ(got, all.texts);
}

}  // namespace
}  // namespace reader_test
