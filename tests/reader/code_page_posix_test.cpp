// Text is converted to UTF-8 from the code page in force, for every page
// the library accepts: each page's own letters, not 1252's reading of the
// same bytes.  The page is taken once when the library loads, so each page
// runs in a process of its own (this program again, with RIMLA_CODEPAGE).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rimla_reader.h"

extern char** environ;

namespace {

struct PageCase {
  int page;
  const char* bytes;  // in the page
  const char* utf8;
};

const PageCase kPages[] = {
    {932, "\x93\xfa\x96\x7b\x8c\xea", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},  // 日本語
    {936, "\xd6\xd0\xce\xc4", "\xe4\xb8\xad\xe6\x96\x87"},  // 中文
    {949, "\xc7\xd1\xb1\xb9\xbe\xee", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"},  // 한국어
    {950, "\xa4\xa4\xa4\xe5", "\xe4\xb8\xad\xe6\x96\x87"},  // 中文
    {1361, "\xd0\x65\x8a\x82", "\xed\x95\x9c\xea\xb5\xad"},  // 한국
    {65001, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\x20\xe2\x82\xac", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\x20\xe2\x82\xac"},  // Привет €
    {437, "\x82\x20\xa4\x20\xb0", "\xc3\xa9\x20\xc3\xb1\x20\xe2\x96\x91"},  // é ñ ░
    {737, "\x97\xa3\xe2\x9a\x98", "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1"},  // Ωμέγα
    {775, "\xd0\xd1\xd2", "\xc4\x85\xc4\x8d\xc4\x99"},  // ąčę
    {850, "\x98\x20\xe1", "\xc3\xbf\x20\xc3\x9f"},  // ÿ ß
    {852, "\x88\xbe", "\xc5\x82\xc5\xbc"},  // łż
    {855, "\xdd\xe1\xb7\xeb\xa8\xe5", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},  // Привет
    {857, "\xa7\x9f", "\xc4\x9f\xc5\x9f"},  // ğş
    {858, "\xd5\x20\xe1", "\xe2\x82\xac\x20\xc3\x9f"},  // € ß
    {862, "\x99\x8c\x85\x8d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},  // שלום
    {866, "\x8f\xe0\xa8\xa2\xa5\xe2", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},  // Привет
    {874, "\xe4\xb7\xc2", "\xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2"},  // ไทย
    {1250, "\xb3\xbf\x9c\xe6", "\xc5\x82\xc5\xbc\xc5\x9b\xc4\x87"},  // łżść
    {1251, "\xcf\xf0\xe8\xe2\xe5\xf2", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},  // Привет
    {1252, "\xe9\x80", "\xc3\xa9\xe2\x82\xac"},  // é€
    {1253, "\xd9\xec\xdd\xe3\xe1", "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1"},  // Ωμέγα
    {1254, "\xf0\xfc\xfe\xdd", "\xc4\x9f\xc3\xbc\xc5\x9f\xc4\xb0"},  // ğüşİ
    {1255, "\xf9\xec\xe5\xed", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},  // שלום
    {1256, "\xd3\xe1\xc7\xe3", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},  // سلام
    {1257, "\xe0\xe8\xe6", "\xc4\x85\xc4\x8d\xc4\x99"},  // ąčę
    {1258, "\xf0", "\xc4\x91"},  // đ
    {20127, "\x70\x6c\x61\x69\x6e", "\x70\x6c\x61\x69\x6e"},  // plain
    {28591, "\xe9", "\xc3\xa9"},  // é
    {28592, "\xb3\xbf", "\xc5\x82\xc5\xbc"},  // łż
    {28593, "\xf8", "\xc4\x9d"},  // ĝ
    {28594, "\xa2", "\xc4\xb8"},  // ĸ
    {28595, "\xbf\xe0\xd8\xd2\xd5\xe2", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},  // Привет
    {28596, "\xd3\xe4\xc7\xe5", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},  // سلام
    {28597, "\xd9\xec", "\xce\xa9\xce\xbc"},  // Ωμ
    {28598, "\xf9\xec\xe5\xed", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},  // שלום
    {28599, "\xf0\xfe", "\xc4\x9f\xc5\x9f"},  // ğş
    {28603, "\xe0\xe8", "\xc4\x85\xc4\x8d"},  // ąč
    {28605, "\xa4", "\xe2\x82\xac"},  // €
};

std::string Convert(const std::string& bytes, int* replaced) {
  std::vector<char> out(bytes.size() * 4 + 1);
  std::size_t written = 0;
  *replaced = RimlaReader_ToUtf8(bytes.data(), bytes.size(), out.data(), out.size(), &written);
  return std::string(out.data(), written);
}

// The row of the page in force, in this process.
TEST(CodePageInForce, ConvertsItsOwnLetters) {
  const int page = RimlaReader_CodePage();
  if (const char* expected = std::getenv("RIMLA_TEST_EXPECT_PAGE"))
    ASSERT_EQ(page, std::atoi(expected));
  const PageCase* row = nullptr;
  for (const PageCase& c : kPages)
    if (c.page == page) row = &c;
  ASSERT_NE(row, nullptr) << "no row for code page " << page;
  int replaced = -1;
  // Between ASCII, as in a record.
  const std::string got = Convert(std::string("a ") + row->bytes + " z", &replaced);
  EXPECT_EQ(got, std::string("a ") + row->utf8 + " z") << "code page " << page;
  EXPECT_EQ(replaced, 0);
  // Twice in a row: the converter is kept and starts afresh.
  EXPECT_EQ(Convert(row->bytes, &replaced), row->utf8);
  // A byte that is no character of the page (a lead byte cut off, a
  // stray byte) becomes U+FFFD, and the rest still converts.
  if (page == 65001 || page == 20127 || page == 932) {
    // (In 932 the lead byte ends the text: any byte after it could be its trail.)
    const std::string bad = page == 932 ? "\x93" : "\xff", tail = page == 932 ? "" : "a";
    EXPECT_EQ(Convert(row->bytes + bad + tail, &replaced), row->utf8 + std::string("\xEF\xBF\xBD") + tail);
    EXPECT_EQ(replaced, 1);
  }
}

TEST(CodePages, EveryPageTheLibraryAcceptsConvertsFromItself) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.page);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "RIMLA_CODEPAGE=", 15) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0)
        env.emplace_back(*e);
    env.push_back("RIMLA_CODEPAGE=" + std::to_string(c.page));
    env.push_back("RIMLA_TEST_EXPECT_PAGE=" + std::to_string(c.page));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CodePageInForce.*";
    char* argv[] = {self, filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "code page " << c.page << ": run " << self << " " << filter << " with RIMLA_CODEPAGE="
        << c.page;
  }
}

}  // namespace
