// Readers never hold up writers, and writers never make a reader hand out
// a record that was not written whole.  A writer binds the log with the
// per-log lock in one process; readers look in another, stopped with
// SIGSTOP at whatever point they had reached.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "reader/reader_fixture.h"
#include "rimla.h"

namespace reader_test {
namespace {

// A child process that looks at the log for ever with fresh readers (each
// first look reads the whole ring), one byte down `progress` per look.
pid_t StartLooker(const std::string& path, int progress) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (;;) {
    int error = 0;
    RimlaReader* reader = RimlaReader_Open(path.c_str(), &error);
    if (reader != nullptr) RimlaReader_Look(reader, RIMLA_LOOK_FINAL);
    RimlaReader_Close(reader);
    const char byte = 1;
    if (write(progress, &byte, 1) < 0 && errno == EPIPE) _exit(0);
  }
}

bool AwaitByte(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, milliseconds) != 1) return false;
  char buffer[4096];
  return read(fd, buffer, sizeof buffer) > 0;
}

TEST(NoWait, AStoppedReaderNeverHoldsUpALockedWriter) {
  TempDir dir;
  const std::string path = dir.File("ring.log");
  Ring ring;
  ring.max = 20000;
  for (int i = 0; i < 20000; ++i) ring.Write(Numbered(static_cast<unsigned>(i), 40));
  Put(path, ring.Bytes());
  const int id = RIMLA_GetID();
  ASSERT_GT(id, 0);
  ASSERT_EQ(RIMLA_Init(id, path.c_str(), 1), 0);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  const pid_t looker = StartLooker(path, pipeFds[1]);
  ASSERT_GT(looker, 0);
  close(pipeFds[1]);

  // Each round stops the reader wherever it is and writes a batch of
  // records under the lock; a batch that does not end within the bound
  // waits on the stopped reader.
  constexpr int kRounds = 40;
  int stalled = 0;
  for (int round = 0; round < kRounds && stalled == 0; ++round) {
    ASSERT_TRUE(AwaitByte(pipeFds[0], 30000)) << "the reader makes no progress";
    // Somewhere inside a look: a look of this ring takes a few milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 7)));
    ASSERT_EQ(kill(looker, SIGSTOP), 0);
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    std::thread writer([&] {
      for (int i = 0; i < 20; ++i) RIMLA_Write(id, "%s", Numbered(static_cast<unsigned>(round * 20 + i), 30).c_str());
      std::lock_guard<std::mutex> hold(m);
      finished = true;
      done.notify_all();
    });
    {
      std::unique_lock<std::mutex> hold(m);
      if (!done.wait_for(hold, std::chrono::seconds(20), [&] { return finished; })) ++stalled;
    }
    if (stalled != 0) kill(looker, SIGKILL);  // the lock goes to the writer when its holder dies
    writer.join();
    kill(looker, SIGCONT);
  }
  kill(looker, SIGKILL);
  int status = 0;
  waitpid(looker, &status, 0);
  close(pipeFds[0]);
  RIMLA_FreeID(id);
  EXPECT_EQ(stalled, 0) << "a writer waited on a stopped reader";
}

// The writer's record lengths: one to four slots, chosen by the number.
std::size_t LengthOf(unsigned number) { return (number * 37u) % 200u + 1u; }

TEST(NoWait, ConcurrentLooksHandOutOnlyWholeRecordsInOrder) {
  TempDir dir;
  const std::string path = dir.File("ring.log");
  Ring ring;
  ring.max = 64;  // small, so that the writer goes round under the reader
  Put(path, ring.Bytes());
  ReaderHandle handle(path);
  ASSERT_EQ(RimlaReader_Look(handle.reader, 0), 0);

  const unsigned records = std::getenv("RIMLA_STRESS_RECORDS") != nullptr
                               ? static_cast<unsigned>(std::atoi(std::getenv("RIMLA_STRESS_RECORDS")))
                               : 20000u;
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int id = RIMLA_GetID();
    if (id <= 0 || RIMLA_Init(id, path.c_str(), 1) != 0) _exit(2);
    for (unsigned i = 1; i <= records; ++i)
      if (RIMLA_Write(id, "%s", Numbered(i, LengthOf(i)).c_str()) != 0) _exit(3);
    _exit(0);
  }
  long last = 0;
  unsigned torn = 0, outOfOrder = 0, unreported = 0, got = 0, losses = 0;
  std::string firstBad;
  auto take = [&](int flags) {
    const Look look = LookAt(handle.reader, flags);
    if (look.result < 0) return;  // a header caught half written: the next look tries again
    if (look.loss.cause != RIMLA_LOSS_NONE) ++losses;
    bool gapAllowed = look.loss.cause != RIMLA_LOSS_NONE;
    for (const std::string& text : look.texts) {
      const long number = WholeNumber(text);
      ++got;
      if (number < 0) {
        ++torn;
        firstBad += "[" + text + "]\n";
        continue;
      }
      if (number <= last) {
        ++outOfOrder;
        firstBad += std::to_string(number) + " after " + std::to_string(last) + " (loss " +
                    std::to_string(look.loss.cause) + ")\n";
      }
      else if (number != last + 1 && !gapAllowed) {
        ++unreported;
        firstBad += "gap from " + std::to_string(last) + " to " + std::to_string(number) + "\n";
      }
      gapAllowed = false;
      last = number;
    }
  };
  int status = 0;
  for (;;) {
    take(0);
    if (waitpid(writer, &status, WNOHANG) == writer) break;
  }
  take(RIMLA_LOOK_FINAL);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(torn, 0u) << firstBad;
  EXPECT_EQ(outOfOrder, 0u) << firstBad;
  EXPECT_EQ(unreported, 0u) << firstBad;
  EXPECT_EQ(last, static_cast<long>(records));
  EXPECT_GT(got, 0u);
  std::printf("%u records written, %u handed out, %u looks reported a loss\n", records, got, losses);
}

// A FIFO, a device or a directory in place of the log: an error at once,
// never a reader blocked in open.
TEST(NoWait, ALogThatIsNoFileIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.File("fifo.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/null"), dir.File("")}) {
    ReaderHandle handle(path);
    EXPECT_EQ(RimlaReader_Look(handle.reader, 0), -RIMLA_READER_ERR_OPEN) << path;
  }
}

}  // namespace
}  // namespace reader_test
