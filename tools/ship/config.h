// config.h -- what `rimla ship` was asked to do, as one value: the log, the
// target and every option, read from one table that also writes --help.
#ifndef RIMLA_TOOL_SHIP_CONFIG_H
#define RIMLA_TOOL_SHIP_CONFIG_H

#include <string>
#include <utility>
#include <vector>

namespace rimla_tool::ship {

// How a TLS target is trusted, and how the shipper shows who it is when
// the receiver asks.  Empty ca: the system's trust store; empty peerName:
// the target's host.
struct TlsSettings {
  std::string ca, peerName, cert, key;
};

// Where the records go.  A new scheme is a row of TargetSchemes() and a
// case of MakeTransport().
struct Target {
  std::string scheme;  // "relp", "relp+tls", "tcp", "tls", "udp", "unix" or "-"
  std::string host, port;
  std::string path;  // unix:
  std::string text;  // as given
  TlsSettings tls;   // relp+tls, tls
};

struct TargetScheme {
  const char* scheme;   // as written before "://" (or "unix", "-")
  const char* syntax;   // relp://HOST:PORT
  const char* help;     // lines of help, each ending in '\n' but the last
  bool hostPort;        // HOST:PORT after "://"; else a path after "unix:" or nothing
  bool reliable;        // a record counts as delivered only when acknowledged
  bool tls;             // under TLS: the --tls-* options apply
};
const std::vector<TargetScheme>& TargetSchemes();

// The target `text` names, or false with `why`.
bool ParseTarget(const std::string& text, Target* target, std::string* why);

struct Config {
  std::string configFile;  // --config: settings read before the command line's
  std::string log;
  Target target;
  std::string stateFile;  // empty: no state kept
  int facility = 1;
  int severity = 5;
  std::string appName;  // empty: from the log's file name
  long intervalMs = 100;
  long batch = 2000;
  long window = 4000;
  long retryMaxMs = 5000;
  long ackTimeoutMs = 10000;
  long stopWaitMs = 1500;
  std::string tlsCa, tlsPeerName, tlsCert, tlsKey;  // copied into target.tls
  long statsEverySec = 0;  // 0: a line of figures only when asked (SIGUSR1)
};

// One option: its name, the value it takes, its default and range (for a
// number), its help.  Options() is the table the parser and --help read.
struct OptionRow {
  const char* name;
  char letter;
  const char* value;     // "FILE", "MS", "N", "NAME"
  const char* fallback;  // default as text, or null
  long least, most;      // range of a number; least > most for a text
  const char* help;
  // Where the value goes; a name's meaning (facility, severity) is checked
  // by `check` when not null, returning the number or -1.
  long Config::*number;
  std::string Config::*text;
  int Config::*named;
  int (*check)(const std::string&);
};
const std::vector<OptionRow>& Options();

int FacilityOf(const std::string& text);
int SeverityOf(const std::string& text);

std::string HelpText();

// The settings of a configuration file (--config): "NAME = VALUE" lines,
// NAME being log, target or an option's long name; '#' starts a comment
// line.  False with `why` (naming the file and line) for a line that is
// none of these or a name given twice.
bool ReadSettings(const std::string& text, const std::string& file,
                  std::vector<std::pair<std::string, std::string>>* settings, std::string* why);

// Reads argv[2..argc) into `config`.  0 when it can run, 2 with `message`
// for a usage error, -1 after --help (the help is in `message`).
int ReadConfig(int argc, char** argv, Config* config, std::string* message);

// The app name a log gets by default: its file name without the extension.
std::string DefaultAppName(const std::string& log);

}  // namespace rimla_tool::ship

#endif  // RIMLA_TOOL_SHIP_CONFIG_H
