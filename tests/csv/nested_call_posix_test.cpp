// A signal handler that calls the library while the thread it interrupted
// is inside a codec call is refused (4120, 4213 for the log family), and
// the interrupted call goes on to its right result; outside a call, the
// handler's calls work.
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "csv_test_support.h"

namespace csvtest {
namespace {

int g_handlerCsvId = 0;
int g_handlerLogId = 0;
std::atomic<int> g_counted{0};
std::atomic<int> g_refused{0};
std::atomic<int> g_other{0};
std::atomic<int> g_spin{0};

void CallFromHandler(int) {
  const int saved = errno;
  const int count = PORDU_GetFieldCount(g_handlerCsvId, "a,b,c");
  const int csvError = PORDU_GetErrorNo(0);
  const int logError = RIMLA_GetErrorNo(g_handlerLogId);
  if (count == 3 && logError == 0)
    ++g_counted;
  else if (count == -1 && csvError == PORDU_ERR_NESTED && logError == RIMLA_ERR_NESTED)
    ++g_refused;
  else
    ++g_other;
  errno = saved;
}

using NestedCall = CsvTest;

TEST_F(NestedCall, HandlerInsideACodecCallIsRefusedAndTheCallGoesOn) {
  const int id = NewContext();
  g_handlerCsvId = NewContext();
  g_handlerLogId = RIMLA_GetID();
  ASSERT_GT(g_handlerLogId, 0);
  // A long line keeps the reader inside its call most of the time.
  std::string line;
  for (int i = 0; i < 20000; ++i) line += "field" + std::to_string(i) + ",";
  line += "last";

  std::vector<char> out(64);
  // The first read of the thread allocates; the rest of the loop does not,
  // so a handler that comes between calls never interrupts the allocator.
  ASSERT_EQ(PORDU_GetFieldAsString(id, line.c_str(), 0, out.data(), static_cast<unsigned>(out.size())), 0);
  const char* wanted[2] = {"field19999", "last"};

  struct sigaction action{};
  action.sa_handler = CallFromHandler;
  action.sa_flags = SA_RESTART;
  struct sigaction before{};
  ASSERT_EQ(sigaction(SIGALRM, &action, &before), 0);
  itimerval every{{0, 200}, {0, 200}};
  setitimer(ITIMER_REAL, &every, nullptr);
  int reads = 0, wrongReads = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((g_refused.load() < 5 || g_counted.load() < 1 || reads < 20) &&
         std::chrono::steady_clock::now() < deadline) {
    const int index = 19999 + reads % 2;
    if (PORDU_GetFieldAsString(id, line.c_str(), index, out.data(), static_cast<unsigned>(out.size())) !=
            0 ||
        std::strcmp(out.data(), wanted[reads % 2]) != 0)
      ++wrongReads;
    ++reads;
    // About as long outside a call as inside one.
    for (int spin = 0; spin < 50000; ++spin) g_spin.fetch_add(1, std::memory_order_relaxed);
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  std::printf("%d reads; the handler was refused %d times, counted %d times\n", reads,
              g_refused.load(), g_counted.load());
  EXPECT_EQ(wrongReads, 0);
  EXPECT_GE(g_refused.load(), 5) << "no handler came inside a call";
  EXPECT_GE(g_counted.load(), 1) << "no handler came between calls";
  EXPECT_EQ(g_other.load(), 0) << "a handler's call failed for another reason than nesting";
  EXPECT_EQ(RIMLA_FreeID(g_handlerLogId), 0);
}

}  // namespace
}  // namespace csvtest
