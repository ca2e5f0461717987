// reader.cpp -- reading a ring log as a stream: snapshots, what is new since
// the last look, losses, joined records.
//
// The reader never writes the log.  It remembers where it stands (the last
// slot it handed out and the hash of the record there) and reads only the
// slots written since: the writer, going round, takes the slots of the
// record at the position before any slot after it, so a record at the
// position that changed means the ring went round behind the reader's back.
// Whatever the header claims, a look costs what the file holds: the slots
// are counted from the file's size, never from Max or Cnt.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "csv/csv.h"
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

bool AllZero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != '\0') return false;
  return true;
}

bool AllBlank(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

// A ring of Max slots; with Max 0 every record goes to slot 1.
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

// ---- reading the file ------------------------------------------------------
//
// The reader takes no lock: a writer that holds the per-log lock never
// waits for a reader, even one stopped in the middle of a look.  It reads
// the header, the slots it needs and the header again, the way a seqlock
// reader does.  The writer puts a slot before the header that names it, so
// while the header stood still every slot read is whole, but for the one
// the writer takes next, which is read twice.  When the header moved, the
// slots the writer may have taken meanwhile are known from the two Cnt
// values: a look at new slots that overlaps them is tried again, a look at
// a whole ring leaves them to the next look, where they are new.

struct Reader::Header {
  std::uint32_t time = 0, cut = 0, len = 0, max = 0, cnt = 0;
  std::uint64_t size = 0, n = 1, slotsInFile = 0, newest = 1;
  std::size_t lineBytes = 0;  // of the first line as it stands in the file
  char line[258] = {};
  std::uint64_t Width() const { return len + 2ULL; }
};

namespace {

constexpr int kTries = 8;
// How long a log must stand still before a newest record that may still
// grow is taken as whole: longer than a writer between two slots of one
// record is kept off the processor on a loaded machine (200 ms was seen
// to be too short on two busy cores).
constexpr std::chrono::milliseconds kStillFor{1000};

// Slots from `a` round the ring of `n` to `k`: 1 for the next one, `n` for
// `a` itself.
std::uint64_t Ahead(std::uint64_t n, std::uint64_t a, std::uint64_t k) {
  const std::uint64_t d = (k + n - a % n) % n;
  return d == 0 ? n : d;
}

std::uint64_t Next(std::uint64_t n, std::uint64_t k) { return k < n ? k + 1 : 1; }

// The blanks that a character moved whole to the next slot may leave at the
// end of a slot: none in a single-byte page, one in a double-byte page, up
// to three under UTF-8.
std::size_t MostMoveFill() {
  switch (plat::CodePage()) {
    case plat::kUtf8CodePage: return 3;
    case 932: case 936: case 949: case 950: case 1361: return 1;
    default: return 0;
  }
}

}  // namespace

int Reader::ReadHeader(LogFile* file, Header* h) {
  std::uint64_t size = 0;
  if (!LogFileSize(file, &size)) return RIMLA_READER_ERR_OPEN;
  char head[257] = {0};
  const long long got = ReadLogFile(file, 0, head, 256);
  if (got < 0) return RIMLA_READER_ERR_OPEN;
  // The first line as the library reads it: at most 255 characters up to
  // and including its newline, CR LF as one newline.
  std::size_t length = 0, raw = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(got) && length < 255; ++i) {
    raw = i + 1;
    if (head[i] == '\r' && i + 1 < static_cast<std::size_t>(got) && head[i + 1] == '\n') continue;
    h->line[length++] = head[i];
    if (head[i] == '\n') break;
  }
  h->line[length] = '\0';
  h->lineBytes = raw;
  rimla::log::LogSettings s;
  if (rimla::log::ParseHeaderWith(parser_, items_, pairs_, rimla::log::SkipByteOrderMark(h->line),
                                  &s, true) != 0)
    return RIMLA_READER_ERR_HEADER;
  // The line as it stands, to tell a header that moved.
  std::memcpy(h->line, head, raw);
  h->line[raw] = '\0';
  h->time = s.Time;
  h->cut = s.Cut;
  h->len = s.Len;  // 79 to 254 as the parser leaves it
  h->max = s.Max;
  h->cnt = s.Cnt;
  h->size = size;
  h->n = RingSize(s.Max);
  // What the file holds, not what the header claims: a slot cut short by
  // the end of the file still counts, its bytes read as far as they go.
  const std::uint64_t width = h->Width();
  std::uint64_t inFile = size <= width ? 0 : (size - 1) / width;
  if (inFile > h->n) inFile = h->n;
  h->slotsInFile = inFile;
  // The slot written last; Cnt 0 (nothing written since the file was made)
  // or a Cnt above Max (edited by hand) leaves the writer to start at slot 1.
  h->newest = s.Cnt == 0 || s.Cnt > h->n ? h->n : s.Cnt;
  return 0;
}

// Reads slots first .. first + count - 1 (all within the file) into raw_,
// each Len bytes and its line end, zeros where the file ends.
int Reader::ReadSegment(LogFile* file, const Header& h, std::uint64_t first, std::uint64_t count) {
  if (count == 0) return 0;
  const std::uint64_t width = h.Width();
  const std::size_t at = raw_.size();
  const std::size_t bytes = static_cast<std::size_t>(count * width);
  raw_.resize(at + bytes, '\0');
  const long long got = ReadLogFile(file, first * width, &raw_[at], bytes);
  if (got < 0) return RIMLA_READER_ERR_OPEN;
  std::memset(&raw_[at] + got, 0, bytes - static_cast<std::size_t>(got));
  segments_.push_back(Segment{first, count, at});
  return 0;
}

const char* Reader::SlotText(std::uint64_t k) const {
  for (const Segment& s : segments_)
    if (k >= s.first && k - s.first < s.count)
      return raw_.data() + s.at + (k - s.first) * (std::size_t{last_.len} + 2);
  return nullptr;
}

bool Reader::Present(std::uint64_t k) const {
  const char* text = SlotText(k);
  return text != nullptr && !AllZero(text, last_.len);
}

// The slots of one record that ends at `last`, into raw_.
int Reader::ReadRecordSlots(LogFile* file, const Header& h, std::uint64_t last,
                            std::uint32_t count) {
  std::uint64_t k = last;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (k <= h.slotsInFile && SlotText(k) == nullptr)
      if (int error = ReadSegment(file, h, k, 1)) return error;
    k = k > 1 ? k - 1 : h.n;
  }
  return 0;
}

std::uint64_t Reader::HashOfSlots(const Header& h, std::uint64_t last, std::uint32_t count) const {
  // The slots of one record, in the order they were written, ending at `last`.
  if (count == 0 || count > kMostJoined || count > h.n) return 0;
  std::uint64_t order[kMostJoined];
  std::uint64_t k = last;
  for (std::uint32_t i = 0; i < count; ++i) {
    order[count - 1 - i] = k;
    k = k > 1 ? k - 1 : h.n;
  }
  std::uint64_t hash = kHashSeed;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!Present(order[i])) return 0;
    hash = Hash(SlotText(order[i]), h.len, hash);
  }
  return hash;
}

// ---- looks ------------------------------------------------------------------

Reader::Reader(std::string path) : path_(std::move(path)) {}

namespace {

char* CopyOf(const char* text) {
  const std::size_t length = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

void FreeHeaderContext(rimla::csv::CsvContext* context) {
  if (context == nullptr) return;
  std::free(context->delimiter);
  std::free(context->quote);
  std::free(context->escape);
  delete context;
}

// A CSV context as a log ID makes it for its header (split at
// `delimiter`, no quote, the codec's default escape), but of the reader's
// own: in no registry, so that no look takes a registry lock, which every
// writer takes too and a stopped reader would keep.
rimla::csv::CsvContext* NewHeaderContext(const char* delimiter) {
  auto* context = new (std::nothrow) rimla::csv::CsvContext{};
  if (context == nullptr) return nullptr;
  context->delimiter = CopyOf(delimiter);
  context->quote = CopyOf("");
  context->escape = CopyOf("\"");
  if (context->delimiter == nullptr || context->quote == nullptr || context->escape == nullptr) {
    FreeHeaderContext(context);
    return nullptr;
  }
  rimla::csv::MeasureSettings(context);
  return context;
}

}  // namespace

Reader::~Reader() {
  FreeHeaderContext(items_);
  FreeHeaderContext(pairs_);
  delete parser_;
}

int Reader::Init() {
  // The header reads exactly as the writer reads it: the same parser, with
  // contexts set up the same way.
  parser_ = new (std::nothrow) rimla::log::LogContext{};
  items_ = NewHeaderContext(",");
  pairs_ = NewHeaderContext("=");
  return parser_ != nullptr && items_ != nullptr && pairs_ != nullptr ? 0 : RIMLA_READER_ERR_NOMEM;
}

int Reader::Resume(const RimlaPosition& position) {
  if (looked_) return RIMLA_READER_ERR_ARG;
  // A position no look can have made: more slots than a record joins, or a
  // slot beyond its ring.
  if (position.slots > kMostJoined ||
      (position.lastSlot != 0 && position.lastSlot > RingSize(position.max)))
    return RIMLA_READER_ERR_ARG;
  position_ = position;
  resumed_ = true;
  return 0;
}

int Reader::Look(int flags) {
  LogFile* file = nullptr;
  if (int error = OpenLogFile(path_, &file)) return -error;
  struct Closer {
    LogFile* f;
    ~Closer() { CloseLogFile(f); }
  } closer{file};
  for (int attempt = 0;; ++attempt) {
    bool again = false;
    const int result = Attempt(file, flags, attempt + 1 == kTries, &again);
    if (!again) return result;
  }
}

int Reader::Attempt(LogFile* file, int flags, bool lastTry, bool* again) {
  *again = false;
  raw_.clear();
  segments_.clear();
  const auto started = std::chrono::steady_clock::now();
  Header h;
  if (int error = ReadHeader(file, &h)) return -error;
  // SlotText reads the slot width from last_; it is set for this attempt
  // and put back when the attempt does not stand.
  const Snapshot before = last_;
  last_.len = h.len;
  auto retry = [&]() {
    last_ = before;
    *again = true;
    return 0;
  };
  auto fail = [&](int error) {
    last_ = before;
    return -error;
  };
  // After the last try: nothing new this time, the next look tries again.
  auto giveUp = [&]() {
    last_ = before;
    records_.clear();
    loss_ = RimlaLoss{};
    return 0;
  };
  const std::uint64_t n = h.n, inFile = h.slotsInFile, newest = h.newest;

  // Where the new slots begin, and what was lost before them.
  RimlaLoss loss{};
  std::uint64_t from = newest;  // the last slot already handed out
  bool everything = false;      // every slot in the ring is new
  const RimlaPosition& p = position_;
  const std::uint32_t atSlots = p.slots == 0 ? 1 : p.slots;
  std::uint32_t positionSlots = 0;  // slots read at the position
  if (!looked_ && !resumed_) {
    everything = true;
  } else if (p.len != h.len || p.max != h.max || (looked_ && h.size < before.size)) {
    // Emptied and written anew, or every slot moved.
    everything = true;
    if (p.lastSlot != 0 || looked_) loss.cause = RIMLA_LOSS_RESET;
  } else if (p.lastSlot == 0 || p.lastSlot > n) {
    everything = true;
    // This reader saw the ring empty: a ring full since and not at its end
    // went round, and at least the slots up to the newest were lost.
    if (looked_ && p.lastSlot == 0 && inFile == n && newest < n) {
      loss.cause = RIMLA_LOSS_OVERWRITTEN;
      loss.slotsAtLeast = newest;
    } else if (looked_ && p.lastSlot == 0 && inFile == n && h.cnt == n) {
      // Full and at its end: filled once, or gone round whole rounds,
      // which cannot be told apart.
      loss.cause = RIMLA_LOSS_OVERWRITTEN;
    }
  } else if (p.lastSlot > inFile) {
    // The file no longer reaches the position: emptied since, unless the
    // position stood after a ring that was still empty.
    if (p.hash == 0) {
      from = p.lastSlot;
    } else {
      everything = true;
      loss.cause = RIMLA_LOSS_RESET;
    }
  } else {
    // The slot at the position must still be as it was: the writer, going
    // round, takes it before any slot after it.  A resumed reader knows
    // only the hash of the whole record there, which the writer takes a
    // few slots earlier.
    // A reader that read them itself knows each slot of that record, and
    // so tells them from a later record that left the same text in the
    // slot at the position: the slots from the one after the newest (which
    // the writer may be taking) back to the record's head may be gone with
    // nothing lost, the others must read as they did.
    const bool bySlot = looked_ && atSlotKnown_;
    std::uint64_t kept = atSlots;
    if (bySlot) {
      const std::uint64_t writing = Next(n, newest);
      kept = std::min<std::uint64_t>({kept, n, writing == p.lastSlot ? 1 : Ahead(n, writing, p.lastSlot)});
    }
    positionSlots = static_cast<std::uint32_t>(kept);
    if (int error = ReadRecordSlots(file, h, p.lastSlot, positionSlots)) return fail(error);
    bool changed = false;
    if (bySlot) {
      std::uint64_t k = p.lastSlot;
      for (std::uint32_t i = 0; i < positionSlots; ++i, k = k > 1 ? k - 1 : n)
        if ((Present(k) ? SlotHash(SlotText(k), h.len) : 0) != atSlotHash_[i]) changed = true;
    } else {
      changed = HashOfSlots(h, p.lastSlot, atSlots) != p.hash;
    }
    if (changed) {
      everything = true;
      // A ring the file does not fill yet never went round: the log was
      // emptied and written anew past the position.
      if (inFile < n) {
        loss.cause = RIMLA_LOSS_RESET;
      } else {
        loss.cause = RIMLA_LOSS_OVERWRITTEN;
        loss.slotsAtLeast = (newest + n - p.lastSlot) % n;
      }
    } else {
      from = p.lastSlot;
    }
  }

  // The new slots, in the order they were written, as at most two runs of
  // slots that the file holds; a look with RIMLA_LOOK_SOME reads a share.
  Span span;
  int runs = 0;
  auto add = [&](std::uint64_t a, std::uint64_t b) {
    if (b > inFile) b = inFile;
    if (a >= 1 && a <= b) {
      span.first[runs] = a;
      span.count[runs] = b - a + 1;
      ++runs;
    }
  };
  if (everything) {
    add(newest + 1, inFile);
    add(1, newest);
  } else if (from != newest) {
    if (from < newest) {
      add(from + 1, newest);
    } else {
      add(from + 1, inFile);
      add(1, newest);
    }
  }
  const bool some = (flags & RIMLA_LOOK_SOME) != 0;
  const std::uint64_t total = span.Total();
  const std::uint64_t wanted = some ? std::min<std::uint64_t>(total, kChunkSlots + kMostJoined) : total;
  order_.clear();
  {
    std::uint64_t left = wanted;
    for (int r = 0; r < runs && left > 0; ++r) {
      const std::uint64_t take = std::min(left, span.count[r]);
      if (int error = ReadSegment(file, h, span.first[r], take)) return fail(error);
      for (std::uint64_t i = 0; i < take; ++i) order_.push_back(span.first[r] + i);
      left -= take;
    }
  }

  // The header again.
  Header after;
  if (int error = ReadHeader(file, &after)) {
    if (!lastTry) return retry();
    last_ = before;
    return -error;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  auto differs = [&h](const Header& other) {
    return other.lineBytes != h.lineBytes || std::memcmp(other.line, h.line, h.lineBytes) != 0;
  };
  bool moved = differs(after);
  // The slot the writer takes next, when it was read, is read again: a
  // writer in the middle of it leaves two different readings, and one that
  // has put it in place and not yet stored the header that names it leaves
  // it as it will stay until that header comes.  In a look at the whole
  // ring that slot is the oldest, read first: a record beginning there may
  // be the newest, which the writer put there a moment ago and which the
  // slots after it do not continue.  A writer kept off the processor
  // between the slot and the header leaves that state for as long as it is
  // kept off, so the slot and the header are watched until one of them
  // moves, or the log stood still long enough to be taken as it stands:
  // then the slot holds the oldest record.  A slot or a header that moved
  // means the writer took the slot: the look is tried again, and at the
  // last try the slot is left out.
  auto writtenLongAgo = [&]() {
    std::chrono::system_clock::time_point written;
    return LogFileWrittenAt(file, &written) && std::chrono::system_clock::now() - written >= kStillFor;
  };
  bool nextTaken = false;
  const std::uint64_t next = Next(n, newest);
  if (!moved) {
    const char* first = SlotText(next);
    if (first != nullptr && next <= inFile && !AllZero(first, h.len)) {
      const bool head = h.time == 0 || !AllBlank(first, std::min<std::size_t>(kStamp, h.len));
      const bool watch = everything && head;
      bool stillEnough = !watch || writtenLongAgo();
      for (int round = 0;; ++round) {
        if (watch && !(round == 0 && stillEnough))
          std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 2 : 10));
        char again2[258];
        const long long got = ReadLogFile(file, next * h.Width(), again2, h.len);
        if (got < 0) return lastTry ? (last_ = before, -RIMLA_READER_ERR_OPEN) : retry();
        std::memset(again2 + got, 0, h.len - static_cast<std::size_t>(got));
        Header third;
        if (int error = ReadHeader(file, &third)) {
          if (!lastTry) return retry();
          last_ = before;
          return -error;
        }
        if (differs(third) || std::memcmp(again2, first, h.len) != 0) {
          nextTaken = true;
          break;
        }
        if (stillEnough) break;
        stillEnough = writtenLongAgo() ||
                      std::chrono::steady_clock::now() - started >= kStillFor;
      }
      if (nextTaken && !lastTry) return retry();
    }
  }
  // The writer's slots since the first reading: from the one after `newest`
  // to the one after the newest now (which it may be writing).
  std::uint64_t touched = 1;
  if (moved) {
    if (after.len != h.len || after.max != h.max) return lastTry ? giveUp() : retry();
    touched = (after.newest + n - newest) % n + 1;
    if (touched >= n) return lastTry ? giveUp() : retry();
  }
  auto isTouched = [&](std::uint64_t k) { return Ahead(n, newest, k) <= touched; };
  std::uint64_t dropped = 0;  // slots left out of a whole-ring look
  if (nextTaken && positionSlots > 0) {
    // Given up: the slot was left to the next look, and the position there.
    std::uint64_t k = p.lastSlot;
    for (std::uint32_t i = 0; i < positionSlots; ++i, k = k > 1 ? k - 1 : n)
      if (k == next) return giveUp();
  }
  if (moved) {
    if (positionSlots > 0) {
      std::uint64_t k = p.lastSlot;
      for (std::uint32_t i = 0; i < positionSlots; ++i, k = k > 1 ? k - 1 : n)
        if (isTouched(k)) return lastTry ? giveUp() : retry();
    }
    if (!everything)
      for (std::uint64_t k : order_)
        if (isTouched(k)) return lastTry ? giveUp() : retry();
  }
  // A look that was held up (a stopped or starved reader) cannot tell a
  // writer that went round the ring from one that did less: a look must
  // take less than writers need for a round, at two microseconds a slot
  // (one writer takes five or more).  At the last try a header that moved
  // is not believed.  One that stood still may have come round to the same
  // Cnt: it is believed when every slot reads again as it read and the
  // header still stands, since a writer that went round in between changed
  // every slot, the ones read before it came by among them.
  if (took > std::chrono::microseconds(std::max<std::uint64_t>(20, 2 * n))) {
    if (!lastTry) return retry();
    if (moved) return giveUp();
    std::string again3;
    for (const Segment& segment : segments_) {
      const std::size_t bytes = static_cast<std::size_t>(segment.count * h.Width());
      again3.assign(bytes, '\0');
      const long long got = ReadLogFile(file, segment.first * h.Width(), &again3[0], bytes);
      if (got < 0) return giveUp();
      for (std::uint64_t i = 0; i < segment.count; ++i) {
        const std::size_t at = static_cast<std::size_t>(i * h.Width());
        if (segment.first + i == next || at >= static_cast<std::size_t>(got)) continue;
        const std::size_t length = std::min<std::size_t>(h.len, static_cast<std::size_t>(got) - at);
        if (std::memcmp(again3.data() + at, raw_.data() + segment.at + at, length) != 0) return giveUp();
      }
    }
    Header fourth;
    if (ReadHeader(file, &fourth) != 0 || differs(fourth)) return giveUp();
  }

  // Join the slots into records.
  records_.clear();
  text_.clear();
  struct Pieces {
    std::uint64_t first = 0, last = 0;
    std::uint32_t count = 0;
    std::size_t at = 0, length = 0;  // in text_
  };
  std::vector<Pieces> found;
  const bool join = h.time != 0;
  const std::size_t len = h.len;
  std::uint64_t orphanSlots = 0;
  std::uint64_t consumed = 0;  // slots of the span this look takes
  std::uint64_t lastTaken = 0;  // the last of them not left to the next look
  const std::uint64_t room = some ? kChunkSlots : wanted;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const std::uint64_t slot = order_[i];
    const char* raw = SlotText(slot);
    std::size_t length = 0;
    while (length < len && raw[length] != '\0') ++length;
    const bool present = !AllZero(raw, len);
    const bool continuation = present && join && length >= kStamp && AllBlank(raw, kStamp);
    const bool joins = continuation && !found.empty() && found.back().last == order_[i > 0 ? i - 1 : 0] &&
                       found.back().count < kMostJoined;
    // A share ends before a slot that begins a record.
    if (i >= room && !joins) break;
    consumed = i + 1;
    if (everything && ((moved && isTouched(slot)) || (nextTaken && slot == next))) {
      ++dropped;
      continue;
    }
    lastTaken = slot;
    if (!present) continue;
    if (joins) {
      Pieces& piece = found.back();
      piece.last = slot;
      ++piece.count;
      std::string joined(text_, piece.at, piece.length);
      DropMoveFill(&joined, raw + kStamp, raw + length);
      text_.resize(piece.at);
      text_ += joined;
      text_.append(raw + kStamp, length - kStamp);
      piece.length = text_.size() - piece.at;
      continue;
    }
    if (continuation && everything && (found.empty() || found.back().count < kMostJoined)) {
      // The head of this record was overwritten; its tail is no record.
      ++orphanSlots;
      continue;
    }
    found.push_back(Pieces{slot, slot, 1, text_.size(), length});
    text_.append(raw, length);
  }
  const bool reachedEnd = consumed == total;
  if (loss.cause == RIMLA_LOSS_OVERWRITTEN) {
    // A record takes at most `perRecord` slots, so the slots lost held at
    // least that share of records; a tail without its head is one more.
    std::uint64_t perRecord = 1;
    if (h.cut == 0) {
      const std::uint64_t body = len - kStamp;
      perRecord = join ? 1 + (255 > len ? (255 - len + body - 1) / body : 0) : (255 + len - 1) / len;
    }
    // The slots left out because the writer took them during the look
    // held records of the round before, which are as lost.
    loss.slotsAtLeast += dropped;
    loss.recordsAtLeast = (loss.slotsAtLeast + perRecord - 1) / perRecord;
    loss.slotsAtLeast += orphanSlots;
    if (orphanSlots > 0 && loss.recordsAtLeast == 0) loss.recordsAtLeast = 1;
  }

  // The newest record may still be growing when its last slot is full (or
  // ends in one blank, or in the blanks a moved character leaves) and the
  // log did not stand still since the last look.
  const char* newestText = reachedEnd && total > 0 ? SlotText(order_.back()) : nullptr;
  const std::uint64_t newestHash =
      newestText != nullptr && order_.back() == newest ? SlotHash(newestText, len) : 0;
  bool heldBack = false;
  std::uint64_t heldFirst = 0;
  if (!found.empty() && reachedEnd && join && h.cut == 0 && (flags & RIMLA_LOOK_FINAL) == 0 &&
      found.back().last == order_.back()) {
    const char* slot = SlotText(found.back().last);
    std::size_t blanks = 0;
    while (blanks < len && (slot[len - 1 - blanks] == ' ' || slot[len - 1 - blanks] == '\0')) ++blanks;
    // A blank at the very end may be the text's own (a record cut between
    // two words), or a fill.
    const bool full = blanks <= std::max<std::size_t>(1, MostMoveFill()) && blanks < len - kStamp;
    // Still for a while, not only since the last look: a writer between
    // two slots of one record leaves the log as it was for microseconds,
    // and a reader may look twice in that time.
    const bool stoodStill = looked_ && h.cnt == before.cnt && h.size == before.size &&
                            before.newestKnown && newestText != nullptr &&
                            order_.back() == newest && newestHash == before.newestHash &&
                            started - sameSince_ >= kStillFor;
    if (full && !stoodStill) {
      heldBack = true;
      heldFirst = found.back().first;
      found.pop_back();
    }
  }

  // Hand them out.
  RimlaPosition at = position_;
  at.len = h.len;
  at.max = h.max;
  records_.reserve(found.size());
  for (const Pieces& piece : found) {
    std::size_t length = piece.length;
    while (length > 0 && text_[piece.at + length - 1] == ' ') --length;
    RimlaRecord record{};
    record.text = text_.data() + piece.at;
    record.length = length;
    record.stampLength = join && IsStamp(record.text, length) ? kStamp : 0;
    record.firstSlot = static_cast<std::uint32_t>(piece.first);
    record.slots = piece.count;
    at.lastSlot = static_cast<std::uint32_t>(piece.last);
    at.slots = piece.count;
    at.hash = HashOfSlots(h, at.lastSlot, at.slots);
    record.end = at;
    records_.push_back(record);
  }
  if (found.empty() && (heldBack || everything || consumed > 0)) {
    // Stand just before a record held back, else after the last slot taken.
    std::uint64_t stand = heldBack ? (heldFirst > 1 ? heldFirst - 1 : n)
                          : lastTaken != 0 ? lastTaken : newest;
    // Still where the last look left it, the position keeps naming the
    // whole record there, each of whose slots tells a ring that went round.
    if (everything || stand != p.lastSlot || p.slots == 0) {
      // The slot stood after is kept by its hash, to tell at the next look
      // whether the ring went round.
      if (stand <= inFile && SlotText(stand) == nullptr) {
        if (int error = ReadSegment(file, h, stand, 1)) return fail(error);
      }
      at.lastSlot = static_cast<std::uint32_t>(stand);
      at.slots = 1;
      at.hash = HashOfSlots(h, stand, 1);
      if (everything && at.hash == 0 && !heldBack && lastTaken == 0) {
        // Nothing in the ring: stand before its first record.
        at.lastSlot = 0;
        at.slots = 0;
      }
    }
  }
  if (at.lastSlot != position_.lastSlot || SlotText(at.lastSlot) != nullptr) {
    // Slots of a record still at the position that this look did not read
    // keep the hashes they had.
    const bool samePlace = at.lastSlot == position_.lastSlot && at.slots == position_.slots;
    const std::uint32_t most = kMostJoined;
    const std::uint32_t count = std::min(at.slots == 0 ? 1u : at.slots, most);
    std::uint64_t k = at.lastSlot;
    for (std::uint32_t i = 0; i < count; ++i, k = k > 1 ? k - 1 : n)
      if (!samePlace || SlotText(k) != nullptr) atSlotHash_[i] = Present(k) ? SlotHash(SlotText(k), len) : 0;
    atSlotKnown_ = at.lastSlot == 0 || SlotText(at.lastSlot) != nullptr || at.lastSlot > inFile;
  }
  position_ = at;
  pending_ = total - consumed;
  last_.time = h.time;
  last_.cut = h.cut;
  last_.len = h.len;
  last_.max = h.max;
  last_.cnt = h.cnt;
  last_.size = h.size;
  last_.slotsInFile = h.slotsInFile;
  if (!(looked_ && h.cnt == before.cnt && h.size == before.size && before.newestKnown &&
        newestText != nullptr && order_.back() == newest && newestHash == before.newestHash))
    sameSince_ = started;
  if (newestText != nullptr && order_.back() == newest) {
    last_.newestHash = newestHash;
    last_.newestKnown = true;
  } else if (!(before.newestKnown && h.cnt == before.cnt && total == 0)) {
    last_.newestKnown = false;
    last_.newestHash = 0;
  }
  loss_ = loss;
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
