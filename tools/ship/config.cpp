// config.cpp -- the option table, the target schemes and --help.
#include "config.h"

#include <cstdlib>
#include <cstring>

#include "../cli.h"
#include "ship_os.h"

namespace rimla_tool::ship {

// Turns the arguments of `rimla ship` into one checked Config, and builds the help text from the
// same two static tables of target schemes and options. ReadConfig parses the arguments, lays a
// configuration file's settings underneath them, splits the target with ParseTarget, and then
// stores each option through the member pointer of its row. Checks that span several options come
// last, since they need the stored values. Failures are handed back as text for the caller to
// print. The tables are built on first use and returned by const reference, so pointers into them
// stay valid while the program runs.
const std::vector<TargetScheme>& TargetSchemes() {
  static const std::vector<TargetScheme> schemes = {
      {"relp", "relp://HOST:PORT",
       "RELP (as rsyslog's imrelp receives it); a record\n"
       "counts as delivered once its own answer said 200",
       true, true, false},
      {"relp+tls", "relp+tls://HOST:PORT",
       "RELP inside TLS (imrelp with tls=\"on\"); the\n"
       "receiver's certificate is verified (see --tls-ca)",
       true, true, true},
      {"tcp", "tcp://HOST:PORT",
       "RFC 5424 over TCP, octet-counting framing (RFC\n"
       "6587); delivered once the peer's TCP acknowledged it",
       true, true, false},
      {"tls", "tls://HOST:PORT",
       "RFC 5425: octet counting inside TLS (imtcp with a\n"
       "TLS stream driver); delivered as tcp://",
       true, true, true},
      {"udp", "udp://HOST:PORT", "RFC 5424 datagrams, best effort: never waits, drops\nwhat the socket does not take (and counts them)",
       true, false, false},
      {"unix", "unix:PATH", "RFC 5424 datagrams to a local socket (/dev/log),\nbest effort as udp", false,
       false, false},
      {"-", "-", "JSON lines on standard output (as show --json)", false, true, false},
  };
  return schemes;
}

bool ParseTarget(const std::string& text, Target* target, std::string* why) {
  std::string schemes;
  for (const TargetScheme& s : TargetSchemes())
    if (os::kLocalDatagrams || std::strcmp(s.scheme, "unix") != 0)
      schemes += std::string(schemes.empty() ? "" : ", ") + s.syntax;
  *target = Target{};
  target->text = text;
  if (text == "-") {
    target->scheme = "-";
    return true;
  }
  if (text.rfind("unix:", 0) == 0 && text.rfind("unix://", 0) != 0) {
    if (!os::kLocalDatagrams) {
      *why = "unix: targets are not available here (no local datagram sockets); use udp://HOST:PORT";
      return false;
    }
    target->scheme = "unix";
    target->path = text.substr(5);
    if (target->path.empty()) {
      *why = "unix: needs a socket path";
      return false;
    }
    return true;
  }
  const std::size_t sep = text.find("://");
  const TargetScheme* scheme = nullptr;
  // The whole text before "://" has to match, so relp+tls is not taken for relp. Rows without
  // hostPort are skipped because the branches above deal with them.
  if (sep != std::string::npos)
    for (const TargetScheme& s : TargetSchemes())
      if (s.hostPort && text.compare(0, sep, s.scheme) == 0 && std::strlen(s.scheme) == sep) scheme = &s;
  if (scheme == nullptr) {
    *why = sep == std::string::npos
               ? "unknown target '" + text + "' (" + schemes + ")"
               : "unknown scheme '" + text.substr(0, sep) + "' (" + schemes + ")";
    return false;
  }
  target->scheme = scheme->scheme;
  const std::string rest = text.substr(sep + 3);
  std::size_t colon;
  // An IPv6 address holds colons of its own, so the brackets decide where it ends. In [::1]:514
  // the bracket closes at index 4, the host is the three characters ::1, and the port starts after
  // the colon at index 5.
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    // The size test has to come before the read of rest[close + 1], which is the colon that must
    // follow the bracket.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      *why = "target '" + text + "' needs [ADDRESS]:PORT";
      return false;
    }
    target->host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) {
      *why = "target '" + text + "' needs HOST:PORT";
      return false;
    }
    target->host = rest.substr(0, colon);
    // The split was made at the last colon, so another one in the host means an address without
    // brackets. In ::1:514 nothing tells whether 514 is the port or part of the address.
    if (target->host.find(':') != std::string::npos) {
      *why = "target '" + text + "': write an IPv6 address as [ADDRESS]:PORT";
      return false;
    }
  }
  target->port = rest.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(target->port.c_str(), &end, 10);
  // strtol accepts a sign, so a leading + or - is refused separately. A number too large for long
  // comes back as LONG_MAX and fails the upper limit, and 514/x fails because parsing stops at the
  // slash.
  if (target->host.empty() || target->port.empty() || *end != '\0' || port < 1 || port > 65535 ||
      target->port[0] == '+' || target->port[0] == '-') {
    *why = "target '" + text + "' needs a host and a port from 1 to 65535";
    return false;
  }
  return true;
}

namespace {

// Gives the index of a matching name, or else the number written in the text if it is not above
// most, or -1. The position in names is the code itself, so the entries must not be reordered:
// local3 and 19 both give 19.
int NamedNumber(const std::string& text, const std::vector<const char*>& names, int most) {
  // Empty entries only hold the place of codes without a name. They are skipped so that an empty
  // text cannot match one of them.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i][0] != '\0' && text == names[i]) return static_cast<int>(i);
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The limit is tested while the value is still a long, before the cast to int could cut it
  // short.
  if (text.empty() || *end != '\0' || text[0] == '+' || text[0] == '-' || value > most) return -1;
  return static_cast<int>(value);
}

}  // namespace

// The four empty entries keep local0 at 16. Codes 12 to 15 have no name here but are accepted as
// numbers.
int FacilityOf(const std::string& text) {
  static const std::vector<const char*> names = {
      "kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
      "uucp",   "cron",   "authpriv", "ftp",  "",       "",       "",       "",
      "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
  return NamedNumber(text, names, 23);
}

// Names must match in full and in lower case: warning gives 4, while warn gives -1.
int SeverityOf(const std::string& text) {
  static const std::vector<const char*> names = {"emerg",  "alert", "crit", "err",
                                                 "warning", "notice", "info", "debug"};
  return NamedNumber(text, names, 7);
}

// Each row sets exactly one of the three member pointers, and that choice selects the check in
// ReadConfig: number uses least and most, named calls check, and text only has to be non-empty.
// The pair 1, 0 marks a row without a range. A fallback passes through the same check as a given
// value, so it must satisfy its own row, and it replaces the initial value in Config, so the two
// should be kept equal.
const std::vector<OptionRow>& Options() {
  // A RELP or TCP batch is what one state write covers; the window is how
  // far sending runs ahead of the receiver's acknowledgements.
  static const std::vector<OptionRow> rows = {
      {"config", 'c', "FILE", nullptr, 1, 0,
       "read LOG, TARGET and options from FILE: lines\n"
       "'log = PATH', 'target = URL', 'OPTION = VALUE'\n"
       "('#' starts a comment); the command line wins",
       nullptr, &Config::configFile, nullptr, nullptr},
      {"state", 's', "FILE", nullptr, 1, 0,
       "keep the position of the last delivered record in\n"
       "FILE, replaced atomically after each acknowledged\n"
       "batch; a new run goes on after it",
       nullptr, &Config::stateFile, nullptr, nullptr},
      {"facility", 0, "NAME", "user", 1, 0,
       "kern user mail daemon auth syslog lpr news uucp\n"
       "cron authpriv ftp local0..local7, or 0..23",
       nullptr, nullptr, &Config::facility, FacilityOf},
      {"severity", 0, "NAME", "notice", 1, 0, "emerg alert crit err warning notice info debug,\nor 0..7",
       nullptr, nullptr, &Config::severity, SeverityOf},
      {"app-name", 0, "NAME", nullptr, 1, 0, "default: the log file's name without its extension", nullptr,
       &Config::appName, nullptr, nullptr},
      {"interval", 0, "MS", "100", 1, 60000, "longest pause between two looks at a log that\nstands still",
       &Config::intervalMs, nullptr, nullptr, nullptr},
      {"batch", 0, "N", "2000", 1, 100000, "records whose acknowledgement one state write\ncovers at most", &Config::batch,
       nullptr, nullptr, nullptr},
      {"window", 0, "N", "4000", 1, 200000, "most records sent and not yet acknowledged", &Config::window, nullptr,
       nullptr, nullptr},
      {"retry-max", 0, "MS", "5000", 10, 600000, "longest pause between reconnection attempts",
       &Config::retryMaxMs, nullptr, nullptr, nullptr},
      {"ack-timeout", 0, "MS", "10000", 100, 600000,
       "give a connection up when it acknowledged nothing\nfor this long",
       &Config::ackTimeoutMs, nullptr, nullptr, nullptr},
      {"tls-ca", 0, "FILE", nullptr, 1, 0,
       "trust only the authorities in FILE (PEM) for the\n"
       "receiver's certificate (default: the system's store)",
       nullptr, &Config::tlsCa, nullptr, nullptr},
      {"tls-peer-name", 0, "NAME", nullptr, 1, 0,
       "the name the receiver's certificate must carry\n"
       "(default: the target's host; an address: its IP)",
       nullptr, &Config::tlsPeerName, nullptr, nullptr},
      {"tls-cert", 0, "FILE", nullptr, 1, 0, "this client's certificate (PEM), for a receiver\nthat asks for one",
       nullptr, &Config::tlsCert, nullptr, nullptr},
      {"tls-key", 0, "FILE", nullptr, 1, 0, "the private key of --tls-cert (PEM)", nullptr, &Config::tlsKey,
       nullptr, nullptr},
      {"stats-every", 0, "SECONDS", nullptr, 1, 86400,
       "a line of figures on standard error this often:\n"
       "records delivered, lost, retried, and read from\n"
       "the ring but not delivered yet (SIGUSR1: at once)",
       &Config::statsEverySec, nullptr, nullptr, nullptr},
  };
  return rows;
}

// Joins fixed paragraphs with one entry per table row. The line breaks inside a row's help are
// kept as they are; nothing is wrapped here, so long lines must be broken in the table.
std::string HelpText() {
  std::string help =
      "Usage: rimla ship [OPTIONS] LOG TARGET\n"
      "Follows LOG and sends every record once, oldest first, to TARGET:\n";
  auto indented = [](const std::string& first, const char* text, std::size_t column) {
    std::string out, pad(column, ' ');
    std::string line = first;
    if (line.size() > column) {
      out += first.substr(0, first.find_last_not_of(' ') + 1) + "\n";
      line = pad;
    }
    if (line.size() < column) line.resize(column, ' ');
    // The end of the text flushes a line just as a newline does, so the last help line needs no
    // '\n' of its own. Each line after the first starts from the blank padding.
    for (const char* p = text;; ++p) {
      if (*p == '\n' || *p == '\0') {
        out += line + "\n";
        line = pad;
        if (*p == '\0') break;
        continue;
      }
      line.push_back(*p);
    }
    return out;
  };
  for (const TargetScheme& s : TargetSchemes())
    if (os::kLocalDatagrams || std::strcmp(s.scheme, "unix") != 0)
      help += indented("  " + std::string(s.syntax) + "  ", s.help, 20);
  help +=
      "Each record becomes one RFC 5424 message: the time from its stamp (the year\n"
      "inferred, the local UTC offset), this host's name, the app name, and\n"
      "structured data [rimla@32473 log=.. slot=.. slots=.. id=..]; id is a hash\n"
      "of path, slot and text that lets a receiver drop duplicates.  The text is\n"
      "sent as UTF-8 with a byte-order mark, converted from the log's code page.\n"
      "Options:\n";
  for (const OptionRow& o : Options()) {
    std::string head = "  --" + std::string(o.name) + " " + o.value;
    std::string text = o.help;
    if (o.fallback != nullptr) {
      const std::size_t last = text.rfind('\n');
      const std::string tail = std::string(" (default ") + o.fallback + ")";
      // Only the last help line counts, since the default is appended to it. With 22 columns of
      // indent, 57 characters end at column 79. For --window the help has 42 characters and "
      // (default 4000)" has 15, which just fits; one more would move the default to a new line
      // without its leading blank.
      if (text.size() - (last == std::string::npos ? 0 : last + 1) + tail.size() > 57)
        text += "\n" + tail.substr(1);
      else
        text += tail;
    }
    // At least two blanks must separate the option from its help. "  --tls-peer-name NAME" is 22
    // characters long, so it is written alone and the emptied head becomes plain padding for the
    // help below it.
    if (head.size() + 2 > 22) {
      help += head + "\n";
      head.clear();
    }
    help += indented(head, text.c_str(), 22);
  }
  help +=
      "When records went by unread (the ring went round past the position, or the\n"
      "log was emptied or made anew), the first message (MSGID LOSS) says so and\n"
      "how many at the least; the oldest records still in the ring follow.  A lost\n"
      "connection is retried with backoff; what was not acknowledged is sent\n"
      "again, so a receiver may see a duplicate, never a gap.  SIGTERM and SIGINT\n"
      "stop sending, wait a moment for the acknowledgements due, keep the state\n"
      "and exit 0.  Exit status 2 for a bad target or option, 1 for a failure.\n"
      "Over TLS, a receiver's certificate that does not verify (authority, dates,\n"
      "name) ends the run with status 1 before any record is sent; met again at\n"
      "a reconnect, it is reported and retried, never sent to.\n";
  help += os::kHelpNote;
  return help;
}

std::string DefaultAppName(const std::string& log) {
  const std::size_t slash = log.find_last_of(os::kPathSeparators);
  std::string app = log.substr(slash == std::string::npos ? 0 : slash + 1);
  if (app.rfind('.') != std::string::npos && app.rfind('.') > 0) app.resize(app.rfind('.'));
  return app.empty() ? "rimla" : app;
}

// Checks names, repeats and missing values, but not what the values mean: ReadConfig does that
// after merging, with the same checks as for the command line. When it returns false, settings
// holds the lines accepted before the bad one.
bool ReadSettings(const std::string& text, const std::string& file,
                  std::vector<std::pair<std::string, std::string>>* settings, std::string* why) {
  // Removing '\r' as well lets files with CRLF line ends be read.
  auto trim = [](std::string t) {
    const std::size_t first = t.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return t.substr(first, t.find_last_not_of(" \t\r") - first + 1);
  };
  settings->clear();
  std::size_t start = 0;
  // The <= lets the loop reach a last line without a newline, and an empty text counts as one
  // blank line. Setting start to end + 1 passes the size after the last line, which ends the loop.
  // Blank and comment lines are numbered too, so the reported number matches an editor's.
  for (int number = 1; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(start, end - start));
    start = end + 1;
    // A '#' counts only as the first character after blanks; further along it belongs to the
    // value.
    if (line.empty() || line[0] == '#') continue;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    // The first '=' splits the line, so a value may contain more of them: state = a=b gives the
    // value a=b.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      *why = where + "'" + line + "' is no 'NAME = VALUE'";
      return false;
    }
    const std::string name = trim(line.substr(0, equals)), value = trim(line.substr(equals + 1));
    bool known = name == "log" || name == "target";
    // The config option is left out, so one settings file cannot name another.
    for (const OptionRow& o : Options()) known = known || (name == o.name && name != "config");
    if (!known) {
      *why = where + "unknown setting '" + name + "' (log, target or an option's name without --)";
      return false;
    }
    if (value.empty()) {
      *why = where + name + " needs a value";
      return false;
    }
    for (const auto& [seen, _] : *settings)
      if (seen == name) {
        *why = where + name + " is given twice";
        return false;
      }
    settings->emplace_back(name, value);
  }
  return true;
}

// Help is answered before a parse error is reported. The config is reset only once two places are
// known, and a later failure can leave it partly filled, so it is usable only after a return of 0.
int ReadConfig(int argc, char** argv, Config* config, std::string* message) {
  std::vector<OptionSpec> specs;
  for (const OptionRow& o : Options()) specs.push_back({o.name, o.letter, true});
  Arguments args = ParseArguments(argc, argv, 2, specs);
  if (args.has("help")) {
    *message = HelpText();
    return -1;
  }
  if (!args.error.empty()) {
    *message = args.error;
    return 2;
  }
  // A configuration file's settings come under the command line's.
  std::vector<std::pair<std::string, std::string>> settings;
  if (args.has("config")) {
    std::string text, why;
    if (!os::ReadSmallFile(args.get("config"), 1 << 20, &text, &why) ||
        !ReadSettings(text, args.get("config"), &settings, &why)) {
      *message = why;
      return 2;
    }
    // Fills in only what the command line left open: with batch = 500 in the file and --batch 100
    // given, 100 stays. From here on both sources look alike, so a bad value from the file is
    // reported under its -- name.
    for (const auto& [name, value] : settings)
      if (!args.has(name)) args.options[name] = value;
  }
  std::vector<std::string> places = args.positional;
  // The file's log and target are used as a pair, and only when no place was given on the command
  // line. A single positional argument is an error even if the file names the other place.
  if (places.empty() && args.has("log") && args.has("target")) places = {args.get("log"), args.get("target")};
  if (places.size() != 2) {
    *message = args.has("config") ? "ship needs LOG and TARGET (or log and target in " + args.get("config") + ")"
                                  : "ship needs LOG and TARGET";
    return 2;
  }
  *config = Config{};
  config->log = places[0];
  if (!ParseTarget(places[1], &config->target, message)) return 2;
  for (const OptionRow& o : Options()) {
    // An option neither given nor defaulted keeps its initial value from Config. That is how
    // statsEverySec stays 0, a value its range of 1 to 86400 does not let a user enter.
    if (!args.has(o.name) && o.fallback == nullptr) continue;
    const std::string value = args.has(o.name) ? args.get(o.name) : o.fallback;
    if (o.number != nullptr) {
      char* end = nullptr;
      const long number = std::strtol(value.c_str(), &end, 10);
      // Trailing characters, as in 2000x, leave *end on the x and are refused. An overflowing
      // number becomes LONG_MAX or LONG_MIN, which lies outside the ranges in the table.
      if (value.empty() || *end != '\0' || number < o.least || number > o.most) {
        *message = "--" + std::string(o.name) + " must be from " + std::to_string(o.least) + " to " +
                   std::to_string(o.most);
        return 2;
      }
      config->*o.number = number;
    } else if (o.named != nullptr) {
      // The function is called without a null test, so a row that sets named must also set check.
      const int number = o.check(value);
      if (number < 0) {
        *message = "unknown " + std::string(o.name) + " '" + value + "'";
        return 2;
      }
      config->*o.named = number;
    } else {
      // An empty string in Config means "not given", and the TLS checks below rely on that, so an
      // empty value cannot be let in.
      if (value.empty()) {
        *message = "--" + std::string(o.name) + " needs a value";
        return 2;
      }
      config->*o.text = value;
    }
  }
  bool tls = false;
  for (const TargetScheme& s : TargetSchemes())
    if (config->target.scheme == s.scheme) tls = s.tls;
  const char* tlsOption = !config->tlsCa.empty()         ? "--tls-ca"
                          : !config->tlsPeerName.empty() ? "--tls-peer-name"
                          : !config->tlsCert.empty()     ? "--tls-cert"
                          : !config->tlsKey.empty()      ? "--tls-key"
                                                         : nullptr;
  if (!tls && tlsOption != nullptr) {
    *message = std::string(tlsOption) + " applies only to tls:// and relp+tls:// targets";
    return 2;
  }
  // The comparison is true when exactly one of the two is set; both or neither pass.
  if (config->tlsCert.empty() != config->tlsKey.empty()) {
    *message = "--tls-cert and --tls-key go together";
    return 2;
  }
  // The order must follow the fields of TlsSettings (ca, peerName, cert, key). All four are
  // strings, so a swap would still compile. ParseTarget resets the whole target, so this has to
  // come after it.
  config->target.tls = {config->tlsCa, config->tlsPeerName, config->tlsCert, config->tlsKey};
  if (config->appName.empty()) config->appName = DefaultAppName(config->log);
  // A batch of 10000 with the default window of 4000 raises the window to 10000, without a
  // message. The largest batch, 100000, is still inside the window's own range.
  if (config->window < config->batch) config->window = config->batch;
  return 0;
}

}  // namespace rimla_tool::ship
