// record_mix.h -- the records that the stress writers put into a log, as a
// pure function of (process, thread, record number), so that the checker can
// tell what each of them must look like without asking the writer.
//
// Four kinds, by record number: a short fixed-argument text (one slot), a
// long formatted text (two to four slots), a hex dump (title, BASE line and
// one to three rows), and a short formatted text.
#ifndef RIMLA_TESTS_STRESS_RECORD_MIX_H
#define RIMLA_TESTS_STRESS_RECORD_MIX_H

#include <cstdio>
#include <string>
#include <vector>

namespace rimla_stress {

struct RecordId {
  int process;
  int thread;
  int number;
  bool operator<(const RecordId& o) const {
    if (process != o.process) return process < o.process;
    if (thread != o.thread) return thread < o.thread;
    return number < o.number;
  }
  bool operator==(const RecordId& o) const {
    return process == o.process && thread == o.thread && number == o.number;
  }
};

enum class Kind { kShortVB, kLongFormat, kHexDump, kShortFormat };

inline Kind KindOf(const RecordId& id) { return static_cast<Kind>(id.number % 4); }

// "W01.02.00042:" for texts, "H01.02.00042" for dump titles: 13 and 12
// characters, read back by the checker.
inline std::string Tag(char letter, const RecordId& id) {
  char tag[32];
  std::snprintf(tag, sizeof tag, "%c%02d.%02d.%05d", letter, id.process % 100,
                id.thread % 100, id.number % 100000);
  return tag;
}

// The message of a text record; at most 13 + 232 characters, so that it
// stays within the 240 a stamped record can carry.
inline std::string Message(const RecordId& id) {
  std::string text = Tag('W', id) + ":";
  const int p = id.process, t = id.thread, r = id.number;
  int length = KindOf(id) == Kind::kLongFormat ? 70 + (p * 3 + t * 5 + r) % 150
                                               : (p + t + r) % 40;
  for (int i = 0; i < length; ++i) {
    int v = (p * 7 + t * 13 + r * 3 + i) % 29;
    text += v < 26 ? static_cast<char>('a' + v) : v == 26 ? ' ' : v == 27 ? '%' : '-';
  }
  return text;
}

inline std::string HexTitle(const RecordId& id) { return Tag('H', id); }

// The block of a hex dump: 1 to 48 bytes of every value.
inline std::vector<unsigned char> HexBlock(const RecordId& id) {
  const int p = id.process, t = id.thread, r = id.number;
  std::vector<unsigned char> block(1 + (p * 5 + t * 3 + r) % 48);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>(p * 17 + t * 29 + r * 7 + static_cast<int>(i) * 37);
  return block;
}

}  // namespace rimla_stress

#endif  // RIMLA_TESTS_STRESS_RECORD_MIX_H
