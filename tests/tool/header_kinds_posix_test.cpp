// The header codec opens nothing that could wait: a path that names no
// regular file is refused by its kind before any open.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace
