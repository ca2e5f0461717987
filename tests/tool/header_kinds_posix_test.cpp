// The header codec opens nothing that could wait: a path that names no
// regular file is refused by its kind before any open.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "rimla.h"
#include "rimla_reader.h"

namespace {

// Anything but a regular file is refused at once, by its kind, and nothing
// is opened that could wait (a FIFO without a writer).
TEST(HeaderCodec, OnlyRegularFilesAreLogs) {
  char folder[] = "/tmp/rimla-kinds-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/f.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* words;
    int system;
  } cases[] = {
      {fifo, "is a FIFO", 0},
      {folder, "is a directory", EISDIR},
      {"/dev/null", "is a device", 0},
      {std::string(folder) + "/missing", "no such log file", ENOENT},
  };
  for (const auto& c : cases) {
    for (int update : {0, 1}) {
      RimlaHeaderFile file;
      EXPECT_EQ(RimlaHeader_Load(c.path.c_str(), update, &file), -RIMLA_READER_ERR_OPEN);
      EXPECT_NE(std::strstr(file.reason, c.words), nullptr) << c.path << ": " << file.reason;
      EXPECT_EQ(file.systemError, c.system) << c.path;
      int system = -1;
      char reason[256];
      EXPECT_EQ(RimlaHeader_CheckPath(c.path.c_str(), update, &system, reason, sizeof reason),
                -RIMLA_READER_ERR_OPEN);
      EXPECT_STREQ(reason, file.reason);
    }
  }
  unlink(fifo.c_str());
  rmdir(folder);
}

// The library refuses such a path the same way, and opens nothing for it
// either, not even for its per-log lock (a terminal multiplexer's device
// allocates a terminal at every open).
TEST(HeaderCodec, TheLibraryOpensNoFifoItRefuses) {
  char folder[] = "/tmp/rimla-kinds-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/f.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  const int id = RIMLA_GetID();
  ASSERT_GT(id, 0);
  for (int lock : {0, 1}) {
    EXPECT_EQ(RIMLA_Init(id, fifo.c_str(), lock), -1);
    EXPECT_EQ(RIMLA_GetErrorNo(id), RIMLA_ERR_OPEN);
  }
  RIMLA_FreeID(id);
  char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "the FIFO was opened";
  close(watch);
  unlink(fifo.c_str());
  rmdir(folder);
}

}  // namespace
