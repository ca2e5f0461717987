// state.cpp -- reading, checking and replacing the state file.
#include "state.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ship_os.h"

namespace rimla_tool::ship {

namespace {

// The library's limits: Len from 79 to 254 (the header line is read in 255
// characters), a record of at most 255 characters, so at most four slots;
// slot offsets are 32-bit.
constexpr std::uint32_t kLeastLen = 79, kMostLen = 254, kMostSlotsPerRecord = 4;

// An unsigned decimal of at most 10 digits that fits 32 bits; strtoul would
// take "-1" as 4294967295.
bool Unsigned32(const std::string& word, std::uint32_t* value) {
  // Ten digits at most keep v under 10^10, so the 64-bit sum cannot wrap before the range check
  // after the loop. "4294967296" has ten digits and passes the loop, and only that check refuses
  // it.
  if (word.empty() || word.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

bool Hex64(const std::string& word, std::uint64_t* value) {
  // Sixteen digits fill 64 bits exactly, so no digit is shifted out at the top and no range check
  // is needed afterwards.
  if (word.empty() || word.size() > 16) return false;
  std::uint64_t v = 0;
  for (char c : word) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  *value = v;
  return true;
}

}  // namespace

std::string FormatState(const State& state) {
  const RimlaPosition& p = state.position;
  // The fixed part takes at most 102 characters, with four numbers of ten digits and a hash of
  // sixteen. The log's path is appended outside the buffer, so its length cannot cut the line.
  char text[160];
  std::snprintf(text, sizeof text, "rimla-ship 2 len %" PRIu32 " max %" PRIu32 " slot %" PRIu32
                " slots %" PRIu32 " hash %016" PRIx64 " log ",
                p.len, p.max, p.lastSlot, p.slots, p.hash);
  return text + state.log + "\n";
}

// `*state` is cleared first and then filled field by field, so after a false return it may hold
// part of the line and must not be used.
bool ParseState(const std::string& text, State* state, std::string* why) {
  *state = State{};
  const std::size_t newline = text.find('\n');
  // FormatState puts the newline last, so a line without one was not written to its end. An empty
  // file is refused here too.
  if (newline == std::string::npos || newline + 1 != text.size()) {
    *why = newline == std::string::npos ? "its line is cut short" : "it holds more than one line";
    return false;
  }
  std::string line = text.substr(0, newline);
  std::vector<std::string> words;
  std::size_t at = 0;
  // Words up to the log's path, which may hold blanks and ends the line.
  while (at <= line.size() && words.size() < 13) {
    std::size_t blank = line.find(' ', at);
    if (blank == std::string::npos) blank = line.size();
    words.push_back(line.substr(at, blank - at));
    // After a word that ends the line, `at` is line.size() + 1. So `at <= line.size()` after the
    // loop means that something was left unread.
    at = blank + 1;
  }
  if (words.size() < 2 || words[0] != "rimla-ship") {
    *why = "it is not a state file of rimla ship";
    return false;
  }
  const bool second = words[1] == "2";
  if (!second && words[1] != "1") {
    *why = "it is of version " + words[1] + ", which this rimla does not know";
    return false;
  }
  const char* names[] = {"len", "max", "slot", "slots", "hash"};
  const std::size_t wanted = second ? 13 : 12;
  // Version 2 has 13 words (two to open, five name and value pairs, "log"), and `at` then stands
  // on the path's first character, which must exist. Version 1 ends after 12 words with nothing
  // behind them, not even a blank.
  if (words.size() != wanted || (second && (words[12] != "log" || at >= line.size())) ||
      (!second && at <= line.size())) {
    *why = "its line does not have the fields of a state file";
    return false;
  }
  std::uint32_t* fields[] = {&state->position.len, &state->position.max, &state->position.lastSlot,
                             &state->position.slots};
  for (int i = 0; i < 5; ++i) {
    // Pair i sits at words 2 + 2i and 3 + 2i, so the hash (i = 4) is words 10 and 11. A doubled
    // blank yields an empty word and fails here or at the word count.
    const std::string& name = words[2 + 2 * i];
    const std::string& value = words[3 + 2 * i];
    const bool ok = name == names[i] && (i < 4 ? Unsigned32(value, fields[i]) : Hex64(value, &state->position.hash));
    if (!ok) {
      *why = "its field " + std::string(names[i]) + " is '" + value + "', not " +
             (i < 4 ? "a number from 0 to 4294967295" : "16 hexadecimal digits");
      return false;
    }
  }
  // A version 1 line leaves `log` empty, which StateFile::Open takes as "log not recorded" and
  // does not compare.
  if (second) {
    state->log = line.substr(at);
    if (!os::IsAbsolute(state->log)) {
      *why = "it names no log by its absolute path";
      return false;
    }
  }
  return CheckPosition(state->position, why);
}

bool CheckPosition(const RimlaPosition& p, std::string* why) {
  // Slot 0 means no record was passed yet. Len and max are then not checked, but slots and hash
  // must be zero.
  if (p.lastSlot == 0) {
    if (p.slots != 0 || p.hash != 0) {
      *why = "it stands before the first record (slot 0) but gives slots " + std::to_string(p.slots) +
             " and a hash";
      return false;
    }
    return true;
  }
  if (p.len < kLeastLen || p.len > kMostLen) {
    *why = "its len " + std::to_string(p.len) + " is outside 79 to 254, the lengths a log can have";
    return false;
  }
  // Max 0 counts as a ring of one slot, and each slot takes len + 2 bytes. With len 254, max
  // 16777215 gives 4294967040 bytes and passes, while 16777216 gives 4294967296 and is refused.
  const std::uint64_t ring = p.max == 0 ? 1 : p.max;
  if (ring * (p.len + 2ull) > 0xFFFFFFFFull) {
    *why = "its max " + std::to_string(p.max) + " makes a ring larger than a log can be";
    return false;
  }
  if (p.lastSlot > ring) {
    *why = "its slot " + std::to_string(p.lastSlot) + " lies outside the ring of " + std::to_string(ring) +
           " slot(s)";
    return false;
  }
  if (p.slots < 1 || p.slots > kMostSlotsPerRecord || p.slots > ring) {
    *why = "its slots " + std::to_string(p.slots) + " is not a record's slot count (1 to 4, at most max)";
    return false;
  }
  return true;
}

bool FitsLog(const RimlaPosition& p, std::uint32_t len, std::uint32_t max, std::string* why) {
  // A position before the first record points at no slot, so it fits a log of any size. Otherwise
  // both values must match, since slot offsets depend on them.
  if (p.lastSlot == 0 || (p.len == len && p.max == max)) return true;
  *why = "it was kept for a log of Len=" + std::to_string(p.len) + " Max=" + std::to_string(p.max) +
         " and the log now has Len=" + std::to_string(len) + " Max=" + std::to_string(max);
  return false;
}

// True with `*resumed` false means there was no state file, and `*state` is left as the caller
// passed it. Save relies on the path and log stored here, so Open comes first.
bool StateFile::Open(const std::string& path, const std::string& log, State* state, bool* resumed,
                     std::string* why) {
  path_ = path;
  log_ = log;
  *resumed = false;
  const std::string afresh = "; to start afresh, remove " + path +
                             " (the next run then sends every record in the ring)";
  std::string reason;
  switch (os::KindOf(path, &reason)) {
    case os::PathKind::kMissing:
      // Tried at the start, so that a folder that takes no files is reported now and not at the
      // first Save.
      if (!os::FolderTakesFiles(path, &reason)) {
        *why = path + ": the state cannot be kept: " + reason;
        return false;
      }
      return true;
    case os::PathKind::kRegular: break;
    case os::PathKind::kSymlink:
      *why = path + ": is a symbolic link; a state file must be a file of its own" + afresh;
      return false;
    case os::PathKind::kFifo:
      *why = path + ": is a FIFO, not a state file" + afresh;
      return false;
    case os::PathKind::kDirectory:
      *why = path + ": is a directory, not a state file";
      return false;
    case os::PathKind::kOther:
      *why = path + ": is not a regular file";
      return false;
    case os::PathKind::kError:
      *why = reason;
      return false;
  }
  std::string text;
  // A longer file is cut at 4096 bytes, which normally loses the closing newline, so ParseState
  // then refuses it.
  if (!os::ReadSmallFile(path, 4096, &text, &reason)) {
    *why = reason;
    return false;
  }
  if (!ParseState(text, state, &reason)) {
    *why = path + ": corrupt state file: " + reason + afresh;
    return false;
  }
  // The paths are compared as plain text, so the same log spelled differently counts as another
  // one.
  if (!state->log.empty() && state->log != log) {
    *why = path + ": this state file was written for another log, " + state->log + afresh +
           ", or give another --state";
    return false;
  }
  // Save puts a new file in place of the old one, so being able to read the old one is not enough:
  // the folder must take new files.
  if (!os::FolderTakesFiles(path, &reason)) {
    *why = path + ": the state cannot be kept: " + reason;
    return false;
  }
  *resumed = true;
  return true;
}

// The line is written as version 2 whatever version was read, so a version 1 file gains its log's
// path at the first save. The position is not checked here, only when the file is next read.
bool StateFile::Save(const RimlaPosition& position, std::string* why) {
  State state;
  state.position = position;
  state.log = log_;
  // A symlink put in its place since the start is not followed: rename
  // replaces the link itself.
  return os::ReplaceFile(path_, FormatState(state), true, why);
}

}  // namespace rimla_tool::ship
