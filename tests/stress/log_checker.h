// log_checker.h -- an independent reader of a ring log file.
//
// It knows the file only by its format: a header line of Len characters and
// CR LF, then record slots of Len characters and CR LF at k * (Len + 2); the
// header's Cnt names the slot written last.  It walks the ring from the
// oldest slot to the newest, cuts it into the records of record_mix.h and
// reports what it found: records written, found, lost, duplicated and torn.
// It uses nothing of the library.
#ifndef RIMLA_TESTS_STRESS_LOG_CHECKER_H
#define RIMLA_TESTS_STRESS_LOG_CHECKER_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/stress/record_mix.h"

namespace rimla_stress {

struct Header {
  bool valid = false;
  std::string problem;
  long long time = -1, len = -1, max = -1, cnt = -1, init = -1;
};

// Reads the first line as the library writes it: the eleven items in their
// order, blanks up to Len, CR LF.  Values are taken as the decimals they
// are written as.
inline Header ParseHeader(const std::string& file) {
  Header h;
  std::size_t end = file.find("\r\n");
  if (end == std::string::npos) {
    h.problem = "no CR LF in the file";
    return h;
  }
  std::string line = file.substr(0, end);
  static const char* const kKeys[] = {"Time", "StdO", "OverW", "Lvl", "Hex", "Cut",
                                      "CR",   "Len",  "Max",   "Cnt", "Init"};
  std::string text = line;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::vector<std::string> items;
  std::stringstream split(text);
  for (std::string item; std::getline(split, item, ',');) items.push_back(item);
  if (items.size() != 11) {
    h.problem = "header has " + std::to_string(items.size()) + " items: [" + line + "]";
    return h;
  }
  long long values[11] = {};
  for (int i = 0; i < 11; ++i) {
    std::string key = std::string(kKeys[i]) + "=";
    if (items[i].compare(0, key.size(), key) != 0) {
      h.problem = "item " + std::to_string(i) + " is [" + items[i] + "]";
      return h;
    }
    std::string value = items[i].substr(key.size());
    if (i == 6) {
      if (value.size() != 1) {
        h.problem = "CR value [" + value + "]";
        return h;
      }
      continue;
    }
    char* rest = nullptr;
    values[i] = std::strtoll(value.c_str(), &rest, 10);
    if (value.empty() || *rest != '\0') {
      h.problem = "value of " + key + " is [" + value + "]";
      return h;
    }
  }
  h.time = values[0];
  h.len = values[7];
  h.max = values[8];
  h.cnt = values[9];
  h.init = values[10];
  if (static_cast<long long>(line.size()) != h.len) {
    h.problem = "header line of " + std::to_string(line.size()) + " characters, Len " +
                std::to_string(h.len);
    return h;
  }
  h.valid = true;
  return h;
}

// One slot as it must stand in the file (without its CR LF).
struct SlotPattern {
  std::string body;      // Len characters
  bool stamped = false;  // the first 15 characters are a time stamp
  bool base = false;     // characters 5 to 12 are an address in hex digits
};

inline std::string Pad(std::string text, std::size_t len) {
  if (text.size() < len) text.append(len - text.size(), ' ');
  return text;
}

// The slots of one record under Time 1 (stamped, continuation slots
// indented by 15 blanks) or Time 0, in a single-byte code page.  The
// stress logs run under Time 1, so that every record begins with a stamp.
inline std::vector<SlotPattern> ExpectedSlots(const RecordId& id, std::size_t len, bool time) {
  std::vector<SlotPattern> slots;
  const std::size_t indent = time ? 15 : 0;
  auto text = [&](const std::string& message, bool stamped) {
    std::size_t first = stamped ? len - 15 : len;
    SlotPattern head;
    head.stamped = stamped;
    head.body = Pad(std::string(stamped ? 15 : 0, ' ') + message.substr(0, first), len);
    slots.push_back(head);
    for (std::size_t at = first; at < message.size(); at += len - indent) {
      SlotPattern next;
      next.body = Pad(std::string(indent, ' ') + message.substr(at, len - indent), len);
      slots.push_back(next);
    }
  };
  if (KindOf(id) != Kind::kHexDump) {
    text(Message(id), time);
    return slots;
  }
  text(HexTitle(id), time);
  SlotPattern base;
  base.base = true;
  base.body = Pad("BASE 00000000|+0 +1 +2 +3 +4 +5 +6 +7|+8 +9 +A +B +C +D +E +F|0123456789ABCDEF",
                  len);
  slots.push_back(base);
  std::vector<unsigned char> block = HexBlock(id);
  for (std::size_t offset = 0; offset < block.size(); offset += 16) {
    char row[96];
    int n = std::snprintf(row, sizeof row, "     %08X|", static_cast<unsigned>(offset));
    for (std::size_t k = 0; k < 16; ++k) {
      if (offset + k < block.size())
        n += std::snprintf(row + n, sizeof row - n, "%02X ", block[offset + k]);
      else
        n += std::snprintf(row + n, sizeof row - n, "   ");
      if (k == 7 || k == 15) row[n - 1] = '|';
    }
    for (std::size_t k = 0; k < 16; ++k) {
      if (offset + k >= block.size()) {
        row[n++] = ' ';
        continue;
      }
      unsigned char b = block[offset + k];
      row[n++] = (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF) ? static_cast<char>(b) : '.';
    }
    row[n] = '\0';
    SlotPattern slot;
    slot.body = Pad(row, len);
    slots.push_back(slot);
  }
  return slots;
}

inline bool IsStampText(const char* s) {
  const char* shape = "dd/dd dd:dd:dd ";
  for (int i = 0; i < 15; ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

inline bool Matches(const std::string& slot, const SlotPattern& want) {
  if (slot.size() != want.body.size()) return false;
  std::size_t from = 0;
  if (want.stamped) {
    if (slot.size() < 15 || !IsStampText(slot.data())) return false;
    from = 15;
  }
  if (want.base) {
    if (slot.compare(0, 5, "BASE ") != 0) return false;
    for (int i = 5; i < 13; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(slot[i])) ||
          std::islower(static_cast<unsigned char>(slot[i])))
        return false;
    return slot.compare(13, std::string::npos, want.body, 13, std::string::npos) == 0;
  }
  return slot.compare(from, std::string::npos, want.body, from, std::string::npos) == 0;
}

struct CheckOptions {
  // Every record the writers were asked to write; each must be found once
  // (unless the ring has wrapped, see below).
  std::vector<RecordId> written;
  // Processes that were killed while writing an open-ended stream: the
  // records found of each must be its first ones, and its newest record may
  // be cut short by the kill.
  std::set<int> killed;
};

struct Figures {
  long long written = 0, found = 0, lost = 0, duplicated = 0;
  long long tornSlots = 0, tornRecords = 0, strays = 0;
  long long cutByKill = 0;  // newest records of killed writers, cut short
  long long slotsInRing = 0, expectedSlots = 0;
  bool wrapped = false;
  Header header;
  std::vector<std::string> problems;

  bool Clean() const {
    return header.valid && lost == 0 && duplicated == 0 && tornSlots == 0 && tornRecords == 0 &&
           strays == 0 && problems.empty();
  }
  std::string Summary() const {
    std::ostringstream out;
    out << "records written " << written << ", found " << found << ", lost " << lost
        << ", duplicated " << duplicated << ", torn " << tornRecords + tornSlots + strays
        << " (slots " << tornSlots << ", records " << tornRecords << ", strays " << strays
        << ")";
    if (cutByKill > 0) out << ", cut short by a kill " << cutByKill;
    out << "; slots in the ring " << slotsInRing;
    if (wrapped) out << " (wrapped)";
    else out << ", expected " << expectedSlots;
    for (std::size_t i = 0; i < problems.size() && i < 12; ++i) out << "\n  " << problems[i];
    if (problems.size() > 12) out << "\n  ... " << problems.size() - 12 << " more";
    return out.str();
  }
};

// Reads the ring.  Without a wrap the slots 1..Cnt are the whole history
// and every written record must be there exactly once, and the file must
// end after slot Cnt.  After a wrap (the file holds Max slots) the ring
// holds the newest records: the oldest one may have lost its first slots to
// newer records, and of each writer the records found must be its newest
// ones, in order, with none missing in between.
inline Figures CheckLog(const std::string& file, const CheckOptions& options) {
  Figures f;
  f.written = static_cast<long long>(options.written.size());
  f.header = ParseHeader(file);
  if (!f.header.valid) {
    f.problems.push_back("header: " + f.header.problem);
    return f;
  }
  const std::size_t len = static_cast<std::size_t>(f.header.len);
  const std::size_t width = len + 2;
  const long long max = f.header.max, cnt = f.header.cnt;
  const long long present = static_cast<long long>(file.size() / width) - 1;
  if (file.size() % width != 0)
    f.problems.push_back("file of " + std::to_string(file.size()) + " bytes is no whole number of slots");
  if (cnt < 0 || cnt > max) f.problems.push_back("Cnt " + std::to_string(cnt) + " outside the ring");

  std::vector<long long> order;  // slot numbers, oldest first
  if (present > cnt && present == max) {
    f.wrapped = true;
    for (long long k = cnt + 1; k <= max; ++k) order.push_back(k);
  } else if (present == cnt + 1 && !options.killed.empty()) {
    // A writer killed between writing a slot and storing the header that
    // counts it: the slot lies behind Cnt, where the next writer would put
    // its own.  It must still be whole.
    const std::string extra = file.substr(static_cast<std::size_t>(present) * width, width);
    bool whole = extra.size() == width && extra.compare(len, 2, "\r\n") == 0 &&
                 extra.find_first_of(std::string("\r\n\0", 3)) == len;
    if (!whole) {
      ++f.tornSlots;
      f.problems.push_back("slot " + std::to_string(present) + " behind Cnt is not whole");
    }
    ++f.cutByKill;
  } else if (present != cnt) {
    f.problems.push_back("file holds " + std::to_string(present) + " slots, Cnt is " +
                         std::to_string(cnt));
  }
  for (long long k = 1; k <= cnt && k <= present; ++k) order.push_back(k);
  f.slotsInRing = static_cast<long long>(order.size());

  std::vector<std::string> slots;
  for (long long k : order) {
    std::string slot = file.substr(static_cast<std::size_t>(k) * width, width);
    bool whole = slot.size() == width && slot.compare(len, 2, "\r\n") == 0;
    for (std::size_t i = 0; whole && i < len; ++i)
      if (slot[i] == '\r' || slot[i] == '\n' || slot[i] == '\0') whole = false;
    if (!whole) {
      ++f.tornSlots;
      f.problems.push_back("slot " + std::to_string(k) + " is not whole");
    }
    slots.push_back(slot.substr(0, len));
  }

  std::set<RecordId> expected(options.written.begin(), options.written.end());
  for (const RecordId& id : options.written) f.expectedSlots += static_cast<long long>(ExpectedSlots(id, len, true).size());
  std::map<RecordId, int> seen;
  std::map<std::pair<int, int>, std::vector<int>> byWriter;  // numbers in ring order
  std::map<std::pair<int, int>, int> cutShort;

  bool sawStart = false;
  for (std::size_t i = 0; i < slots.size();) {
    const std::string& slot = slots[i];
    RecordId id{};
    char letter = 0;
    bool start = slot.size() > 16 && IsStampText(slot.data());
    const char* tag = slot.c_str() + 15;
    if (start)
      start = std::sscanf(tag, "%c%2d.%2d.%5d", &letter, &id.process, &id.thread, &id.number) == 4 &&
              (letter == 'W' || letter == 'H') && tag[1] != ' ';
    if (!start) {
      // The tail of a record whose first slots a newer record overwrote.
      if (!(f.wrapped && !sawStart)) {
        ++f.strays;
        f.problems.push_back("slot " + std::to_string(order[i]) + " belongs to no record: [" + slot + "]");
      }
      ++i;
      continue;
    }
    sawStart = true;
    std::vector<SlotPattern> want = ExpectedSlots(id, len, true);
    bool whole = (letter == 'H') == (KindOf(id) == Kind::kHexDump);
    std::size_t matched = 0;
    while (whole && matched < want.size() && i + matched < slots.size() &&
           Matches(slots[i + matched], want[matched]))
      ++matched;
    if (!whole || matched < want.size()) {
      // A killed writer may leave its newest record cut short, once.
      bool tolerated = whole && matched > 0 && options.killed.count(id.process) != 0 &&
                       cutShort[{id.process, id.thread}]++ == 0;
      if (tolerated) {
        ++f.cutByKill;
      } else {
        ++f.tornRecords;
        f.problems.push_back("record " + Tag('R', id) + " at slot " + std::to_string(order[i]) +
                             ": " + std::to_string(matched) + " of " + std::to_string(want.size()) +
                             " slots match");
      }
      i += matched > 0 ? matched : 1;
      // The rest of a torn record is no record of its own.
      while (i < slots.size() && !IsStampText(slots[i].data())) ++i;
      continue;
    }
    i += want.size();
    if (options.killed.count(id.process) == 0 && expected.count(id) == 0) {
      ++f.strays;
      f.problems.push_back("record " + Tag('R', id) + " was never written");
      continue;
    }
    if (seen[id]++ > 0) {
      ++f.duplicated;
      f.problems.push_back("record " + Tag('R', id) + " found twice");
      continue;
    }
    ++f.found;
    byWriter[{id.process, id.thread}].push_back(id.number);
  }

  if (!f.wrapped) {
    for (const RecordId& id : options.written)
      if (seen.count(id) == 0) {
        ++f.lost;
        if (f.lost <= 5) f.problems.push_back("record " + Tag('R', id) + " lost");
      }
    if (options.killed.empty() && f.expectedSlots != cnt)
      f.problems.push_back("Cnt " + std::to_string(cnt) + " but the records take " +
                           std::to_string(f.expectedSlots) + " slots");
  }
  // Of each writer, the records found follow each other without a gap, in
  // the order written, and (after a wrap) end with its last record.
  std::map<std::pair<int, int>, int> last;
  for (const RecordId& id : options.written) {
    auto key = std::make_pair(id.process, id.thread);
    if (last.count(key) == 0 || last[key] < id.number) last[key] = id.number;
  }
  for (const auto& [writer, numbers] : byWriter) {
    for (std::size_t k = 1; k < numbers.size(); ++k)
      if (numbers[k] != numbers[k - 1] + 1)
        f.problems.push_back("writer " + std::to_string(writer.first) + "." +
                             std::to_string(writer.second) + ": record " + std::to_string(numbers[k]) +
                             " follows " + std::to_string(numbers[k - 1]));
    if (f.wrapped && last.count(writer) && numbers.back() != last[writer])
      f.problems.push_back("writer " + std::to_string(writer.first) + "." +
                           std::to_string(writer.second) + ": newest record " +
                           std::to_string(last[writer]) + " missing");
    if (options.killed.count(writer.first) && numbers.front() != 0 && !f.wrapped)
      f.problems.push_back("killed writer " + std::to_string(writer.first) + " lost its first records");
  }
  return f;
}

}  // namespace rimla_stress

#endif  // RIMLA_TESTS_STRESS_LOG_CHECKER_H
