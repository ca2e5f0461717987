// source.cpp -- the checks before a log is read, and its looks.
#include "source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../os.h"

namespace rimla_tool::ship {

namespace {

FileSeen See(const std::string& path, bool identity) {
  FileSeen seen;
  const os::PathFacts facts = os::FactsOfPath(path, identity);
  if (facts.kind != os::PathFacts::kRegular) return seen;
  seen.known = true;
  seen.device = facts.device;
  seen.inode = facts.inode;
  seen.size = facts.size;
  seen.birth = facts.birth;
  return seen;
}

}  // namespace

Loss LossOf(const RimlaLoss& found, const RimlaPosition& before, const FileSeen& then,
            const FileSeen& now, std::uint64_t ringBytes) {
  Loss loss;
  if (found.cause == RIMLA_LOSS_NONE) return loss;
  if (then.known && now.known && then.inode != 0 &&
      (then.device != now.device || then.inode != now.inode ||
       (then.birth != 0 && now.birth != 0 && then.birth != now.birth))) {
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
  // The same checks and words as every command that reads a header: a
  // missing file, a directory, a FIFO or device, a first line that does not
  // parse.  Nothing that is no regular file is opened.
  RimlaHeaderFile file;
  const int loaded = RimlaHeader_Load(path.c_str(), 0, &file);
  if (loaded < 0) {
    *why = WhyNotLoaded(path, loaded, file);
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

int Source::Look(bool final, Loss* loss, bool some) {
  RimlaPosition before;
  RimlaReader_Position(reader_, &before);
  const int count =
      RimlaReader_Look(reader_, (final ? RIMLA_LOOK_FINAL : 0) | (some ? RIMLA_LOOK_SOME : 0));
  if (count < 0) return count;
  RimlaLoss found;
  RimlaReader_Loss(reader_, &found);
  // The file's identity is wanted at the first look and where a loss is to
  // be told; in between the one seen last stands (a look of a ring that
  // goes round fast comes every millisecond, and on Windows the identity
  // costs an open).
  const bool identity = !seen_.known || found.cause != RIMLA_LOSS_NONE;
  FileSeen now = See(path_, identity);
  if (now.known && !identity) {
    now.device = seen_.device;
    now.inode = seen_.inode;
  }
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

std::string WhyNotLoaded(const std::string& path, int result, const RimlaHeaderFile& file) {
  if (result == -RIMLA_READER_ERR_OPEN) {
    std::string why = file.reason;
    if (file.systemError == ENOENT) why += "; make it with 'rimla create'";
    return path + ": " + why + " (error 4211)";
  }
  if (result == -RIMLA_READER_ERR_HEADER) {
    std::string why = file.warnings;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return path + ": " + (why.empty() ? "error 4207: the header line does not parse" : why);
  }
  return path + ": " + RimlaReader_ReaderErrorText(result) + " (error " + std::to_string(-result) + ")";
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
