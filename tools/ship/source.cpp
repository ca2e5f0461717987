// source.cpp -- the checks before a log is read, and its looks.
#include "source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../os.h"

namespace rimla_tool::ship {

namespace {

FileSeen See(const std::string& path) {
  FileSeen seen;
  const os::PathFacts facts = os::FactsOfPath(path);
  if (facts.kind != os::PathFacts::kRegular) return seen;
  seen.known = true;
  seen.device = facts.device;
  seen.inode = facts.inode;
  seen.size = facts.size;
  return seen;
}

// A header names its settings as Key=Value; a first line without any of
// them is some other file (a typo'd path that happens to exist).
bool LooksLikeHeader(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return true;  // the reader says why it does not open
  char line[256] = {0};
  const std::size_t got = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  std::string first(line, got);
  first = first.substr(0, first.find('\n'));
  static const char* keys[] = {"Time=", "StdO=", "OverW=", "Lvl=", "Hex=", "Cut=",
                               "CR=",   "Len=",  "Max=",   "Cnt=", "Init="};
  for (const char* key : keys)
    if (first.find(key) != std::string::npos) return true;
  return false;
}

}  // namespace

Loss LossOf(const RimlaLoss& found, const RimlaPosition& before, const FileSeen& then,
            const FileSeen& now, std::uint64_t ringBytes) {
  Loss loss;
  if (found.cause == RIMLA_LOSS_NONE) return loss;
  if (then.known && now.known && then.inode != 0 &&
      (then.device != now.device || then.inode != now.inode)) {
    loss.cause = Loss::kMadeAnew;
    return loss;
  }
  if (found.cause == RIMLA_LOSS_RESET) {
    loss.cause = Loss::kEmptied;
    return loss;
  }
  const std::uint64_t reach = (static_cast<std::uint64_t>(before.lastSlot) + 1) * (before.len + 2ull);
  if (now.known && ((before.lastSlot != 0 && now.size < reach) || now.size < ringBytes)) {
    loss.cause = Loss::kEmptied;
    return loss;
  }
  loss.cause = Loss::kOverwritten;
  loss.recordsAtLeast = found.recordsAtLeast;
  loss.slotsAtLeast = found.slotsAtLeast;
  return loss;
}

Source::~Source() { RimlaReader_Close(reader_); }

int Source::Open(const std::string& path, std::string* why) {
  path_ = path;
  if (path.empty()) {
    *why = "LOG is an empty path";
    return 2;
  }
  const os::PathFacts facts = os::FactsOfPath(path);
  switch (facts.kind) {
    case os::PathFacts::kMissing: *why = path + ": no such log file; make it with 'rimla create' (error 4211)"; return 1;
    case os::PathFacts::kDirectory: *why = path + ": is a directory, not a log file (error 4211)"; return 1;
    case os::PathFacts::kSpecial:
      *why = path + ": is not a regular file (a FIFO, socket or device), not a log file (error 4211)";
      return 1;
    case os::PathFacts::kError: *why = path + ": " + std::strerror(facts.error) + " (error 4211)"; return 1;
    case os::PathFacts::kRegular: break;
  }
  if (!LooksLikeHeader(path)) {
    *why = path + ": its first line is no header of a log (no Key=Value of Len, Max, Cnt...); "
                  "is it a log file? (error 4207)";
    return 1;
  }
  int error = 0;
  reader_ = RimlaReader_Open(path.c_str(), &error);
  if (reader_ == nullptr) {
    *why = Why(error);
    return 1;
  }
  return 0;
}

int Source::Look(bool final, Loss* loss) {
  RimlaPosition before;
  RimlaReader_Position(reader_, &before);
  const int count = RimlaReader_Look(reader_, final ? RIMLA_LOOK_FINAL : 0);
  if (count < 0) return count;
  const FileSeen now = See(path_);
  RimlaLoss found;
  RimlaReader_Loss(reader_, &found);
  std::uint32_t len = 0, max = 0;
  std::uint64_t ringBytes = 0;
  if (Settings(&len, &max)) ringBytes = ((max == 0 ? 1ull : max) + 1ull) * (len + 2ull);
  *loss = LossOf(found, before, seen_, now, ringBytes);
  if (now.known) seen_ = now;
  return count;
}

bool Source::Settings(std::uint32_t* len, std::uint32_t* max) const {
  std::uint32_t time = 0, cnt = 0;
  return RimlaReader_Settings(reader_, &time, len, max, &cnt) == 0;
}

std::string Source::Why(int error) const {
  if (error < 0) error = -error;
  std::string words;
  switch (error) {
    case RIMLA_READER_ERR_OPEN: {
      const os::PathFacts facts = os::FactsOfPath(path_);
      words = facts.kind == os::PathFacts::kMissing ? "no such log file; make it with 'rimla create'"
              : facts.kind == os::PathFacts::kError ? std::strerror(facts.error)
                                                    : "the log file does not open for reading";
      if (facts.error == EACCES) words = "permission denied (it does not open for reading)";
      break;
    }
    case RIMLA_READER_ERR_HEADER: words = "the header line does not parse"; break;
    case RIMLA_READER_ERR_NOMEM: words = "no memory"; break;
    default: words = "the reader failed"; break;
  }
  return path_ + ": " + words + " (error " + std::to_string(error) + ")";
}

}  // namespace rimla_tool::ship
