// posix_helpers.h -- processes, pipes, worker threads and lock-object
// bookkeeping for the tests of the Linux platform layer.
//
// Every wait here is bounded: a lock that never comes would otherwise hang
// the whole run, so a helper that gives up ends the process with a message
// (ctest reports the failure) instead of blocking forever.
#ifndef RIMLA_TESTS_PLATFORM_POSIX_HELPERS_H
#define RIMLA_TESTS_PLATFORM_POSIX_HELPERS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace rimla_test {

using namespace std::chrono_literals;

// Long enough for a loaded CI machine; only reached when something is wrong.
constexpr auto kPatience = 10s;
// How long "must not get the lock" is watched.  A fault shows up at once in
// practice; this only has to outlast scheduling noise.
constexpr auto kGrace = 150ms;

[[noreturn]] inline void GiveUp(const char* what) {
  std::fprintf(stderr, "FATAL: %s did not finish in time\n", what);
  std::fflush(stderr);
  std::_Exit(3);
}

// A lock name that no other test process uses, shaped like a real one (a
// path).
inline std::string UniqueName(const std::string& tag) {
  static int counter = 0;
  return "/tmp/rimla-lock-test/" + std::to_string(getpid()) + "/" + tag + "." +
         std::to_string(++counter);
}

// A thread that runs what it is given, one task after another, so a test can
// make the same thread wait and later release.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  std::future<void> Run(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> done = packaged.get_future();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      tasks_.push_back(std::move(packaged));
    }
    ready_.notify_one();
    return done;
  }

  // Runs `task` and waits for it, giving up the process when it hangs.
  void Do(std::function<void()> task, const char* what) {
    std::future<void> done = Run(std::move(task));
    if (done.wait_for(kPatience) != std::future_status::ready) GiveUp(what);
  }

 private:
  void Loop() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

inline bool FinishesWithin(std::future<void>& done, std::chrono::milliseconds limit) {
  return done.wait_for(limit) == std::future_status::ready;
}

inline void MustFinish(std::future<void>& done, const char* what) {
  if (!FinishesWithin(done, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)))
    GiveUp(what);
}

// One-way byte channel between a parent and a forked child.
class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool ok() const { return fds_[0] >= 0; }
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  bool Send(char c) { return write(fds_[1], &c, 1) == 1; }
  // The next byte, or 0 when none came within `limit` (or the writer closed).
  char Receive(std::chrono::milliseconds limit) {
    pollfd p{fds_[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return 0;
    char c = 0;
    return read(fds_[0], &c, 1) == 1 ? c : 0;
  }
  char Receive() {
    return Receive(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  }
  int read_fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// Forks a child that runs `body` and ends with its result as exit status.
inline pid_t Spawn(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// The child's exit status, or -1 when it did not end in time (it is killed
// then) or ended by a signal (-signal).
inline int Reap(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return -WTERMSIG(status);
      return -1;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// The /dev/shm objects this process has mapped (lock objects stay mapped
// while a handle is open).
inline std::set<std::string> MappedShmObjects() {
  std::set<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::size_t at = line.find("/dev/shm/");
    if (at != std::string::npos) found.insert(line.substr(at));
  }
  return found;
}

// Opens a lock and finds the object behind it, so a test can inspect it and
// remove it afterwards.  `object` is empty when the name was already open in
// this process (no new mapping) or opening failed.
inline rimla::platform::NamedLock* OpenAndLocate(const std::string& name,
                                                 std::string* object) {
  std::set<std::string> before = MappedShmObjects();
  rimla::platform::NamedLock* lock = rimla::platform::OpenNamedLock(name.c_str());
  object->clear();
  // The user's table of per-log locks (which the first lock maps) is no
  // lock's own object.
  for (const std::string& path : MappedShmObjects())
    if (before.count(path) == 0 && path.find(".logs") == std::string::npos) *object = path;
  return lock;
}

// The object behind `name`, found by a child process so that this process
// has not opened the name (an opened name stays in the process's table).
// An object that no process holds open is removed by the next process that
// ends, so the caller gets a descriptor of it in `hold`, with the shared
// flock() that every user of an object holds, taken before the child ends;
// closing it lets the object go.
inline std::string LocateObject(const std::string& name, int* hold = nullptr) {
  Pipe path, held;
  pid_t child = Spawn([&] {
    path.CloseRead();
    held.CloseWrite();
    std::string object;
    if (OpenAndLocate(name, &object) == nullptr) return 10;
    for (char c : object) path.Send(c);
    path.CloseWrite();
    held.Receive();
    return 0;
  });
  path.CloseWrite();
  held.CloseRead();
  std::string object;
  while (char c = path.Receive()) object += c;
  if (hold != nullptr) {
    *hold = object.empty() ? -1 : open(object.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (*hold >= 0) flock(*hold, LOCK_SH);
  }
  held.Send('x');
  return Reap(child) == 0 ? object : std::string();
}

}  // namespace rimla_test

#endif  // RIMLA_TESTS_PLATFORM_POSIX_HELPERS_H
