// What needs POSIX to set up: an address above 4 GiB, and two processes
// dumping into one log.
#include <sys/wait.h>

#include "hexdump/log_fixture.h"

namespace hexdump_test {
namespace {

const unsigned char kFive[] = {0x41, 0x42, 0x00, 0x7F, 0xB1};
const char kFiveRow[] =
    "     00000000|41 42 00 7F B1         |                       |AB..\xB1           ";

#if UINTPTR_MAX > 0xFFFFFFFFu
// On a 64-bit host the heading shows the low 32 bits and keeps its width.
TEST_F(HexLogTest, WideAddressShowsItsLow32Bits) {
  std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* want = reinterpret_cast<void*>(std::uintptr_t{0x7ABCDEF12000});
  void* map = mmap(want, page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (map == MAP_FAILED || map != want) {
    if (map != MAP_FAILED) munmap(map, page);
    GTEST_SKIP() << "the address is not free here";
  }
  std::memcpy(map, kFive, sizeof kFive);
  EXPECT_EQ(RIMLA_WriteHexVB(id_, map, 5, "high"), 0);
  munmap(map, page);
  EXPECT_EQ(Slot(2), Pad("BASE DEF12000|+0 +1 +2 +3 +4 +5 +6 +7|+8 +9 +A +B +C +D +E +F|"
                         "0123456789ABCDEF"));
  EXPECT_EQ(Slot(3), Pad(kFiveRow));
}
#endif

// Two processes share the log through its lock: every dump's five lines
// stand together, and none is lost.
TEST_F(HexLogTest, TwoProcessesKeepEachDumpTogether) {
  constexpr int kDumps = 25;
  constexpr std::size_t kLines = 5;  // title, BASE, three rows of 33 bytes
  EditHeader("OverW=1", "OverW=0");  // the children's Init must not empty it
  static const std::vector<std::string> kRows[2] = {
      {"     00000000|78 78 78 78 78 78 78 78|78 78 78 78 78 78 78 78|xxxxxxxxxxxxxxxx",
       "     00000010|78 78 78 78 78 78 78 78|78 78 78 78 78 78 78 78|xxxxxxxxxxxxxxxx",
       "     00000020|78                     |                       |x               "},
      {"     00000000|79 79 79 79 79 79 79 79|79 79 79 79 79 79 79 79|yyyyyyyyyyyyyyyy",
       "     00000010|79 79 79 79 79 79 79 79|79 79 79 79 79 79 79 79|yyyyyyyyyyyyyyyy",
       "     00000020|79                     |                       |y               "}};

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(4);  // wait for the other one
      unsigned char block[33];
      std::memset(block, c == 0 ? 'x' : 'y', sizeof block);
      int id = RIMLA_GetID();
      if (id <= 0 || RIMLA_Init(id, path_.c_str(), 1) != 0) _exit(2);
      for (int n = 0; n < kDumps; ++n) {
        char title[32];
        std::snprintf(title, sizeof title, "proc %d dump %d", c, n);
        // Both entry points take the same road through the lock.
        int result = n % 2 == 0 ? RIMLA_WriteHex(id, block, sizeof block, "%s", title)
                                : RIMLA_WriteHexVB(id, block, sizeof block, title);
        if (result != 0) _exit(3);
      }
      RIMLA_FreeID(id);
      _exit(0);
    }
  }
  close(start[0]);
  close(start[1]);  // both children start now
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  const std::size_t total = 2 * kDumps * kLines;
  ASSERT_EQ(RecordSlots(), total);
  EXPECT_EQ(Cnt(), total);
  int next[2] = {0, 0};  // each process's dumps arrive in its own order
  static const std::regex title("[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} proc ([01]) dump ([0-9]+) *");
  for (std::size_t k = 1; k <= total; k += kLines) {
    std::smatch m;
    std::string head = Slot(k);
    ASSERT_TRUE(std::regex_match(head, m, title)) << "slot " << k << ": " << head;
    int c = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[c]) << "slot " << k;
    ++next[c];
    EXPECT_EQ(Slot(k + 1).substr(0, 5), "BASE ") << "slot " << k + 1;
    for (std::size_t r = 0; r < 3; ++r)
      EXPECT_EQ(Slot(k + 2 + r), Pad(kRows[c][r])) << "slot " << k + 2 + r;
  }
  EXPECT_EQ(next[0], kDumps);
  EXPECT_EQ(next[1], kDumps);
}

}  // namespace
}  // namespace hexdump_test
