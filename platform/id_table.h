// id_table.h -- the IDs of a registry, found without a lock.
//
// Every exported call begins with a look-up of its ID, from any number of
// threads at once, while the registry changes only in GetID and FreeID.  So
// a look-up reads a table of slots (an ID and its record) with acquire
// loads and never waits; GetID and FreeID change the table under the
// registry's lock, one writer at a time, in an order that a reader can
// take at any instant:
//   - a slot is empty (ID 0), free (kFree) or holds a live ID.  Open
//     addressing, linear probing from id & mask: IDs are handed out as the
//     largest plus one, so the live ones spread over consecutive slots.
//   - a record is stored before its ID, and an ID is taken out (kFree)
//     before its record, so a reader that sees an ID sees its record; a
//     reader that finds the slot changed between the two loads has raced
//     with the freeing of the very ID it asked for, and finds nothing.
//   - a slot that a live ID's probe passes over never becomes empty, so a
//     reader never stops short of an ID that is there.  A free slot goes
//     back to empty only when the slot behind it is empty: no probe can
//     pass over it then.
//   - the table is never changed in place when it grows: a new one, twice
//     the size, is filled and then published, and the old ones are kept
//     (never freed, as the registries' records left at unload are not) for
//     readers that may still be in them.  Together they hold less than the
//     newest, which is at most four times the most IDs ever alive at once.
// What a reader cannot be spared is the caller's own race: a record found
// is freed if its ID is freed meanwhile.
#ifndef RIMLA_ID_TABLE_H
#define RIMLA_ID_TABLE_H

#include <atomic>
#include <cstdint>
#include <new>

namespace rimla::platform {

template <typename Record>
class IdTable {
 public:
  // The record of `id`, or null.  Any thread, at any time, no lock.
  Record* Find(std::int32_t id) const {
    const Table* table = table_.load(std::memory_order_acquire);
    if (table == nullptr || id <= 0) return nullptr;
    const std::uint32_t mask = table->mask;
    std::uint32_t at = static_cast<std::uint32_t>(id) & mask;
    for (std::uint32_t probes = 0; probes <= mask; ++probes, at = (at + 1) & mask) {
      const Slot& slot = table->Slots()[at];
      const std::int32_t seen = slot.id.load(std::memory_order_acquire);
      if (seen == id) {
        Record* record = slot.record.load(std::memory_order_acquire);
        return slot.id.load(std::memory_order_acquire) == id ? record : nullptr;
      }
      if (seen == kEmpty) return nullptr;
    }
    return nullptr;
  }

  // Under the registry's lock only.  Adds `id` (not present, positive)
  // with its record; false when a larger table was needed and there was no
  // memory for it, and then nothing changed.
  bool Insert(std::int32_t id, Record* record) {
    Table* table = table_.load(std::memory_order_relaxed);
    if (table == nullptr || 2 * (live_ + 1) > table->mask + 1) {
      table = Grown(table);
      if (table == nullptr) return false;
    }
    Place(table, id, record);
    ++live_;
    return true;
  }

  // Under the registry's lock only.  Takes `id` out, if it is there.
  void Erase(std::int32_t id) {
    Table* table = table_.load(std::memory_order_relaxed);
    if (table == nullptr || id <= 0) return;
    const std::uint32_t mask = table->mask;
    std::uint32_t at = static_cast<std::uint32_t>(id) & mask;
    for (std::uint32_t probes = 0; probes <= mask; ++probes, at = (at + 1) & mask) {
      Slot& slot = table->Slots()[at];
      const std::int32_t seen = slot.id.load(std::memory_order_relaxed);
      if (seen == kEmpty) return;
      if (seen != id) continue;
      slot.id.store(kFree, std::memory_order_release);
      slot.record.store(nullptr, std::memory_order_release);
      --live_;
      // Free slots that end a run of taken ones lie on no probe any more.
      for (std::uint32_t back = at;
           table->Slots()[(back + 1) & mask].id.load(std::memory_order_relaxed) == kEmpty &&
           table->Slots()[back].id.load(std::memory_order_relaxed) == kFree;
           back = (back - 1) & mask)
        table->Slots()[back].id.store(kEmpty, std::memory_order_release);
      return;
    }
  }

  // For tests: the slots of the table in use (0 before the first Insert).
  std::uint32_t Capacity() const {
    const Table* table = table_.load(std::memory_order_acquire);
    return table != nullptr ? table->mask + 1 : 0;
  }

 private:
  static constexpr std::int32_t kEmpty = 0;
  static constexpr std::int32_t kFree = -1;
  static constexpr std::uint32_t kFirstCapacity = 16;

  struct Slot {
    std::atomic<std::int32_t> id{kEmpty};
    std::atomic<Record*> record{nullptr};
  };

  // The slots follow the table in the same allocation: a look-up loads the
  // table's address and then its mask and a slot side by side.
  struct Table {
    std::uint32_t mask;
    Table* older;  // kept for readers that may still be in it
    Slot* Slots() { return reinterpret_cast<Slot*>(this + 1); }
    const Slot* Slots() const { return reinterpret_cast<const Slot*>(this + 1); }
  };
  static_assert(sizeof(Table) % alignof(Slot) == 0, "slots behind the table stay aligned");

  static void Place(Table* table, std::int32_t id, Record* record) {
    std::uint32_t at = static_cast<std::uint32_t>(id) & table->mask;
    for (;; at = (at + 1) & table->mask) {
      Slot& slot = table->Slots()[at];
      const std::int32_t seen = slot.id.load(std::memory_order_relaxed);
      if (seen == kEmpty || seen == kFree) {
        slot.record.store(record, std::memory_order_release);
        slot.id.store(id, std::memory_order_release);
        return;
      }
    }
  }

  // A table of twice the slots (at least twice the live IDs and the new
  // one) holding every live ID of `old`, published; null without memory.
  Table* Grown(Table* old) {
    std::uint32_t capacity = old != nullptr ? 2 * (old->mask + 1) : kFirstCapacity;
    while (2 * (live_ + 1) > capacity) capacity *= 2;
    void* memory = ::operator new(sizeof(Table) + capacity * sizeof(Slot), std::nothrow);
    if (memory == nullptr) return nullptr;
    Table* table = new (memory) Table{capacity - 1, old};
    for (std::uint32_t at = 0; at < capacity; ++at) new (&table->Slots()[at]) Slot;
    if (old != nullptr) {
      for (std::uint32_t at = 0; at <= old->mask; ++at) {
        const std::int32_t id = old->Slots()[at].id.load(std::memory_order_relaxed);
        if (id > 0) Place(table, id, old->Slots()[at].record.load(std::memory_order_relaxed));
      }
    }
    table_.store(table, std::memory_order_release);
    return table;
  }

  std::atomic<Table*> table_{nullptr};
  std::uint32_t live_ = 0;  // the writer's alone
};

}  // namespace rimla::platform

#endif  // RIMLA_ID_TABLE_H
