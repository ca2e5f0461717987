// reader.cpp -- reading a ring log as a stream: snapshots, what is new since
// the last look, losses, joined records.
//
// The reader never writes the log.  It remembers where it stands (the last
// slot it handed out) and a hash per slot of the last snapshot; a slot
// outside the span that the header's Cnt says was written since, whose hash
// changed, means the ring went round behind its back.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platform.h"
#include "reader/reader_internal.h"
#include "rimla.h"
#include "rimla_reader.h"

namespace plat = rimla::platform;

namespace rimla::reader {

std::uint64_t Hash(const void* data, std::size_t length, std::uint64_t hash) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= p[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

namespace {

constexpr std::uint64_t kHashSeed = 0xcbf29ce484222325ULL;
constexpr std::size_t kStamp = rimla::log::kStampWidth;

// What tells a slot that changed between two looks from one that stood
// still: kept in memory only (the position in a state file and the record
// id use Hash), and taken of every slot at every look, so it reads eight
// bytes a step where Hash reads one.
std::uint64_t SlotHash(const char* p, std::size_t length) {
  std::uint64_t hash = kHashSeed ^ length;
  auto mix = [&hash](std::uint64_t word) {
    hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 29;
  };
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    mix(word);
  }
  if (i < length) {
    std::uint64_t word = 0;
    std::memcpy(&word, p + i, length - i);
    mix(word);
  }
  return hash;
}

// Runs `read` while holding the per-log lock that writers binding `path`
// with a lock share.  Every use of the lock by the reader is here.
template <typename Read>
int WithLogLock(const std::string& path, Read read) {
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  rimla::log::BackslashesToSlashes(name.data());
  plat::NamedLock* lock = plat::OpenLogLock(name.data(), path.c_str());
  int result;
  {
    plat::LockHold hold(lock);
    result = read();
  }
  plat::CloseNamedLock(lock);
  return result;
}

bool AllZero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != '\0') return false;
  return true;
}

// Slot k of a ring with Max slots is followed by the slot the writer takes
// next: k + 1, or 1 once k has reached Max (with Max 0 every record goes to
// slot 1).
std::uint32_t NextSlot(std::uint32_t max, std::uint32_t k) { return k < max ? k + 1 : 1; }
std::uint32_t RingSize(std::uint32_t max) { return max == 0 ? 1 : max; }

// A character that would have straddled the end of a slot was moved whole
// to the next one, and the writer filled the bytes it left with blanks: one
// for a double-byte character, up to three for a UTF-8 one.  Joining the
// pieces drops that fill so the record reads as it was written.  Blanks the
// text itself held just there look the same and go with it; they are rare,
// a split character in the middle of a record is not.
void DropMoveFill(std::string* joined, const char* next, const char* end) {
  if (next >= end) return;
  const std::size_t length = plat::CharacterLength(next, end);
  if (length < 2) return;
  std::size_t fill = 0;
  while (fill + 1 < length && fill < joined->size() &&
         (*joined)[joined->size() - 1 - fill] == ' ')
    ++fill;
  joined->resize(joined->size() - fill);
}

}  // namespace

// ---- snapshot ---------------------------------------------------------------

int Reader::TakeSnapshot(Snapshot* shot) {
  return WithLogLock(path_, [&]() -> int {
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    if (file == nullptr) return RIMLA_READER_ERR_OPEN;
    struct Closer {
      std::FILE* f;
      ~Closer() { std::fclose(f); }
    } closer{file};
    // The first line as the library reads it: at most 255 characters up to
    // and including its newline, CR LF as one newline.
    char head[257] = {0};
    std::size_t got = std::fread(head, 1, 256, file);
    // A directory opens for reading and fails at the first read.
    if (std::ferror(file)) return RIMLA_READER_ERR_OPEN;
    std::string line;
    for (std::size_t i = 0; i < got && line.size() < 255; ++i) {
      if (head[i] == '\r' && i + 1 < got && head[i + 1] == '\n') continue;
      line.push_back(head[i]);
      if (head[i] == '\n') break;
    }
    if (line.find('\0') != std::string::npos) line.resize(line.find('\0'));
    rimla::log::LogSettings s;
    if (rimla::log::ParseHeaderText(parser_, line.c_str(), &s, true) != 0)
      return RIMLA_READER_ERR_HEADER;
    if (s.Len > rimla::log::kMaxLen) s.Len = rimla::log::kMaxLen;
    shot->time = s.Time;
    shot->cut = s.Cut;
    shot->len = s.Len;
    shot->max = s.Max;
    shot->cnt = s.Cnt;
    const std::uint64_t width = s.Len + 2ULL;
    const std::uint32_t n = RingSize(s.Max);
    if (std::fseek(file, 0, SEEK_END) != 0) return RIMLA_READER_ERR_OPEN;
    long size = std::ftell(file);
    if (size < 0) return RIMLA_READER_ERR_OPEN;
    shot->size = static_cast<std::uint64_t>(size);
    std::uint64_t existing = shot->size <= width ? 0 : (shot->size - 1) / width;
    // A slot cut short by the end of the file still counts: its bytes are
    // read as far as they go.
    if (existing > n) existing = n;
    shot->slots.assign(static_cast<std::size_t>(existing) * s.Len, '\0');
    shot->present.assign(n + 1, 0);
    shot->hashes.assign(n + 1, 0);
    if (existing > 0) {
      if (std::fseek(file, static_cast<long>(width), SEEK_SET) != 0) return RIMLA_READER_ERR_OPEN;
      std::vector<char> raw(static_cast<std::size_t>(existing * width));
      std::size_t read = std::fread(raw.data(), 1, raw.size(), file);
      raw.resize(read);
      for (std::uint64_t k = 1; k <= existing; ++k) {
        const std::size_t at = static_cast<std::size_t>((k - 1) * width);
        if (at >= raw.size()) break;
        const std::size_t take = std::min<std::size_t>(s.Len, raw.size() - at);
        char* slot = &shot->slots[static_cast<std::size_t>(k - 1) * s.Len];
        std::memcpy(slot, raw.data() + at, take);
        if (AllZero(slot, s.Len)) continue;
        shot->present[k] = 1;
        shot->hashes[k] = SlotHash(slot, s.Len);
      }
    }
    return 0;
  });
}

// ---- looks ------------------------------------------------------------------

Reader::Reader(std::string path) : path_(std::move(path)) {}

Reader::~Reader() {
  if (parserId_ > 0) RIMLA_FreeID(parserId_);
}

int Reader::Init() {
  // A log ID of the reader's own, never bound to a file, lends its two CSV
  // contexts to the header parser so that the header reads exactly as the
  // writer reads it.
  parserId_ = RIMLA_GetID();
  if (parserId_ > 0) parser_ = rimla::log::FindLogContext(parserId_, nullptr);
  return parser_ != nullptr ? 0 : RIMLA_READER_ERR_NOMEM;
}

int Reader::Resume(const RimlaPosition& position) {
  if (looked_) return RIMLA_READER_ERR_ARG;
  position_ = position;
  resumed_ = true;
  return 0;
}

std::uint64_t Reader::HashOfSlots(const Snapshot& shot, std::uint32_t last,
                                  std::uint32_t count) const {
  // The slots of one record, in the order they were written, ending at `last`.
  std::vector<std::uint32_t> order;
  std::uint32_t k = last;
  for (std::uint32_t i = 0; i < count; ++i) {
    order.push_back(k);
    k = k > 1 ? k - 1 : RingSize(shot.max);
  }
  std::uint64_t hash = kHashSeed;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (*it > RingSize(shot.max) || !shot.present[*it]) return 0;
    hash = Hash(shot.SlotText(*it), shot.len, hash);
  }
  return hash;
}

int Reader::Look(int flags) {
  Snapshot shot;
  if (int error = TakeSnapshot(&shot)) return -error;

  records_.clear();
  texts_.clear();
  loss_ = RimlaLoss{};
  const std::uint32_t n = RingSize(shot.max);
  // The slot written last; Cnt 0 (nothing written since the file was made)
  // or a Cnt above Max (edited by hand) leaves the writer to start at slot 1.
  const std::uint32_t newest = shot.cnt == 0 || shot.cnt > n ? n : shot.cnt;

  // Where the new slots begin, and what was lost before them.
  std::uint32_t from = newest;  // the last slot already handed out
  bool everything = false;      // every slot in the ring is new
  const RimlaPosition& p = position_;
  if (!looked_ && !resumed_) {
    everything = true;
  } else if (p.len != shot.len || p.max != shot.max || (looked_ && shot.size < last_.size)) {
    // Emptied and written anew, or every slot moved.
    everything = true;
    if (p.lastSlot != 0 || looked_) loss_.cause = RIMLA_LOSS_RESET;
  } else if (p.lastSlot == 0 || p.lastSlot > n) {
    everything = true;
  } else {
    from = p.lastSlot;
    bool wrapped = false;
    if (looked_) {
      // Every slot after the newest one, round to the position, must stand
      // as it stood at the last look (all of them when nothing is new).
      std::uint32_t k = newest;
      do {
        k = NextSlot(shot.max, k);
        wrapped = shot.hashes[k] != last_.hashes[k];
      } while (k != from && !wrapped);
    } else {
      // Resumed: the record at the position must still be there.
      wrapped = HashOfSlots(shot, p.lastSlot, p.slots == 0 ? 1 : p.slots) != p.hash;
    }
    if (wrapped) {
      everything = true;
      loss_.cause = RIMLA_LOSS_OVERWRITTEN;
      loss_.slotsAtLeast = (newest + n - from) % n;
    }
  }

  // The new slots in the order they were written.
  std::vector<std::uint32_t> fresh;
  std::uint32_t k = everything ? newest : from;
  for (std::uint32_t i = 0; i < n && (everything || k != newest); ++i) {
    k = NextSlot(shot.max, k);
    if (shot.present[k]) fresh.push_back(k);
  }

  // Join them into records.
  struct Pieces {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t count = 0;
    std::string text;
  };
  std::vector<Pieces> found;
  const bool join = shot.time != 0;
  const std::string indent(kStamp, ' ');
  std::uint64_t orphanSlots = 0;
  for (std::uint32_t slot : fresh) {
    std::string text(shot.SlotText(slot), shot.len);
    const std::size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    const bool continuation = join && text.compare(0, kStamp, indent) == 0;
    if (continuation && !found.empty()) {
      found.back().last = slot;
      ++found.back().count;
      DropMoveFill(&found.back().text, text.data() + kStamp, text.data() + text.size());
      found.back().text += text.substr(kStamp);
      continue;
    }
    if (continuation && everything) {
      // The head of this record was overwritten; its tail is no record.
      ++orphanSlots;
      continue;
    }
    found.push_back(Pieces{slot, slot, 1, std::move(text)});
  }
  if (loss_.cause == RIMLA_LOSS_OVERWRITTEN) {
    // A record takes at most `perRecord` slots, so the slots lost held at
    // least that share of records; a tail without its head is one more.
    std::uint64_t perRecord = 1;
    if (shot.cut == 0) {
      const std::uint64_t len = shot.len, body = len - kStamp;
      perRecord = join ? 1 + (255 > len ? (255 - len + body - 1) / body : 0) : (255 + len - 1) / len;
    }
    loss_.recordsAtLeast = (loss_.slotsAtLeast + perRecord - 1) / perRecord;
    loss_.slotsAtLeast += orphanSlots;
    if (orphanSlots > 0 && loss_.recordsAtLeast == 0) loss_.recordsAtLeast = 1;
  }

  // The newest record may still be growing when its last slot is full and
  // the log moved since the last look.
  bool heldBack = false;
  std::uint32_t heldFirst = 0;
  if (!found.empty() && join && shot.cut == 0 && (flags & RIMLA_LOOK_FINAL) == 0) {
    const char* slot = shot.SlotText(found.back().last);
    const bool full = slot[shot.len - 1] != ' ' && slot[shot.len - 1] != '\0';
    const bool stoodStill = looked_ && shot.cnt == last_.cnt && shot.hashes == last_.hashes;
    if (full && !stoodStill) {
      heldBack = true;
      heldFirst = found.back().first;
      found.pop_back();
    }
  }

  // Hand them out.
  texts_.reserve(found.size());
  RimlaPosition at = position_;
  at.len = shot.len;
  at.max = shot.max;
  for (const Pieces& piece : found) {
    std::string text = piece.text;
    const std::size_t end = text.find_last_not_of(' ');
    text.resize(end == std::string::npos ? 0 : end + 1);
    texts_.push_back(std::move(text));
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    RimlaRecord record{};
    record.text = texts_[i].data();
    record.length = texts_[i].size();
    record.stampLength = join && IsStamp(texts_[i].data(), texts_[i].size()) ? kStamp : 0;
    record.firstSlot = found[i].first;
    record.slots = found[i].count;
    at.lastSlot = found[i].last;
    at.slots = found[i].count;
    at.hash = HashOfSlots(shot, at.lastSlot, at.slots);
    record.end = at;
    records_.push_back(record);
  }
  if (found.empty() && (heldBack || everything)) {
    // Stand just before a record held back, else after the newest slot.
    at.lastSlot = heldBack ? (heldFirst > 1 ? heldFirst - 1 : n) : newest;
    at.slots = 1;
    at.hash = HashOfSlots(shot, at.lastSlot, 1);
  }
  position_ = at;
  last_ = std::move(shot);
  looked_ = true;
  return static_cast<int>(records_.size());
}

bool IsStamp(const char* text, std::size_t length) {
  // "%m/%d %H:%M:%S ": digits where digits go, the separators between them.
  static const char kShape[] = "99/99 99:99:99 ";
  if (length < kStamp) return false;
  for (std::size_t i = 0; i < kStamp; ++i) {
    const char c = text[i];
    if (kShape[i] == '9' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

}  // namespace rimla::reader
