// The target and the options as `rimla ship` reads them, and the help the
// same table writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ship/config.h"
#include "ship/ship_os.h"

namespace rimla_tool::ship {
namespace {

// Checks which target strings and command lines are accepted, and that the help agrees with the
// tables of schemes and options. Each target row runs through one parameterised body around
// ParseTarget. The option tests go through Read, which builds an argument vector for ReadConfig;
// the result is 0 for a usable configuration, 2 for a usage error and -1 for help. One message
// string carries either the reason or the help text.
struct TargetCase {
  const char* name;
  const char* text;
  bool ok;
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
};

class TargetParsing : public ::testing::TestWithParam<TargetCase> {};

// A refused row only has to leave a reason in why; its parts are not compared, which is why those
// rows leave them empty.
TEST_P(TargetParsing, ReadsOrRefuses) {
  const TargetCase& c = GetParam();
  Target target;
  std::string why;
  // unix: is refused, with its reason, where there are no local datagram
  // sockets (Windows).
  const bool ok = c.ok && (os::kLocalDatagrams || std::string(c.scheme) != "unix");
  ASSERT_EQ(ParseTarget(c.text, &target, &why), ok) << why;
  if (!ok) {
    EXPECT_FALSE(why.empty());
    return;
  }
  EXPECT_EQ(target.scheme, c.scheme);
  EXPECT_EQ(target.host, c.host);
  EXPECT_EQ(target.port, c.port);
  EXPECT_EQ(target.path, c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetParsing,
    ::testing::Values(
        TargetCase{"relp", "relp://127.0.0.1:2514", true, "relp", "127.0.0.1", "2514", ""},
        TargetCase{"tcp_name", "tcp://logs.example:514", true, "tcp", "logs.example", "514", ""},
        TargetCase{"udp_ipv6", "udp://[::1]:514", true, "udp", "::1", "514", ""},
        TargetCase{"unix", "unix:/dev/log", true, "unix", "", "", "/dev/log"},
        TargetCase{"stdout", "-", true, "-", "", "", ""},
        TargetCase{"no_port", "tcp://host", false, "", "", "", ""},
        TargetCase{"port_zero", "tcp://host:0", false, "", "", "", ""},
        TargetCase{"port_too_big", "tcp://host:65536", false, "", "", "", ""},
        TargetCase{"port_signed", "tcp://host:+514", false, "", "", "", ""},
        TargetCase{"port_text", "tcp://host:syslog", false, "", "", "", ""},
        TargetCase{"empty_host", "relp://:514", false, "", "", "", ""},
        TargetCase{"bare_ipv6", "tcp://::1:514", false, "", "", "", ""},
        TargetCase{"open_bracket", "tcp://[::1:514", false, "", "", "", ""},
        TargetCase{"unknown_scheme", "http://host:80", false, "", "", "", ""},
        TargetCase{"no_scheme", "host:514", false, "", "", "", ""},
        TargetCase{"unix_empty", "unix:", false, "", "", "", ""}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return std::string(info.param.name); });

// Takes words by value because argv needs writable characters that live through the call. The loop
// binds each word by reference, since a pointer into a copy made per turn would dangle.
int Read(std::vector<std::string> words, Config* config, std::string* message) {
  std::vector<char*> argv;
  static std::string tool = "rimla", command = "ship";
  argv.push_back(tool.data());
  argv.push_back(command.data());
  for (std::string& w : words) argv.push_back(w.data());
  return ReadConfig(static_cast<int>(argv.size()), argv.data(), config, message);
}

// Only the two required words are given. appName is derived from the log rather than fixed:
// /var/log/app.log gives app.
TEST(Options, DefaultsComeFromTheTable) {
  Config config;
  std::string message;
  ASSERT_EQ(Read({"/var/log/app.log", "relp://h:1"}, &config, &message), 0) << message;
  EXPECT_EQ(config.log, "/var/log/app.log");
  EXPECT_EQ(config.facility, 1);
  EXPECT_EQ(config.severity, 5);
  EXPECT_EQ(config.appName, "app");
  EXPECT_EQ(config.intervalMs, 100);
  EXPECT_EQ(config.batch, 2000);
  EXPECT_EQ(config.window, 4000);
  EXPECT_EQ(config.retryMaxMs, 5000);
  EXPECT_EQ(config.ackTimeoutMs, 10000);
  EXPECT_TRUE(config.stateFile.empty());
}

// A value may be the next word or follow an equals sign, and names become numbers: local3 is 19
// and err is 3.
TEST(Options, ValuesAndNamesAreTaken) {
  Config config;
  std::string message;
  ASSERT_EQ(Read({"--facility", "local3", "--severity=err", "-s", "st", "--batch", "10",
                  "--window", "5", "--app-name", "x", "a.log", "-"},
                 &config, &message),
            0)
      << message;
  EXPECT_EQ(config.facility, 19);
  EXPECT_EQ(config.severity, 3);
  EXPECT_EQ(config.stateFile, "st");
  EXPECT_EQ(config.batch, 10);
  // The 5 that was asked for is raised to the batch of 10, not refused.
  EXPECT_EQ(config.window, 10) << "the window holds at least one batch";
  EXPECT_EQ(config.appName, "x");
}

TEST(Options, OutOfRangeAndUnknownAreUsageErrors) {
  // Numbers are tried just past their range (facility 24, interval 60001) and with trailing text
  // (12x). The last row shows that a bad target ends in the same result as a bad option.
  const std::vector<std::vector<std::string>> bad = {
      {"--interval", "0", "a", "-"},       {"--interval", "60001", "a", "-"},
      {"--batch", "-1", "a", "-"},         {"--batch", "12x", "a", "-"},
      {"--facility", "24", "a", "-"},      {"--facility", "-1", "a", "-"},
      {"--severity", "loud", "a", "-"},    {"--retry-max", "9", "a", "-"},
      {"--ack-timeout", "", "a", "-"},     {"--nope", "a", "-"},
      {"a"},                               {"a", "-", "b"},
      {"--state", "", "a", "-"},           {"a", "tcp://h"}};
  for (const auto& words : bad) {
    Config config;
    std::string message;
    EXPECT_EQ(Read(words, &config, &message), 2) << words[0] << " " << words[1];
    EXPECT_FALSE(message.empty());
  }
}

TEST(Options, HelpListsEverySchemeAndOption) {
  Config config;
  std::string help;
  ASSERT_EQ(Read({"--help"}, &config, &help), -1);
  for (const TargetScheme& s : TargetSchemes()) {
    // Where a scheme is not available the help does not offer it.
    const bool offered = os::kLocalDatagrams || std::string(s.scheme) != "unix";
    EXPECT_EQ(help.find(s.syntax) != std::string::npos, offered) << s.syntax;
  }
  for (const OptionRow& o : Options()) {
    EXPECT_NE(help.find(std::string("--") + o.name + " " + o.value), std::string::npos) << o.name;
    // A null fallback marks an option without a default, and a string must not be built from it.
    if (o.fallback != nullptr)
      EXPECT_NE(help.find(std::string("(default ") + o.fallback + ")"), std::string::npos) << o.name;
  }
  std::size_t start = 0;
  while (start < help.size()) {
    std::size_t end = help.find('\n', start);
    // The newline is not counted, so a line may hold 80 characters.
    EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    start = end + 1;
  }
}

// Only the last extension is cut. A leading dot begins a name, not an extension, and a path
// without a file name falls back to rimla.
TEST(Options, AppNameFollowsTheFileName) {
  EXPECT_EQ(DefaultAppName("/x/y/web.front.log"), "web.front");
  EXPECT_EQ(DefaultAppName("plain"), "plain");
  EXPECT_EQ(DefaultAppName("/x/.hidden"), ".hidden");
  EXPECT_EQ(DefaultAppName("/x/"), "rimla");
}

}  // namespace
}  // namespace rimla_tool::ship
