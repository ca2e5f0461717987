// The host executable's path, and the local clock.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace {

using rimla::platform::HostPath;

// The expected path comes from the kernel's own link to the running binary, with symbolic links
// resolved. A failure gives an empty string, which both callers assert against before they compare
// anything.
std::string RealExe() {
  char resolved[PATH_MAX];
  return realpath("/proc/self/exe", resolved) != nullptr ? resolved : "";
}

TEST(HostPath, IsTheRunningExecutable) {
  const std::string exe = RealExe();
  ASSERT_FALSE(exe.empty());
  char buffer[PATH_MAX + 1];
  std::size_t n = HostPath(buffer, sizeof buffer);
  EXPECT_EQ(n, exe.size());
  EXPECT_EQ(std::string(buffer), exe);
  EXPECT_EQ(std::strlen(buffer), n);
}

TEST(HostPath, TooSmallABufferGivesNothingRatherThanPartOfThePath) {
  const std::string exe = RealExe();
  ASSERT_GT(exe.size(), 1u);
  std::string buffer(exe.size() + 8, 'x');
  // The last size is the edge: it holds the characters but not the terminator. For a path of 20
  // characters the sizes 1, 10 and 20 must fail, and 21, tried below, must succeed.
  for (std::size_t size : {std::size_t{1}, exe.size() / 2, exe.size()}) {
    // Filled afresh for each size, so a zero at the front can only come from the call under test.
    buffer.assign(exe.size() + 8, 'x');
    EXPECT_EQ(HostPath(buffer.data(), size), 0u) << "size " << size;
    EXPECT_EQ(buffer[0], '\0') << "size " << size;
  }
  // Exactly room for the path and its terminator.
  buffer.assign(exe.size() + 8, 'x');
  EXPECT_EQ(HostPath(buffer.data(), exe.size() + 1), exe.size());
  EXPECT_STREQ(buffer.c_str(), exe.c_str());
  // With size 0 there is no room even for a terminator, so just the return value is checked.
  EXPECT_EQ(HostPath(buffer.data(), 0), 0u);
}

TEST(PathSeparator, IsTheSlash) {
  EXPECT_EQ(rimla::platform::PathSeparator(), '/');
  EXPECT_TRUE(rimla::platform::IsPathSeparator('/'));
  EXPECT_FALSE(rimla::platform::IsPathSeparator('\\'));
}

// Compared field by field, because a tm may carry padding or extra platform fields that a memcmp
// would also compare.
bool SameTime(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
}

TEST(LocalTimeNow, AgreesWithTheLocalClock) {
  // Retried when a second boundary falls between the readings.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::time_t before = std::time(nullptr);
    std::tm got{};
    ASSERT_TRUE(rimla::platform::LocalTimeNow(&got));
    std::time_t after = std::time(nullptr);
    // Equal readings on both sides place the call within that one second, so `before` converts to
    // the expected fields.
    if (before != after) continue;
    std::tm expected{};
    ASSERT_NE(localtime_r(&before, &expected), nullptr);
    EXPECT_TRUE(SameTime(got, expected))
        << std::asctime(&got) << " vs " << std::asctime(&expected);
    return;
  }
  FAIL() << "the clock kept changing second";
}

}  // namespace

#endif  // !_WIN32
