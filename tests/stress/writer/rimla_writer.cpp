// rimla_writer -- the writer and lock-holder processes of the stress,
// killed-writer and lock-scope tests.  Linked with the static library, so a
// copy of it runs anywhere (also as another user) without the build tree.
//
//   rimla_writer write  PATH PROCESS THREADS RECORDS LOCK
//       THREADS threads write RECORDS records each (record_mix.h) into the
//       log PATH; threads 0 and 1 share one log ID, the others have their
//       own.  Exit status 0 when every call returned 0.
//   rimla_writer stream PATH PROCESS LOCK
//       writes records 0, 1, 2, ... until it is killed; prints "w" once the
//       first record is in.
//   rimla_writer hold-log NAME     holds the named lock NAME (a log path)
//   rimla_writer hold-csv          holds a shared lock of the CSV registry's name
//       print "held" once the lock is theirs, then wait to be killed.
//
// What another local user can do to a writer (run as that user):
//   rimla_writer read-lock PATH    holds an open-file-description read lock
//       on the byte the per-log lock uses; prints "held", waits to be killed
//   rimla_writer plant DIR NAME [COUNT]
//       creates the empty file DIR/NAME, or COUNT files DIR/NAME00000...
//   rimla_writer fill DIR          writes DIR/fill until the disk is full
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "rimla.h"
#include "tests/stress/record_mix.h"

namespace {

using rimla_stress::Kind;
using rimla_stress::RecordId;

std::atomic<int> g_failures{0};

int WriteOne(int logId, const RecordId& id) {
  const int p = id.process % 100, t = id.thread % 100, r = id.number % 100000;
  switch (rimla_stress::KindOf(id)) {
    case Kind::kShortVB:
      return RIMLA_WriteVB(logId, rimla_stress::Message(id).c_str());
    case Kind::kLongFormat:
      return RIMLA_Write(logId, "%s", rimla_stress::Message(id).c_str());
    case Kind::kShortFormat:
      return RIMLA_Write(logId, "W%02d.%02d.%05d:%s", p, t, r,
                         rimla_stress::Message(id).c_str() + 13);
    case Kind::kHexDump: {
      std::vector<unsigned char> block = rimla_stress::HexBlock(id);
      if ((id.number / 4) % 2 == 0)
        return RIMLA_WriteHex(logId, block.data(), static_cast<unsigned>(block.size()),
                              "H%02d.%02d.%05d", p, t, r);
      return RIMLA_WriteHexVB(logId, block.data(), static_cast<unsigned>(block.size()),
                              rimla_stress::HexTitle(id).c_str());
    }
  }
  return -1;
}

int Bind(const char* path, int lock) {
  int id = RIMLA_GetID();
  if (id <= 0 || RIMLA_Init(id, path, lock) != 0) {
    std::fprintf(stderr, "rimla_writer: cannot bind %s (id %d, error %d)\n", path, id,
                 RIMLA_GetErrorNo(id));
    return -1;
  }
  return id;
}

void WriteRecords(int logId, int process, int thread, int records) {
  for (int r = 0; r < records; ++r) {
    RecordId id{process, thread, r};
    int result = WriteOne(logId, id);
    if (result != 0) {
      std::fprintf(stderr, "rimla_writer: record %d.%d.%d gave %d (error %d)\n", process,
                   thread, r, result, RIMLA_GetErrorNo(logId));
      ++g_failures;
      return;
    }
  }
}

[[noreturn]] void HoldForever(const char* name) {
  rimla::platform::NamedLock* lock = std::string(name) == "Mutex of PORDU"
                                         ? rimla::platform::OpenNamedLock(name)
                                         : rimla::platform::OpenLogLock(name, name);
  if (lock == nullptr) {
    std::fprintf(stderr, "rimla_writer: cannot open lock %s\n", name);
    std::exit(2);
  }
  rimla::platform::WaitNamedLock(lock);
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) pause();
}

[[noreturn]] void HoldReadLock(const char* path) {
  const int fd = open(path, O_RDONLY);
  struct flock region{};
  region.l_type = F_RDLCK;
  region.l_whence = SEEK_SET;
  region.l_start = off_t{1} << 62;
  region.l_len = 1;
  if (fd < 0 || fcntl(fd, F_OFD_SETLK, &region) != 0) {
    std::perror("rimla_writer: read-lock");
    std::exit(2);
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) pause();
}

int Plant(const std::string& dir, const std::string& name, int count) {
  for (int i = 0; i < count; ++i) {
    char number[16] = "";
    if (count > 1) std::snprintf(number, sizeof number, "%05d", i);
    const std::string path = dir + "/" + name + number;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    close(fd);
  }
  return 0;
}

int Fill(const std::string& dir) {
  const int fd = open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  static char block[65536];
  while (write(fd, block, sizeof block) > 0) {
  }
  close(fd);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: rimla_writer write PATH PROCESS THREADS RECORDS LOCK\n"
               "       rimla_writer stream PATH PROCESS LOCK\n"
               "       rimla_writer hold-log NAME | hold-csv\n"
               "       rimla_writer read-lock PATH | plant DIR NAME [COUNT] | fill DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "write" && argc == 7) {
    const char* path = argv[2];
    const int process = std::atoi(argv[3]), threads = std::atoi(argv[4]),
              records = std::atoi(argv[5]), lock = std::atoi(argv[6]);
    int shared = Bind(path, lock);
    if (shared < 0) return 1;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([=] {
        int id = t < 2 ? shared : Bind(path, lock);
        if (id < 0) {
          ++g_failures;
          return;
        }
        WriteRecords(id, process, t, records);
        if (id != shared) RIMLA_FreeID(id);
      });
    }
    for (std::thread& worker : workers) worker.join();
    RIMLA_FreeID(shared);
    return g_failures.load() == 0 ? 0 : 1;
  }
  if (mode == "stream" && argc == 5) {
    int id = Bind(argv[2], std::atoi(argv[4]));
    if (id < 0) return 1;
    const int process = std::atoi(argv[3]);
    for (int r = 0;; ++r) {
      if (WriteOne(id, RecordId{process, 0, r}) != 0) return 1;
      if (r == 0) {
        std::printf("w\n");
        std::fflush(stdout);
      }
    }
  }
  if (mode == "hold-log" && argc == 3) HoldForever(argv[2]);
  if (mode == "hold-csv" && argc == 2) HoldForever("Mutex of PORDU");
  if (mode == "read-lock" && argc == 3) HoldReadLock(argv[2]);
  if (mode == "plant" && (argc == 4 || argc == 5))
    return Plant(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 1);
  if (mode == "fill" && argc == 3) return Fill(argv[2]);
  return Usage();
}
