// process_support.h -- writer processes for the stress, killed-writer and
// lock-scope tests: start the rimla_writer program (optionally as another
// user), read what it reports, wait for it with a deadline, kill it.
#ifndef RIMLA_TESTS_STRESS_PROCESS_SUPPORT_H
#define RIMLA_TESTS_STRESS_PROCESS_SUPPORT_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rimla_stress {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

// Starts `program` with `args`.  With `user` >= 0 the child takes that user
// and group id (and no supplementary groups) before it runs the program.
inline Child StartProgram(const std::string& program, const std::vector<std::string>& args,
                          int user = -1) {
  int fds[2];
  Child child;
  if (pipe(fds) != 0) return child;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (user >= 0 && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                      setresuid(user, user, user) != 0))
      _exit(120);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(121);
  }
  close(fds[1]);
  child.pid = pid;
  child.out = fds[0];
  return child;
}

// One line of the child's output, or false when none came in time.
inline bool ReadLine(const Child& child, std::string* line,
                     std::chrono::milliseconds patience = 10s) {
  line->clear();
  auto deadline = Clock::now() + patience;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{child.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    if (read(child.out, &c, 1) != 1) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

// The exit status of the child, -signal when a signal ended it, or -1000
// when it did not end before `deadline` (it is killed then).
inline int Finish(Child& child, Clock::time_point deadline) {
  if (child.pid <= 0) return -1001;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) break;
    if (r < 0) return -1001;
    if (Clock::now() > deadline) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      status = -1;
      break;
    }
    usleep(1000);
  }
  if (child.out >= 0) close(child.out);
  child.out = -1;
  child.pid = -1;
  if (status == -1) return -1000;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1001;
}

inline void KillNow(Child& child) {
  if (child.pid > 0) kill(child.pid, SIGKILL);
  Finish(child, Clock::now() + 10s);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A header line as the library writes it, with OverW 0 so that binding
// more IDs to the log does not empty it.
inline std::string HeaderLine(int len, long long max, long long cnt = 0) {
  std::string text = "Time=1,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=" + std::to_string(len) +
                     ",Max=" + std::to_string(max) + ",Cnt=" + std::to_string(cnt) + ",Init=0";
  text.append(static_cast<std::size_t>(len) - text.size(), ' ');
  return text + "\r\n";
}

// The header's Cnt as it stands on disk now (-1 when it does not parse).
inline long long CurrentCnt(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  std::size_t at = line.find(",Cnt=");
  if (at == std::string::npos) return -1;
  return std::atoll(line.c_str() + at + 5);
}

inline int EnvOr(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const char* tag) {
    std::string base = std::filesystem::temp_directory_path().string() + "/rimla-" + tag + "-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rimla_stress

#endif  // RIMLA_TESTS_STRESS_PROCESS_SUPPORT_H
