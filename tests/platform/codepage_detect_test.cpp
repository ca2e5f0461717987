// The code page is taken from the environment once, at load: started under
// chosen environments, a fresh process reports the page and the lead bytes
// it took.
#if !defined(_WIN32) && defined(RIMLA_CODEPAGE_PROBE)

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace {

struct Probe {
  int page = -1;
  std::string leads;  // '1' for each lead byte, 256 of them
};

// Runs the probe with the locale variables replaced by `settings`.
Probe RunProbe(const std::vector<std::string>& settings) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (key == "LANG" || key == "RIMLA_CODEPAGE" || key.rfind("LC_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Probe result;
  int out[2];
  if (pipe(out) != 0) return result;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    char* argv[] = {const_cast<char*>(RIMLA_CODEPAGE_PROBE), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return result;
  std::size_t space = text.find(' ');
  if (space == std::string::npos) return result;
  result.page = std::stoi(text.substr(0, space));
  result.leads = text.substr(space + 1, 256);
  return result;
}

std::string LeadsOf(int page) {
  bool table[256];
  rimla::platform::FillLeadBytes(page, table);
  std::string leads;
  for (bool lead : table) leads += lead ? '1' : '0';
  return leads;
}

struct Case {
  std::vector<std::string> settings;
  int page;  // 0: any single-byte page
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << "{";
  for (const std::string& s : c.settings) *out << " " << s;
  *out << " } -> " << c.page;
}

class CodePageDetection : public ::testing::TestWithParam<Case> {};

TEST_P(CodePageDetection, TakesThePageAtLoad) {
  const Case& c = GetParam();
  Probe probe = RunProbe(c.settings);
  ASSERT_NE(probe.page, -1) << "probe failed";
  ASSERT_EQ(probe.leads.size(), 256u);
  if (c.page != 0) {
    EXPECT_EQ(probe.page, c.page);
    EXPECT_EQ(probe.leads, LeadsOf(c.page));
    EXPECT_EQ(probe.leads[c.page == 65001 ? 0xE3 : 0x81], '1');
  } else {
    bool table[256];
    EXPECT_FALSE(rimla::platform::FillLeadBytes(probe.page, table))
        << "page " << probe.page << " is not single-byte";
    EXPECT_EQ(probe.leads, std::string(256, '0'));
  }
  EXPECT_EQ(probe.leads['A'], '0');
  EXPECT_EQ(probe.leads[0x7F], '0');
  EXPECT_EQ(probe.leads[0xFF], '0');
}

INSTANTIATE_TEST_SUITE_P(
    Environments, CodePageDetection,
    ::testing::Values(
        // Forced by number, whatever the locale says.
        Case{{"RIMLA_CODEPAGE=932"}, 932}, Case{{"RIMLA_CODEPAGE=936"}, 936},
        Case{{"RIMLA_CODEPAGE=949"}, 949}, Case{{"RIMLA_CODEPAGE=950"}, 950},
        Case{{"RIMLA_CODEPAGE=1361"}, 1361}, Case{{"RIMLA_CODEPAGE=1252"}, 0},
        Case{{"RIMLA_CODEPAGE=1252", "LC_ALL=ja_JP.SJIS"}, 0},
        Case{{"RIMLA_CODEPAGE=950", "LANG=ja_JP.SJIS"}, 950},
        // From the locale's character set, spelled in various ways.
        Case{{"LC_ALL=ja_JP.SJIS"}, 932}, Case{{"LANG=ja_JP.Shift_JIS"}, 932},
        Case{{"LANG=ja_JP.sjis"}, 932}, Case{{"LANG=ja_JP.CP932"}, 932},
        Case{{"LC_CTYPE=zh_CN.GBK"}, 936}, Case{{"LANG=zh_CN.GB2312"}, 936},
        Case{{"LANG=ko_KR.EUC-KR"}, 949}, Case{{"LANG=ko_KR.euckr"}, 949},
        Case{{"LANG=zh_TW.Big5"}, 950}, Case{{"LANG=zh_TW.BIG5@radical"}, 950},
        Case{{"LANG=ko_KR.JOHAB"}, 1361},
        Case{{"LANG=C"}, 0}, Case{{}, 0}, Case{{"LANG=en_US.ISO-8859-1"}, 0},
        // UTF-8 in any case, with or without the dash.
        Case{{"LC_ALL=en_US.UTF-8"}, 65001}, Case{{"LANG=C.UTF-8"}, 65001},
        Case{{"LANG=de_DE.utf8"}, 65001}, Case{{"LC_CTYPE=ja_JP.Utf-8@cjk"}, 65001},
        Case{{"LANG=UTF-8"}, 65001}, Case{{"RIMLA_CODEPAGE=65001"}, 65001},
        Case{{"RIMLA_CODEPAGE=65001", "LANG=ja_JP.SJIS"}, 65001},
        Case{{"RIMLA_CODEPAGE=932", "LANG=C.UTF-8"}, 932},
        // Precedence: LC_ALL, then LC_CTYPE, then LANG; an empty one counts
        // as unset.
        Case{{"LC_ALL=ja_JP.SJIS", "LANG=ko_KR.EUC-KR"}, 932},
        Case{{"LC_ALL=en_US.UTF-8", "LANG=ja_JP.SJIS"}, 65001},
        Case{{"LC_ALL=C", "LANG=en_US.UTF-8"}, 0},
        Case{{"LC_ALL=ja_JP.SJIS", "LC_CTYPE=zh_CN.GBK"}, 932},
        Case{{"LC_CTYPE=zh_CN.GBK", "LANG=zh_TW.Big5"}, 936},
        Case{{"LC_ALL=", "LANG=zh_TW.Big5"}, 950},
        // Not a number: the locale decides.
        Case{{"RIMLA_CODEPAGE=sjis", "LANG=ko_KR.EUC-KR"}, 949}));

// RIMLA_CODEPAGE counts only as the plain decimal number of a known page;
// anything else is as if it were unset, and the locale (949 here) decides.
struct Forced {
  const char* value;
  int page;
};

void PrintTo(const Forced& f, std::ostream* out) {
  *out << "RIMLA_CODEPAGE=\"" << f.value << "\" -> " << f.page;
}

class ForcedCodePage : public ::testing::TestWithParam<Forced> {};

TEST_P(ForcedCodePage, OnlyAWholeKnownNumberCounts) {
  const Forced& f = GetParam();
  Probe probe = RunProbe({std::string("RIMLA_CODEPAGE=") + f.value, "LANG=ko_KR.EUC-KR"});
  EXPECT_EQ(probe.page, f.page);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ForcedCodePage,
    ::testing::Values(
        // Known pages, multi-byte and single-byte, are taken as they are.
        Forced{"932", 932}, Forced{"65001", 65001}, Forced{"1250", 1250},
        Forced{"1258", 1258}, Forced{"874", 874}, Forced{"437", 437},
        Forced{"858", 858}, Forced{"20127", 20127}, Forced{"28591", 28591},
        Forced{"28605", 28605},
        // Trailing or leading junk, signs, blanks and leading zeros.
        Forced{"932junk", 949}, Forced{"932 ", 949}, Forced{" 932", 949},
        Forced{"+932", 949}, Forced{"-932", 949}, Forced{"0932", 949},
        Forced{"0x3A4", 949}, Forced{"9.32", 949}, Forced{"", 949},
        // Numbers that wrap round to a known page in 32 bits, or are no page.
        Forced{"4294968228", 949}, Forced{"18446744073709552548", 949},
        Forced{"0", 949}, Forced{"9999", 949}, Forced{"28600", 949},
        Forced{"1249", 949}, Forced{"65000", 949}));

TEST(CodePageAtLoad, MatchesTheForcedPageOfThisRun) {
  // The suite runs under RIMLA_CODEPAGE; the page this process took agrees.
  const char* forced = std::getenv("RIMLA_CODEPAGE");
  if (forced == nullptr) GTEST_SKIP() << "RIMLA_CODEPAGE not set";
  int page = rimla::platform::CodePage();
  bool table[256];
  bool dbcs = rimla::platform::FillLeadBytes(page, table);
  if (dbcs) EXPECT_EQ(page, std::atoi(forced));
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(rimla::platform::IsLeadByte(static_cast<unsigned char>(b)), dbcs && table[b])
        << b;
}

}  // namespace

#endif
