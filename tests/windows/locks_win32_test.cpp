// The Windows locks where a named mutex alone falls short, and the files
// and standard outputs that are not what a log expects: names too long for
// CreateMutexA, per-log names taken by another kind of object, paths that
// are pipes or devices, an echo into a standard output that fails.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "rimla.h"

namespace plat = rimla::platform;

namespace {

std::string Slashed(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// The name other copies of the library give a lock whose own name the
// kernel refuses: they must all agree on it to share the lock.
std::string HashedLockName(const std::string& name) {
  unsigned char digest[32];
  plat::Sha256 sha;
  sha.Add(name.data(), name.size());
  sha.Finish(digest);
  std::string out = "rimla.sha256.";
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Opens the mutex `name` as other programs do, with CreateMutexA: Wine's
// OpenMutexA refuses a name of 260 characters that its CreateMutexA takes.
// Null when there was no mutex of that name.
HANDLE OpenExisting(const std::string& name) {
  HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
  if (handle != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return nullptr;
  }
  return handle;
}

bool MutexExists(const std::string& name) {
  HANDLE handle = OpenExisting(name);
  if (handle != nullptr) CloseHandle(handle);
  return handle != nullptr;
}

// Whether another thread, opening the mutex `name` itself, could take it
// right now; false too when there is no mutex of that name.
bool FreeForOthers(const std::string& name) {
  bool taken = false;
  std::thread other([&] {
    HANDLE handle = OpenExisting(name);
    if (handle == nullptr) return;
    DWORD rc = WaitForSingleObject(handle, 0);
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) {
      taken = true;
      ReleaseMutex(handle);
    }
    CloseHandle(handle);
  });
  other.join();
  return taken;
}

// Whether another opener of `path` could take the per-log lock's byte range.
bool FileRangeFree(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000u;
  const bool free = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                               0, &at) != FALSE;
  if (free) UnlockFileEx(file, 0, 1, 0, &at);
  CloseHandle(file);
  return free;
}

// Paths in the process's code page, as wide text for the calls that take
// paths past MAX_PATH.
std::wstring Wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], n);
  return wide;
}

std::string ReadRaw(const std::string& path) {
  std::string bytes;
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  CloseHandle(file);
  return bytes;
}

bool WriteRaw(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
                  n == bytes.size();
  CloseHandle(file);
  return ok;
}

std::string Header(int len, int max, int stdo = 0) {
  return "Time=0,StdO=" + std::to_string(stdo) + ",OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,Len=" +
         std::to_string(len) + ",Max=" + std::to_string(max) + ",Cnt=0,Init=0\r\n";
}

// How often each record "<tag> <n>" (tags 'A' + t, n below `each`) stands
// in a slot of the log at `path`; a slot that holds anything else counts in
// `stray`.
struct Tally {
  std::vector<std::vector<int>> seen;
  int stray = 0;
  int slots = 0;
  bool header = false;
};

Tally Count(const std::string& path, int len, int tags, int each, int total) {
  Tally tally;
  tally.seen.assign(tags, std::vector<int>(each, 0));
  const std::string log = ReadRaw(path);
  tally.header = log.find(",Cnt=" + std::to_string(total) + ",") < log.find("\r\n");
  // The header line is a slot wide too.
  const std::size_t width = static_cast<std::size_t>(len) + 2;
  for (std::size_t at = width; at + width <= log.size(); at += width) {
    ++tally.slots;
    char tag = 0;
    int n = -1;
    if (log.compare(at + len, 2, "\r\n") == 0 &&
        std::sscanf(log.c_str() + at, "%c %d", &tag, &n) == 2 && tag >= 'A' &&
        tag < 'A' + tags && n >= 0 && n < each)
      ++tally.seen[tag - 'A'][n];
    else
      ++tally.stray;
  }
  return tally;
}

void ExpectEveryRecordOnce(const Tally& tally, int tags, int each) {
  EXPECT_TRUE(tally.header) << "the header does not count " << tags * each << " records";
  EXPECT_EQ(tally.slots, tags * each);
  EXPECT_EQ(tally.stray, 0);
  int wrong = 0;
  for (int t = 0; t < tags; ++t)
    for (int n = 0; n < each; ++n)
      if (tally.seen[t][n] != 1 && ++wrong <= 5)
        ADD_FAILURE() << "record " << static_cast<char>('A' + t) << " " << n << " appears "
                      << tally.seen[t][n] << " times";
  EXPECT_EQ(wrong, 0);
}

// A directory of its own under the system's temporary directory; what the
// test makes in it goes at the end, deepest first.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof temp, temp);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, sizeof temp);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::string(temp) + "rimla-" + info->name() + "-" +
           std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
    made_.push_back(dir_);
  }
  void TearDown() override {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) DeleteFileW(Wide(*it).c_str());
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      RemoveDirectoryW(Wide(*it).c_str());
  }
  std::string File(const std::string& name) {
    files_.push_back(dir_ + "\\" + name);
    return files_.back();
  }
  std::string dir_;
  std::vector<std::string> made_;
  std::vector<std::string> files_;
};

// ---- names too long for CreateMutexA --------------------------------------------
//
// CreateMutexA takes at most MAX_PATH characters (it converts the name
// into a buffer of MAX_PATH + 1 UTF-16 characters): 260 is taken, 261
// refused with ERROR_FILENAME_EXCED_RANGE.  Characters, not bytes: in code
// page 932 a double-byte character counts one.

TEST(LongLockName, KeepsItsNameUpToTheKernelsLimitAndIsHashedPast) {
  const bool cp932 = GetACP() == 932;
  const std::string tag = "rimla-long/" + std::to_string(GetCurrentProcessId()) + "/";
  struct Case {
    const char* what;
    std::string name;
    bool keepsName;
  };
  // 150 double-byte characters, 300 bytes: one name in 932, too long in 1252.
  std::string wide = tag;
  while (wide.size() < 300) wide += "\x82\xa0";
  const Case cases[] = {
      {"259 characters", tag + std::string(259 - tag.size(), 'n'), true},
      {"260 characters", tag + std::string(260 - tag.size(), 'n'), true},
      {"261 characters", tag + std::string(261 - tag.size(), 'n'), false},
      {"262 characters", tag + std::string(262 - tag.size(), 'n'), false},
      {"4000 characters", tag + std::string(4000 - tag.size(), 'n'), false},
      {"300 bytes of double-byte characters", wide, cp932},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What the kernel does with the name decides; the table says what
    // Wine and Windows do.
    HANDLE direct = CreateMutexA(nullptr, FALSE, c.name.c_str());
    EXPECT_EQ(direct != nullptr, c.keepsName);
    if (direct != nullptr) CloseHandle(direct);

    plat::NamedLock* lock = plat::OpenNamedLock(c.name.c_str());
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(plat::KindOfLock(lock), plat::LockKind::kShared);
    const std::string seen = c.keepsName ? c.name : HashedLockName(c.name);
    EXPECT_TRUE(MutexExists(seen));
    if (c.keepsName) EXPECT_FALSE(MutexExists(HashedLockName(c.name)));
    plat::WaitNamedLock(lock);
    EXPECT_FALSE(FreeForOthers(seen)) << "the lock is not the mutex of that name";
    plat::ReleaseNamedLock(lock);
    EXPECT_TRUE(FreeForOthers(seen));
    plat::CloseNamedLock(lock);
  }
}

// A log path of more than 260 characters, through \\?\: its lock is the
// hashed name's mutex, and it keeps four threads' records apart.
using LongLogPath = TempDirTest;

TEST_F(LongLogPath, LockedRecordsOfFourThreadsAllLand) {
  std::string dir = dir_;
  while (dir.size() < 300) {
    dir += "\\" + std::string(60, 'd');
    ASSERT_TRUE(CreateDirectoryW(Wide("\\\\?\\" + dir).c_str(), nullptr)) << dir;
    made_.push_back("\\\\?\\" + dir);
  }
  const std::string path = "\\\\?\\" + dir + "\\long.log.txt";
  files_.push_back(path);
  ASSERT_GT(path.size(), 300u);
  constexpr int kLen = 79, kThreads = 4, kEach = 500;
  ASSERT_TRUE(WriteRaw(path, Header(kLen, kThreads * kEach))) << path;

  int id = RIMLA_GetID();
  ASSERT_GT(id, 0);
  ASSERT_EQ(RIMLA_Init(id, path.c_str(), 1), 0) << RIMLA_GetErrorNo(id);
  EXPECT_TRUE(MutexExists(HashedLockName(Slashed(path))))
      << "the per-log lock is not the shared mutex of the hashed name";

  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n)
        if (RIMLA_Write(id, "%c %d", 'A' + t, n) != 0) ++failed;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0) << "error " << RIMLA_GetErrorNo(id);
  RIMLA_FreeID(id);
  ExpectEveryRecordOnce(Count(path, kLen, kThreads, kEach, kThreads * kEach), kThreads, kEach);
}

// ---- per-log names taken by another kind of object ----------------------------------

// The log's lock name is held by an event: CreateMutexA fails with
// ERROR_INVALID_HANDLE for every process of the session.
class SquattedLogName : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    path_ = File("squatted.log.txt");
    ASSERT_TRUE(WriteRaw(path_, Header(79, 1000)));
    squatter_ = CreateEventA(nullptr, TRUE, FALSE, Slashed(path_).c_str());
    ASSERT_NE(squatter_, nullptr);
    ASSERT_EQ(CreateMutexA(nullptr, FALSE, Slashed(path_).c_str()), nullptr);
  }
  void TearDown() override {
    if (squatter_ != nullptr) CloseHandle(squatter_);
    TempDirTest::TearDown();
  }
  std::string path_;
  HANDLE squatter_ = nullptr;
};

TEST_F(SquattedLogName, TheFilesRangeExcludesAndDataStaysReachable) {
  plat::NamedLock* lock = plat::OpenLogLock(Slashed(path_).c_str(), path_.c_str());
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(plat::KindOfLock(lock), plat::LockKind::kFile);
  EXPECT_TRUE(FileRangeFree(path_));

  plat::WaitNamedLock(lock);
  plat::WaitNamedLock(lock);  // re-entrant: would hang otherwise
  EXPECT_FALSE(FileRangeFree(path_)) << "another process could take the lock";
  // The range is past the data: another opener still reads and writes it.
  plat::TextFile* file = plat::OpenTextFileForUpdate(path_.c_str());
  ASSERT_NE(file, nullptr);
  char line[256];
  EXPECT_GT(plat::ReadFirstLine(file, line, sizeof line), 0u);
  EXPECT_TRUE(plat::WriteTextAt(file, 0, "T", 1));
  EXPECT_TRUE(plat::FlushTextFile(file));
  plat::CloseTextFile(file);

  std::atomic<bool> got{false};
  std::thread other([&] {
    plat::WaitNamedLock(lock);
    got = true;
    plat::ReleaseNamedLock(lock);
  });
  plat::ReleaseNamedLock(lock);
  Sleep(100);
  EXPECT_FALSE(got) << "one release of two let another thread in";
  EXPECT_FALSE(FileRangeFree(path_));
  plat::ReleaseNamedLock(lock);
  other.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(FileRangeFree(path_));
  plat::ReleaseNamedLock(lock);  // not held: nothing happens
  plat::CloseNamedLock(lock);
}

TEST_F(SquattedLogName, AThreadThatEndsHoldingHandsItOn) {
  plat::NamedLock* lock = plat::OpenLogLock(Slashed(path_).c_str(), path_.c_str());
  ASSERT_NE(lock, nullptr);
  std::thread holder([&] {
    plat::WaitNamedLock(lock);
    plat::WaitNamedLock(lock);
  });
  holder.join();
  EXPECT_FALSE(FileRangeFree(path_));
  plat::WaitNamedLock(lock);  // abandoned: ours at once, the range still held
  EXPECT_FALSE(FileRangeFree(path_));
  plat::ReleaseNamedLock(lock);  // one release: the dead owner's waits are void
  EXPECT_TRUE(FileRangeFree(path_));
  plat::CloseNamedLock(lock);
}

// Two processes of the host program, each writing its records under the
// lock that RIMLA_Init makes of the squatted name.
TEST_F(SquattedLogName, TwoProcessesStillExcludeEachOther) {
  constexpr int kEach = 300;
  ASSERT_TRUE(WriteRaw(path_, Header(79, 2 * kEach)));
  const std::string host = "Z:" + std::string(RIMLA_WINDOWS_HOST);
  const std::string event = "rimla-squat-go-" + std::to_string(GetCurrentProcessId());
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  ASSERT_NE(go, nullptr);
  HANDLE writers[2] = {};
  for (int i = 0; i < 2; ++i) {
    std::string command = "\"" + host + "\" writer \"" + path_ + "\" " +
                          static_cast<char>('A' + i) + " " + std::to_string(kEach) + " " + event;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << command;
    CloseHandle(process.hThread);
    writers[i] = process.hProcess;
  }
  Sleep(300);  // both past RIMLA_Init
  SetEvent(go);
  const DWORD waited = WaitForMultipleObjects(2, writers, TRUE, 120000);
  for (HANDLE writer : writers) {
    if (waited == WAIT_TIMEOUT) TerminateProcess(writer, 99);
    DWORD code = 99;
    GetExitCodeProcess(writer, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(writer);
  }
  CloseHandle(go);
  ASSERT_NE(waited, WAIT_TIMEOUT) << "the writers hang";
  ExpectEveryRecordOnce(Count(path_, 79, 2, kEach, 2 * kEach), 2, kEach);
}

// ---- paths that are not files ---------------------------------------------------------

// Runs `body` on a thread of its own; a body that blocks fails the test and
// ends the process, which would otherwise never end.
void WithinSeconds(int seconds, const std::function<void()>& body) {
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread worker([&] {
    body();
    SetEvent(done);
  });
  if (WaitForSingleObject(done, seconds * 1000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "blocked for %d seconds on a path that is not a file\n", seconds);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  worker.join();
  CloseHandle(done);
}

using NotAFile = TempDirTest;

TEST_F(NotAFile, PipesDevicesAndDirectoriesAreRefusedWithoutWaiting) {
  const std::string pid = std::to_string(GetCurrentProcessId());
  // A pipe with a server listening: opening it as a file would connect.
  const std::string pipe = "\\\\.\\pipe\\rimla-notafile-" + pid;
  HANDLE server = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096,
                                   4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::string slashedPipe = "//./pipe/rimla-notafile-slashed-" + pid;
  HANDLE slashedServer = CreateNamedPipeA(slashedPipe.c_str(), PIPE_ACCESS_DUPLEX,
                                          PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(slashedServer, INVALID_HANDLE_VALUE);
  const std::string device = "C:\\windows\\NUL";
  const std::vector<std::string> paths = {pipe, slashedPipe, "NUL", "CON", "COM1", "nul.txt",
                                          device, dir_};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    for (int lock = 0; lock < 2; ++lock) {
      int result = 0, error = 0;
      WithinSeconds(20, [&] {
        int id = RIMLA_GetID();
        result = RIMLA_Init(id, path.c_str(), lock);
        error = RIMLA_GetErrorNo(id);
        RIMLA_FreeID(id);
      });
      EXPECT_EQ(result, -1) << "lock " << lock;
      EXPECT_EQ(error, RIMLA_ERR_OPEN) << "lock " << lock;
    }
    WithinSeconds(20, [&] {
      EXPECT_EQ(plat::OpenTextFileForUpdate(path.c_str()), nullptr);
      EXPECT_EQ(plat::ReopenTextFileEmpty(nullptr, path.c_str()), nullptr);
    });
  }
  // Neither pipe was ever connected to: its one instance still takes a
  // client.
  for (const std::string& name : {pipe, slashedPipe}) {
    HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << name << " was connected to, error "
                                            << GetLastError();
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
  }
  CloseHandle(server);
  CloseHandle(slashedServer);
}

// A pipe reached through \\?\ is not told from a file by its name: it is
// refused by what the opened handle is.
TEST_F(NotAFile, APipeBehindTheLongPathPrefixIsRefusedToo) {
  const std::string name = "rimla-notafile-long-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::string path = "\\\\?\\pipe\\" + name;
  int result = 0, error = 0;
  WithinSeconds(20, [&] {
    int id = RIMLA_GetID();
    result = RIMLA_Init(id, path.c_str(), 1);
    error = RIMLA_GetErrorNo(id);
    RIMLA_FreeID(id);
  });
  // A system without \\?\pipe fails the open itself: the same refusal.
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, RIMLA_ERR_OPEN);
  CloseHandle(server);
}

// ---- standard output that fails -------------------------------------------------------

using FailingStdout = TempDirTest;

TEST_F(FailingStdout, ChangesNoResultOfAnEchoedRecord) {
  const std::string path = File("echo.log.txt");
  ASSERT_TRUE(WriteRaw(path, Header(79, 100, 1)));
  int id = RIMLA_GetID();
  ASSERT_GT(id, 0);
  ASSERT_EQ(RIMLA_Init(id, path.c_str(), 1), 0);

  struct Outcome {
    int result;
    int error;
    bool streamError;
  };
  auto echoInto = [&](const char* text, const std::function<void()>& breakStdout) {
    std::fflush(stdout);
    const int saved = _dup(1);
    breakStdout();
    Outcome outcome{};
    outcome.result = RIMLA_WriteVB(id, text);
    outcome.error = RIMLA_GetErrorNo(id);
    outcome.streamError = std::ferror(stdout) != 0;
    _dup2(saved, 1);
    _close(saved);
    std::clearerr(stdout);
    return outcome;
  };
  // A pipe whose reader has gone.
  const Outcome broken = echoInto("into a broken pipe", [] {
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, nullptr, 0)) return;
    CloseHandle(reader);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_TEXT);
    _dup2(fd, 1);
    _close(fd);
  });
  // No descriptor behind stdout at all.
  const Outcome closed = echoInto("into a closed descriptor", [] { _close(1); });
  for (const Outcome& outcome : {broken, closed}) {
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_FALSE(outcome.streamError) << "the host's stdout is left marked failed";
  }
  RIMLA_FreeID(id);
  const std::string log = ReadRaw(path);
  EXPECT_NE(log.find("into a broken pipe"), std::string::npos);
  EXPECT_NE(log.find("into a closed descriptor"), std::string::npos);
}

}  // namespace
