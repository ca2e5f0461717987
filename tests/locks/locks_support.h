// locks_support.h -- children with a deadline, a /dev/shm of a child's own,
// and counting what a plain log (Time=0) holds.
#ifndef RIMLA_TESTS_LOCKS_LOCKS_SUPPORT_H
#define RIMLA_TESTS_LOCKS_LOCKS_SUPPORT_H

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/stress/process_support.h"

namespace rimla_locks {

using namespace std::chrono_literals;
using rimla_stress::Clock;

// Runs `body` in a forked child and returns its exit status, -signal when a
// signal ended it, or -1000 when it was still running at the deadline (it
// is killed then).  A hang in the child is a failure, never a hung run.
inline int RunInChild(const std::function<int()>& body, std::chrono::milliseconds limit = 20s) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int status = body();
    std::fflush(nullptr);
    _exit(status);
  }
  if (pid < 0) return -1001;
  rimla_stress::Child child;
  child.pid = pid;
  return rimla_stress::Finish(child, Clock::now() + limit);
}

// Puts the calling (child) process into a mount namespace of its own with
// `options` for a new tmpfs on /dev/shm; false when that cannot be done.
inline bool OwnShm(const char* options, bool readOnly = false) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("rimla-test-shm", "/dev/shm", "tmpfs", readOnly ? MS_RDONLY : 0, options) == 0;
}

inline std::vector<std::string> ShmEntries() {
  std::vector<std::string> names;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// The text of every record slot of a plain log (Time=0, one slot a record),
// blanks at the end taken off, counted by text.
inline std::map<std::string, int> SlotTexts(const std::string& file, int len) {
  std::map<std::string, int> texts;
  const std::size_t width = static_cast<std::size_t>(len) + 2;
  for (std::size_t at = width; at + width <= file.size(); at += width) {
    std::string slot = file.substr(at, static_cast<std::size_t>(len));
    slot.erase(slot.find_last_not_of(' ') + 1);
    ++texts[slot];
  }
  return texts;
}

// A header line with Time=0, OverW=0 and the given Max.
inline std::string PlainHeader(int len, long long max, int stdO = 0) {
  std::string text = "Time=0,StdO=" + std::to_string(stdO) +
                     ",OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=" + std::to_string(len) +
                     ",Max=" + std::to_string(max) + ",Cnt=0,Init=0";
  text.append(static_cast<std::size_t>(len) - text.size(), ' ');
  return text + "\r\n";
}

}  // namespace rimla_locks

#endif  // RIMLA_TESTS_LOCKS_LOCKS_SUPPORT_H
