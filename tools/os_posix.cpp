// os_posix.cpp -- the tool's system calls on Linux.
#include "os.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

namespace rimla_tool::os {

void PrepareStandardStreams() {}

// sigaction rather than signal(): no SA_RESTART games, the handler stays.
// A reader of a closed pipe must not kill the tool half way through a
// write; the write then fails and the command reports it.
void CatchStop(void (*onStop)(int)) {
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool CreateEmptyFile(const std::string& path, bool replace) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | (replace ? O_TRUNC : O_EXCL), 0666);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// pwrite at 0 leaves the rest of the file, the records, where they are.
bool WriteAtStart(const std::string& path, const std::string& data, bool truncate) {
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  bool ok = pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
  if (ok && truncate) ok = ftruncate(fd, static_cast<off_t>(data.size())) == 0;
  const int saved = errno;
  ok = close(fd) == 0 && ok;
  if (!ok && saved != 0) errno = saved;
  return ok;
}

std::uint64_t FileSize(std::FILE* file) {
  struct stat st;
  return fstat(fileno(file), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool ReadLine(std::FILE* in, std::string* line) {
  char* text = nullptr;
  std::size_t capacity = 0;
  ssize_t got = getline(&text, &capacity, in);
  if (got >= 0) line->assign(text, static_cast<std::size_t>(got));
  std::free(text);
  return got >= 0;
}

// statx for the birth time as well: an inode number freed by rm is often
// the very one the next create gets (ext4 hands it out again at once), so
// the number alone cannot tell a log made anew from the same log emptied.
PathFacts FactsOfPath(const std::string& path, bool) {
  PathFacts facts;
  struct statx st;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    facts.kind = errno == ENOENT || errno == ENOTDIR ? PathFacts::kMissing : PathFacts::kError;
    facts.error = errno;
    return facts;
  }
  facts.kind = S_ISREG(st.stx_mode)   ? PathFacts::kRegular
               : S_ISDIR(st.stx_mode) ? PathFacts::kDirectory
                                      : PathFacts::kSpecial;
  facts.size = st.stx_size;
  facts.device = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  facts.inode = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) != 0)
    facts.birth = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
  return facts;
}

// The write end of a pipe whose reader closed polls as an error.
bool OutputGone() {
  pollfd p{1, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace rimla_tool::os
