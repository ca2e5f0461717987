// The Windows backend against the system it wraps: the code page Wine or
// Windows gives the process, named mutexes other openers of the name see,
// the executable's path, msvcrt text-mode files shared with other openers,
// local time and standard output.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "rimla.h"

namespace plat = rimla::platform;

namespace {

// The bytes on disk, at most `limit` of them.
std::string ReadRaw(const std::string& path, std::size_t limit = 1 << 20) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char buffer[4096];
  std::size_t n;
  while (bytes.size() < limit &&
         (n = std::fread(buffer, 1, std::min(sizeof buffer, limit - bytes.size()), f)) > 0)
    bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

void WriteRaw(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// A file name of this test in the working directory, removed at the end.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::string("backend-") + info->name() + "-" +
            std::to_string(GetCurrentProcessId()) + ".txt";
    DeleteFileA(path_.c_str());
  }
  void TearDown() override { DeleteFileA(path_.c_str()); }
  std::string path_;
};

// A mutex name unique to this process and test.
std::string LockName(const char* what) {
  return std::string("rimla-test/") + what + "/" + std::to_string(GetCurrentProcessId());
}

// Whether another thread, holding its own handle of `name`, could take the
// mutex right now.
bool FreeForOthers(const std::string& name) {
  bool taken = false;
  std::thread other([&] {
    HANDLE handle = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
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

// ---- code page --------------------------------------------------------------

TEST(CodePage, IsTheProcessAnsiPageTheRunAskedFor) {
  // wine-run picks the locale from RIMLA_CODEPAGE; a locale Wine does not
  // know would quietly give another page and test nothing.
  const char* wanted = std::getenv("RIMLA_CODEPAGE");
  ASSERT_NE(wanted, nullptr);
  EXPECT_EQ(static_cast<int>(GetACP()), std::atoi(wanted));
  EXPECT_EQ(plat::CodePage(), static_cast<int>(GetACP()));
}

TEST(CodePage, LeadBytesAreTheSystems) {
  const UINT page = GetACP();
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(plat::IsLeadByte(static_cast<unsigned char>(b)),
              IsDBCSLeadByteEx(page, static_cast<BYTE>(b)) != FALSE)
        << "byte 0x" << std::hex << b << " in code page " << std::dec << page;
}

// ---- named locks ------------------------------------------------------------

TEST(NamedLock, IsTheMutexOfThatName) {
  const std::string name = LockName("named");
  plat::NamedLock* lock = plat::OpenNamedLock(name.c_str());
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(FreeForOthers(name));
  plat::WaitNamedLock(lock);
  EXPECT_FALSE(FreeForOthers(name));
  plat::ReleaseNamedLock(lock);
  EXPECT_TRUE(FreeForOthers(name));
  plat::CloseNamedLock(lock);
}

TEST(NamedLock, OwnerWaitsAgainAndNeedsAsManyReleases) {
  const std::string name = LockName("recursive");
  plat::NamedLock* lock = plat::OpenNamedLock(name.c_str());
  ASSERT_NE(lock, nullptr);
  plat::WaitNamedLock(lock);
  plat::WaitNamedLock(lock);  // would hang if not re-entrant
  plat::ReleaseNamedLock(lock);
  EXPECT_FALSE(FreeForOthers(name));
  plat::ReleaseNamedLock(lock);
  EXPECT_TRUE(FreeForOthers(name));
  plat::CloseNamedLock(lock);
}

TEST(NamedLock, ExcludesAnotherThreadUntilReleased) {
  const std::string name = LockName("exclude");
  plat::NamedLock* mine = plat::OpenNamedLock(name.c_str());
  ASSERT_NE(mine, nullptr);
  plat::WaitNamedLock(mine);
  std::atomic<bool> got{false};
  std::thread other([&] {
    plat::NamedLock* theirs = plat::OpenNamedLock(name.c_str());
    plat::WaitNamedLock(theirs);
    got = true;
    plat::ReleaseNamedLock(theirs);
    plat::CloseNamedLock(theirs);
  });
  Sleep(100);
  EXPECT_FALSE(got);
  plat::ReleaseNamedLock(mine);
  other.join();
  EXPECT_TRUE(got);
  plat::CloseNamedLock(mine);
}

TEST(NamedLock, AHolderThatDiesHandsItOn) {
  const std::string name = LockName("abandoned");
  plat::NamedLock* lock = plat::OpenNamedLock(name.c_str());
  ASSERT_NE(lock, nullptr);
  std::thread holder([&] {
    plat::NamedLock* theirs = plat::OpenNamedLock(name.c_str());
    plat::WaitNamedLock(theirs);
    plat::CloseNamedLock(theirs);  // the thread ends still owning the mutex
  });
  holder.join();
  plat::WaitNamedLock(lock);  // abandoned: ours at once
  EXPECT_FALSE(FreeForOthers(name));
  plat::ReleaseNamedLock(lock);
  EXPECT_TRUE(FreeForOthers(name));
  plat::CloseNamedLock(lock);
}

TEST(NamedLock, LivesWhileAnyHandleIsOpen) {
  const std::string name = LockName("handles");
  plat::NamedLock* first = plat::OpenNamedLock(name.c_str());
  plat::NamedLock* second = plat::OpenNamedLock(name.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  plat::CloseNamedLock(first);
  plat::WaitNamedLock(second);
  EXPECT_FALSE(FreeForOthers(name));
  plat::ReleaseNamedLock(second);
  plat::CloseNamedLock(second);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
}

TEST(NamedLock, NullIsRefusedAndIgnored) {
  EXPECT_EQ(plat::OpenNamedLock(nullptr), nullptr);
  plat::WaitNamedLock(nullptr);
  plat::ReleaseNamedLock(nullptr);
  plat::CloseNamedLock(nullptr);
}

// The library's own locks under the names other processes use: "Mutex of
// PORDU", the host path and each locked log path with slashes.
TEST(NamedLock, LibraryLocksCarryTheSharedNames) {
  int csvId = PORDU_GetID();
  ASSERT_GT(csvId, 0);
  HANDLE csvLock = OpenMutexA(SYNCHRONIZE, FALSE, "Mutex of PORDU");
  EXPECT_NE(csvLock, nullptr);
  if (csvLock != nullptr) CloseHandle(csvLock);
  PORDU_FreeID(csvId);

  char host[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, host, sizeof host), 0u);
  std::string hostName = host;
  for (char& c : hostName)
    if (c == '\\') c = '/';
  int logId = RIMLA_GetID();
  ASSERT_GT(logId, 0);
  HANDLE registryLock = OpenMutexA(SYNCHRONIZE, FALSE, hostName.c_str());
  EXPECT_NE(registryLock, nullptr) << hostName;
  if (registryLock != nullptr) CloseHandle(registryLock);

  char cwd[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(sizeof cwd, cwd), 0u);
  std::string logPath = std::string(cwd) + "\\backend-lockname-" +
                        std::to_string(GetCurrentProcessId()) + ".log.txt";
  WriteRaw(logPath, "");
  ASSERT_EQ(RIMLA_Init(logId, logPath.c_str(), 1), 0);
  std::string logLockName = logPath;
  for (char& c : logLockName)
    if (c == '\\') c = '/';
  HANDLE logLock = OpenMutexA(SYNCHRONIZE, FALSE, logLockName.c_str());
  EXPECT_NE(logLock, nullptr) << logLockName;

  // Holding that mutex keeps the library's writer of the log waiting.
  if (logLock != nullptr) {
    ASSERT_EQ(WaitForSingleObject(logLock, 5000), WAIT_OBJECT_0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
      RIMLA_WriteVB(logId, "after the release");
      written = true;
    });
    Sleep(150);
    EXPECT_FALSE(written);
    ReleaseMutex(logLock);
    writer.join();
    EXPECT_TRUE(written);
    CloseHandle(logLock);
  }
  EXPECT_NE(ReadRaw(logPath).find("after the release"), std::string::npos);
  RIMLA_FreeID(logId);
  DeleteFileA(logPath.c_str());
}

// ---- host executable --------------------------------------------------------

TEST(HostPath, IsTheExecutableWholeOrNothing) {
  char expected[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, expected, sizeof expected);
  ASSERT_GT(length, 0u);
  char buffer[MAX_PATH + 1];
  EXPECT_EQ(plat::HostPath(buffer, sizeof buffer), length);
  EXPECT_STREQ(buffer, expected);
  EXPECT_NE(std::strstr(buffer, ".exe"), nullptr) << "not the DLL's path";
  // One byte short of the terminator: a cut path is never handed out.
  EXPECT_EQ(plat::HostPath(buffer, length), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(plat::HostPath(buffer, length + 1), length);
  EXPECT_TRUE(plat::IsPathSeparator('\\'));
  EXPECT_TRUE(plat::IsPathSeparator('/'));
  EXPECT_FALSE(plat::IsPathSeparator(':'));
  EXPECT_EQ(plat::PathSeparator(), '\\');
}

// ---- text file --------------------------------------------------------------

using TextFile = FileTest;

TEST_F(TextFile, UpdateNeedsAnExistingFile) {
  EXPECT_EQ(plat::OpenTextFileForUpdate(path_.c_str()), nullptr);
  EXPECT_EQ(GetFileAttributesA(path_.c_str()), INVALID_FILE_ATTRIBUTES) << "created it";
  EXPECT_EQ(plat::OpenTextFileForUpdate(""), nullptr);
  EXPECT_EQ(plat::OpenTextFileForUpdate(nullptr), nullptr);
}

TEST_F(TextFile, NewlinesAreCrLfOnDiskAndReadBackAsOne) {
  WriteRaw(path_, "");
  plat::TextFile* file = plat::OpenTextFileForUpdate(path_.c_str());
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(plat::WriteTextAt(file, 0, "head\nnext\n", 10));
  ASSERT_TRUE(plat::FlushTextFile(file));
  // Flushed: another reader sees it while the stream is open.
  EXPECT_EQ(ReadRaw(path_), "head\r\nnext\r\n");
  char line[256];
  EXPECT_EQ(plat::ReadFirstLine(file, line, sizeof line), 5u);
  EXPECT_STREQ(line, "head\n");
  // A write after the read lands where it is told (offsets are disk bytes).
  ASSERT_TRUE(plat::WriteTextAt(file, 6, "NEXT\n", 5));
  EXPECT_EQ(plat::ReadFirstLine(file, line, 4), 3u);
  EXPECT_STREQ(line, "hea");
  plat::CloseTextFile(file);
  EXPECT_EQ(ReadRaw(path_), "head\r\nNEXT\r\n");
}

TEST_F(TextFile, FirstLineOfEmptyAndUnterminatedFiles) {
  WriteRaw(path_, "");
  plat::TextFile* file = plat::OpenTextFileForUpdate(path_.c_str());
  ASSERT_NE(file, nullptr);
  char line[16] = "junk";
  EXPECT_EQ(plat::ReadFirstLine(file, line, sizeof line), 0u);
  EXPECT_STREQ(line, "");
  plat::CloseTextFile(file);
  WriteRaw(path_, "no newline");
  file = plat::OpenTextFileForUpdate(path_.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(plat::ReadFirstLine(file, line, sizeof line), 10u);
  EXPECT_STREQ(line, "no newline");
  plat::CloseTextFile(file);
}

TEST_F(TextFile, OtherOpenersReadAndWriteMeanwhile) {
  WriteRaw(path_, "0123456789\r\n");
  plat::TextFile* file = plat::OpenTextFileForUpdate(path_.c_str());
  ASSERT_NE(file, nullptr);
  plat::TextFile* second = plat::OpenTextFileForUpdate(path_.c_str());
  EXPECT_NE(second, nullptr);
  HANDLE raw = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(raw, INVALID_HANDLE_VALUE) << "the stream does not share the file";
  if (raw != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(raw, "AB", 2, &written, nullptr);
    CloseHandle(raw);
  }
  char line[32];
  EXPECT_EQ(plat::ReadFirstLine(file, line, sizeof line), 11u);
  EXPECT_STREQ(line, "AB23456789\n");
  if (second != nullptr) {
    EXPECT_TRUE(plat::WriteTextAt(second, 2, "cd", 2));
    EXPECT_TRUE(plat::FlushTextFile(second));
    EXPECT_EQ(plat::ReadFirstLine(file, line, sizeof line), 11u);
    EXPECT_STREQ(line, "ABcd456789\n");
    plat::CloseTextFile(second);
  }
  plat::CloseTextFile(file);
}

TEST_F(TextFile, ReopenEmptiesOrRecreates) {
  WriteRaw(path_, "old header\r\nold slot\r\n");
  plat::TextFile* file = plat::OpenTextFileForUpdate(path_.c_str());
  ASSERT_NE(file, nullptr);
  file = plat::ReopenTextFileEmpty(file, path_.c_str());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadRaw(path_), "");
  EXPECT_TRUE(plat::WriteTextAt(file, 0, "new\n", 4));
  plat::CloseTextFile(file);
  EXPECT_EQ(ReadRaw(path_), "new\r\n");

  ASSERT_TRUE(DeleteFileA(path_.c_str()));
  file = plat::ReopenTextFileEmpty(nullptr, path_.c_str());
  ASSERT_NE(file, nullptr) << "a file that has gone is created again";
  plat::CloseTextFile(file);
  EXPECT_EQ(ReadRaw(path_), "");
  EXPECT_EQ(plat::ReopenTextFileEmpty(nullptr, ""), nullptr);
}

// A slot offset past 4 GiB must not wrap in the 32-bit DLL.  The file is
// sparse on the file systems Wine runs on, so this costs no disk.
TEST_F(TextFile, OffsetsPastFourGigabytes) {
  WriteRaw(path_, "");
  plat::TextFile* file = plat::OpenTextFileForUpdate(path_.c_str());
  ASSERT_NE(file, nullptr);
  const std::uint64_t offset = (std::uint64_t{1} << 32) + 81;
  EXPECT_TRUE(plat::WriteTextAt(file, offset, "far\n", 4));
  EXPECT_TRUE(plat::WriteTextAt(file, 0, "near\n", 5));
  plat::CloseTextFile(file);
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &data));
  const std::uint64_t size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  EXPECT_EQ(size, offset + 5);
  EXPECT_EQ(ReadRaw(path_, 6), "near\r\n");
  FILE* f = std::fopen(path_.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(_fseeki64(f, static_cast<__int64>(offset), SEEK_SET), 0);
  char tail[6] = {};
  EXPECT_EQ(std::fread(tail, 1, 5, f), 5u);
  std::fclose(f);
  EXPECT_STREQ(tail, "far\r\n");
}

// ---- clock and standard output ----------------------------------------------

TEST(Clock, LocalTimeIsTheRuntimes) {
  std::tm now{};
  ASSERT_TRUE(plat::LocalTimeNow(&now));
  __time64_t t = _time64(nullptr);
  std::tm expected{};
  ASSERT_EQ(_localtime64_s(&expected, &t), 0);
  // Allow the minute to turn between the two readings.
  EXPECT_EQ(now.tm_year, expected.tm_year);
  EXPECT_EQ(now.tm_yday, expected.tm_yday);
  EXPECT_LE(std::abs((now.tm_hour * 60 + now.tm_min) - (expected.tm_hour * 60 + expected.tm_min)),
            1);
  EXPECT_FALSE(plat::LocalTimeNow(nullptr));
}

using StandardOutput = FileTest;

TEST_F(StandardOutput, ReachesTheProcessStdoutAtOnce) {
  std::fflush(stdout);
  int saved = _dup(1);
  ASSERT_GE(saved, 0);
  // A text-mode descriptor, as a console's or a redirected stdout is.
  int fd = _open(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(_dup2(fd, 1), 0);
  plat::WriteStandardOutput("echo\n", 5);
  std::string seen = ReadRaw(path_);  // before anyone else flushes
  _dup2(saved, 1);
  _close(saved);
  _close(fd);
  EXPECT_EQ(seen, "echo\r\n");
}

}  // namespace
