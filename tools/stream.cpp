// stream.cpp -- show and ship: the ring read as a stream through
// librimla_reader, written as text, as JSON lines, or as RFC 5424 syslog
// messages to a receiver.
#include "stream.h"

// rimla.exe has show and not ship (see os.h): the sockets and librelp
// are built in only where ship is.
#ifndef RIMLA_TOOL_NO_SHIP
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli.h"
#include "ring.h"
#include "os.h"
#ifndef RIMLA_TOOL_NO_SHIP
// librelp's header declares C functions without saying so.
extern "C" {
#include <librelp.h>
}
#endif
#include "rimla_reader.h"

namespace rimla_tool {

volatile std::sig_atomic_t g_stop = 0;

namespace {

void OnStop(int) { g_stop = 1; }

// Waits `ms` milliseconds, or less when a stop signal arrives.
void Pause(long ms) {
  for (long left = ms; left > 0 && !g_stop; left -= 50) {
    long step = left < 50 ? left : 50;
    os::SleepMs(step);
  }
}

std::string Utf8(const char* text, std::size_t length, int* replaced) {
  std::string out(length * 4 + 1, '\0');
  std::size_t written = 0;
  int r = RimlaReader_ToUtf8(text, length, out.data(), out.size(), &written);
  out.resize(written);
  if (replaced != nullptr) *replaced = r < 0 ? 0 : r;
  return out;
}

std::string Hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// What a record says about itself, in UTF-8.
struct RecordFacts {
  std::string message;  // the text after the stamp
  std::string stamp;    // as written, without its trailing blank; empty when none
  std::string time;     // full ISO 8601 local time; empty when no stamp
  int replaced = 0;     // bytes that did not convert
  std::string id;
};

RecordFacts FactsOf(const std::string& path, const RimlaRecord& r) {
  RecordFacts facts;
  const char* body = r.text + r.stampLength;
  facts.message = Utf8(body, r.length - r.stampLength, &facts.replaced);
  if (r.stampLength != 0) {
    facts.stamp.assign(r.text, r.stampLength - 1);
    char iso[32];
    if (RimlaReader_StampTime(facts.stamp.c_str(), static_cast<std::int64_t>(std::time(nullptr)),
                              iso, sizeof iso) == 0)
      facts.time = iso;
  }
  facts.id = Hex64(RimlaReader_RecordId(path.c_str(), r.firstSlot, r.text, r.length));
  return facts;
}

std::string JsonOfRecord(const std::string& path, const RimlaRecord& r) {
  RecordFacts facts = FactsOf(path, r);
  nlohmann::ordered_json object;
  object["log"] = Utf8(path.data(), path.size(), nullptr);
  object["slot"] = r.firstSlot;
  object["slots"] = r.slots;
  object["stamp"] = facts.stamp.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(facts.stamp);
  object["time"] = facts.time.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(facts.time);
  object["text"] = facts.message;
  object["replaced"] = facts.replaced;
  object["id"] = facts.id;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* CauseName(int cause) {
  return cause == RIMLA_LOSS_RESET ? "reset" : "overwritten";
}

std::string LossSentence(const RimlaLoss& loss) {
  if (loss.cause == RIMLA_LOSS_RESET)
    return "the log was emptied or its Len or Max changed; records written before may be lost";
  if (loss.recordsAtLeast == 0)
    return "the ring went round since the last look; records may have been overwritten unread";
  return "at least " + std::to_string(loss.recordsAtLeast) + " record(s) were overwritten before "
         "they could be read (at least " + std::to_string(loss.slotsAtLeast) + " slot(s))";
}

std::string JsonOfLoss(const std::string& path, const RimlaLoss& loss) {
  nlohmann::ordered_json object;
  object["log"] = Utf8(path.data(), path.size(), nullptr);
  object["loss"] = CauseName(loss.cause);
  object["records_at_least"] = loss.recordsAtLeast;
  object["slots_at_least"] = loss.slotsAtLeast;
  object["message"] = LossSentence(loss);
  return object.dump();
}

struct ReaderHandle {
  RimlaReader* reader = nullptr;
  ~ReaderHandle() { RimlaReader_Close(reader); }
};

const char* ReaderError(int number) {
  switch (number) {
    case RIMLA_READER_ERR_OPEN: return "the log file does not exist or does not open for reading";
    case RIMLA_READER_ERR_HEADER: return "the header line does not parse";
    case RIMLA_READER_ERR_NOMEM: return "no memory";
    default: return "the reader failed";
  }
}

int SayReaderError(const char* command, const std::string& path, int number) {
  // A log that does not open is named by its cause, once.
  if (path.empty()) {
    std::fprintf(stderr, "%s: LOG is an empty path\n", command);
    return 2;
  }
  const std::string why =
      number == RIMLA_READER_ERR_OPEN || path.empty() ? WhyNotOpen(path, false) : "";
  if (!why.empty()) {
    std::fprintf(stderr, "%s: %s: %s (error %d)\n", command, path.c_str(), why.c_str(), number);
    return 1;
  }
  std::fprintf(stderr, "%s: %s: error %d: %s\n", command, path.c_str(), number, ReaderError(number));
  return 1;
}

}  // namespace

void CatchStopSignals() { os::CatchStop(OnStop); }

// ---- show -------------------------------------------------------------------

int ShowStream(const std::string& path, const ShowOptions& options) {
  int error = 0;
  ReaderHandle handle;
  handle.reader = RimlaReader_Open(path.c_str(), &error);
  if (handle.reader == nullptr) return SayReaderError("rimla show", path, error);
  auto print = [&](int count) {
    RimlaLoss loss;
    RimlaReader_Loss(handle.reader, &loss);
    if (loss.cause != RIMLA_LOSS_NONE) {
      std::fflush(stdout);
      if (options.json) std::printf("%s\n", JsonOfLoss(path, loss).c_str());
      else std::fprintf(stderr, "rimla show: %s\n", LossSentence(loss).c_str());
    }
    for (int i = 0; i < count; ++i) {
      const RimlaRecord* r = RimlaReader_Record(handle.reader, static_cast<std::size_t>(i));
      if (options.json) {
        std::printf("%s\n", JsonOfRecord(path, *r).c_str());
        continue;
      }
      if (options.slots) std::printf("%6u ", r->firstSlot);
      std::fwrite(r->text, 1, r->length, stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
  };
  if (options.follow) CatchStopSignals();
  int count = RimlaReader_Look(handle.reader, options.follow ? 0 : RIMLA_LOOK_FINAL);
  if (count < 0) return SayReaderError("rimla show", path, -count);
  print(count);
  if (!options.follow) return 0;
  while (!g_stop) {
    Pause(options.intervalMs);
    // A failed look (a header caught half rewritten by a writer without the
    // lock) changes nothing; the next one tries again.
    count = RimlaReader_Look(handle.reader, g_stop ? RIMLA_LOOK_FINAL : 0);
    if (count >= 0) print(count);
  }
  count = RimlaReader_Look(handle.reader, RIMLA_LOOK_FINAL);
  if (count > 0) print(count);
  return 0;
}

// ---- ship -------------------------------------------------------------------
#ifndef RIMLA_TOOL_NO_SHIP

namespace {

const char kShipHelp[] =
    "Usage: rimla ship [OPTIONS] LOG TARGET\n"
    "Follows LOG and sends every record once, oldest first, to TARGET:\n"
    "  relp://HOST:PORT  RELP (as rsyslog's imrelp receives it); a record counts\n"
    "                    as delivered once the server has acknowledged it\n"
    "  tcp://HOST:PORT   RFC 5424 over TCP, octet-counting framing (RFC 6587);\n"
    "                    delivered once the peer's TCP has acknowledged the bytes\n"
    "  udp://HOST:PORT   RFC 5424 datagrams, best effort\n"
    "  unix:PATH         RFC 5424 datagrams to a local socket (/dev/log), best effort\n"
    "  -                 JSON lines on standard output (as show --json)\n"
    "Each record becomes one RFC 5424 message: the time from its stamp (the year\n"
    "inferred, the local UTC offset), this host's name, the app name, and\n"
    "structured data [rimla@32473 log=.. slot=.. slots=.. id=..]; id is a hash\n"
    "of path, slot and text that lets a receiver drop duplicates.  The text is\n"
    "sent as UTF-8 with a byte-order mark, converted from the log's code page.\n"
    "Options:\n"
    "  --state FILE      keep the position of the last delivered record in FILE,\n"
    "                    written atomically after each acknowledged batch; a new\n"
    "                    run goes on after it\n"
    "  --facility NAME   kern user mail daemon auth syslog lpr news uucp cron\n"
    "                    authpriv ftp local0..local7, or 0..23 (default user)\n"
    "  --severity NAME   emerg alert crit err warning notice info debug, or 0..7\n"
    "                    (default notice)\n"
    "  --app-name NAME   default: the log file's name without its extension\n"
    "  --interval MS     how often the log is looked at (default 100)\n"
    "  --batch N         most records per batch (default 2000)\n"
    "  --retry-max MS    longest pause between reconnection attempts (default 5000)\n"
    "When the ring went round past the position while nothing shipped, the first\n"
    "message (MSGID LOSS) says how many records were lost at the least; the oldest\n"
    "records still in the ring follow.  A lost connection is retried with backoff;\n"
    "what was not acknowledged is sent again, so a receiver may see a duplicate,\n"
    "never a gap.  SIGTERM and SIGINT finish the current batch, write the state\n"
    "and exit 0.  Exit status 2 for a bad target or option, 1 for a failure.\n";

int ShipUsage(const std::string& text) {
  std::fprintf(stderr, "rimla ship: %s\nTry 'rimla ship --help'.\n", text.c_str());
  return 2;
}

int NamedNumber(const std::string& text, const std::vector<std::string>& names, int most) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (text == names[i] && !names[i].empty()) return static_cast<int>(i);
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0 || value > most) return -1;
  return static_cast<int>(value);
}

int FacilityOf(const std::string& text) {
  static const std::vector<std::string> names = {
      "kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron",
      "authpriv", "ftp", "", "", "", "", "local0", "local1", "local2", "local3", "local4",
      "local5", "local6", "local7"};
  return NamedNumber(text, names, 23);
}

int SeverityOf(const std::string& text) {
  static const std::vector<std::string> names = {"emerg", "alert", "crit", "err", "warning",
                                                 "notice", "info", "debug"};
  return NamedNumber(text, names, 7);
}

long NumberOption(const Arguments& args, const char* name, long fallback, long least, long most,
                  bool* bad) {
  if (!args.has(name)) return fallback;
  const std::string text = args.get(name);
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < least || value > most) *bad = true;
  return value;
}

// A header field of RFC 5424: printable US-ASCII without blanks, at most
// `most` characters; "-" when nothing is left.
std::string HeaderField(const std::string& text, std::size_t most) {
  std::string out;
  for (char c : text) {
    if (out.size() >= most) break;
    out.push_back(c > 32 && c < 127 ? c : '_');
  }
  return out.empty() ? "-" : out;
}

// A PARAM-VALUE: '"', '\' and ']' escaped with a backslash.
std::string ParamValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string NowIso() {
  char iso[64];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff, minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return iso;
}

struct MessageFormat {
  int priority = 13;
  std::string host;
  std::string app;
  std::string path;      // as given, for the reader and the record id
  std::string pathUtf8;  // for the structured data
};

const char kBom[] = "\xEF\xBB\xBF";

std::string SyslogOfRecord(const MessageFormat& f, const RimlaRecord& r) {
  RecordFacts facts = FactsOf(f.path, r);
  std::string m = "<" + std::to_string(f.priority) + ">1 " + (facts.time.empty() ? "-" : facts.time) +
                  " " + f.host + " " + f.app + " - - [rimla@32473 log=\"" + ParamValue(f.pathUtf8) +
                  "\" slot=\"" + std::to_string(r.firstSlot) + "\" slots=\"" +
                  std::to_string(r.slots) + "\" id=\"" + facts.id + "\"";
  if (facts.replaced != 0) m += " replaced=\"" + std::to_string(facts.replaced) + "\"";
  m += "] ";
  m += kBom;
  m += facts.message;
  return m;
}

std::string SyslogOfLoss(const MessageFormat& f, const RimlaLoss& loss) {
  return "<" + std::to_string(f.priority) + ">1 " + NowIso() + " " + f.host + " " + f.app +
         " - LOSS [rimlaLoss@32473 log=\"" + ParamValue(f.pathUtf8) + "\" cause=\"" +
         CauseName(loss.cause) + "\" recordsAtLeast=\"" + std::to_string(loss.recordsAtLeast) +
         "\" slotsAtLeast=\"" + std::to_string(loss.slotsAtLeast) + "\"] " + kBom +
         LossSentence(loss);
}

// ---- transports ----

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends every message; true once they count as delivered.  On false,
  // `why` says what failed and the connection is dropped.  `idle` is called
  // now and then while an acknowledgement is awaited, so that the ring is
  // still read meanwhile.
  virtual bool Deliver(const std::vector<const std::string*>& messages, std::string* why,
                       const std::function<void()>& idle) = 0;
};

class StdoutTransport : public Transport {
 public:
  bool Deliver(const std::vector<const std::string*>& messages, std::string* why,
               const std::function<void()>&) override {
    for (const std::string* m : messages) {
      std::fwrite(m->data(), 1, m->size(), stdout);
      std::fputc('\n', stdout);
    }
    if (std::fflush(stdout) != 0) {
      *why = std::strerror(errno);
      return false;
    }
    return true;
  }
};

// The addresses of HOST:PORT, `type` SOCK_STREAM or SOCK_DGRAM.
int Connect(const std::string& host, const std::string& port, int type, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) {
    *why = std::string("cannot resolve ") + host + ": " + gai_strerror(status);
    return -1;
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // A connection attempt waits at most two seconds.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int done = connect(fd, a->ai_addr, a->ai_addrlen);
    if (done != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      if (poll(&p, 1, 2000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
          error == 0)
        done = 0;
      else
        errno = error != 0 ? error : ETIMEDOUT;
    }
    if (done != 0) {
      *why = std::string("cannot connect to ") + host + ":" + port + ": " + std::strerror(errno);
      close(fd);
      fd = -1;
      continue;
    }
    fcntl(fd, F_SETFL, flags);
  }
  freeaddrinfo(found);
  return fd;
}

bool SendAll(int fd, const std::string& data, std::string* why) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = std::string("send failed: ") + std::strerror(errno);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

class TcpTransport : public Transport {
 public:
  TcpTransport(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}
  ~TcpTransport() override { Drop(); }
  bool Deliver(const std::vector<const std::string*>& messages, std::string* why,
               const std::function<void()>& idle) override {
    if (fd_ < 0 && (fd_ = Connect(host_, port_, SOCK_STREAM, why)) < 0) return false;
    std::string frames;
    for (const std::string* m : messages) frames += std::to_string(m->size()) + " " + *m;
    if (!SendAll(fd_, frames, why)) return Drop();
    // Delivered once the peer's TCP has acknowledged every byte: the send
    // queue is empty.  A peer that went away shows as an error or a hang-up.
    // A receiver may delay its last acknowledgement by tens of
    // milliseconds; the ring is read in the meantime.
    for (int waited = 0; waited < 10000; waited += 2) {
      int queued = 0, error = 0;
      socklen_t size = sizeof error;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        *why = std::string("connection lost: ") + std::strerror(error);
        return Drop();
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
        char scratch[256];
        if (recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) <= 0) {
          *why = "the receiver closed the connection";
          return Drop();
        }
      }
      if (ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0) return true;
      idle();
      struct timespec pause = {0, 2000000L};
      nanosleep(&pause, nullptr);
    }
    *why = "the receiver acknowledged nothing for 10 seconds";
    return Drop();
  }

 private:
  bool Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  std::string host_, port_;
  int fd_ = -1;
};

class DatagramTransport : public Transport {
 public:
  // Either HOST and PORT (UDP) or a local socket path.
  DatagramTransport(std::string host, std::string port, std::string local)
      : host_(std::move(host)), port_(std::move(port)), local_(std::move(local)) {}
  ~DatagramTransport() override {
    if (fd_ >= 0) close(fd_);
  }
  bool Deliver(const std::vector<const std::string*>& messages, std::string* why,
               const std::function<void()>&) override {
    if (fd_ < 0 && !Open(why)) return false;
    for (const std::string* m : messages) {
      if (send(fd_, m->data(), m->size(), MSG_NOSIGNAL) < 0) {
        *why = std::string("send failed: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return false;
      }
    }
    return true;
  }

 private:
  bool Open(std::string* why) {
    if (local_.empty()) {
      fd_ = Connect(host_, port_, SOCK_DGRAM, why);
      return fd_ >= 0;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (local_.size() >= sizeof address.sun_path) {
      *why = "socket path too long";
      return false;
    }
    std::memcpy(address.sun_path, local_.c_str(), local_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return true;
    *why = local_ + ": " + std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  std::string host_, port_, local_;
  int fd_ = -1;
};

// librelp reports trouble through callbacks; a batch whose session saw any
// counts as not acknowledged.
bool g_relpTrouble = false;
std::string g_relpWhy;
void RelpDebug(char*, ...) {}
void RelpOnError(void*, char* object, char* message, relpRetVal code) {
  g_relpTrouble = true;
  g_relpWhy = std::string(object != nullptr ? object : "") + ": " + (message != nullptr ? message : "") +
              " (" + std::to_string(code) + ")";
}
void RelpOnGenericError(char* object, char* message, relpRetVal code) {
  RelpOnError(nullptr, object, message, code);
}

class RelpTransport : public Transport {
 public:
  RelpTransport(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}
  ~RelpTransport() override {
    if (engine_ != nullptr) relpEngineDestruct(&engine_);
  }
  bool Setup(std::string* why) {
    if (relpEngineConstruct(&engine_) != RELP_RET_OK) {
      *why = "cannot set up librelp";
      return false;
    }
    relpEngineSetDbgprint(engine_, RelpDebug);
    relpEngineSetEnableCmd(engine_, reinterpret_cast<unsigned char*>(const_cast<char*>("syslog")),
                           eRelpCmdState_Required);
    relpEngineSetOnErr(engine_, RelpOnError);
    relpEngineSetOnGenericErr(engine_, RelpOnGenericError);
    return true;
  }
  // The session runs in a thread of its own while this one goes on
  // reading the ring through `idle`: librelp's calls wait for the server,
  // and a writer at full speed turns a small ring round in milliseconds.
  // The two share nothing but the batch, whose messages stay where they
  // are while the reader adds to the end of the queue.
  bool Deliver(const std::vector<const std::string*>& messages, std::string* why,
               const std::function<void()>& idle) override {
    bool ok = false;
    std::atomic<bool> done{false};
    // The stop signals are taken by this thread, never in the middle of
    // one of librelp's calls.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    std::thread sender;
    try {
      sender = std::thread([&] {
        ok = Session(messages, why);
        done = true;
      });
    } catch (const std::system_error&) {
      // No thread to be had: the session runs here, and the ring waits.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!sender.joinable()) return Session(messages, why);
    while (!done) {
      idle();
      struct timespec pause = {0, 2000000L};
      nanosleep(&pause, nullptr);
    }
    sender.join();
    return ok;
  }

 private:
  // One session per batch.  RELP answers every command in order, so the
  // answer to the closing command, which librelp waits for before the
  // session goes, means every message of the batch was acknowledged.
  bool Session(const std::vector<const std::string*>& messages, std::string* why) {
    g_relpTrouble = false;
    relpClt_t* client = nullptr;
    if (relpEngineCltConstruct(engine_, &client) != RELP_RET_OK) {
      *why = "cannot make a RELP client";
      return false;
    }
    relpCltSetTimeout(client, 5);
    relpCltSetConnTimeout(client, 2);
    relpCltSetWindowSize(client, static_cast<int>(messages.size()) + 16);
    bool ok = relpCltConnect(client, 0, reinterpret_cast<unsigned char*>(port_.data()),
                             reinterpret_cast<unsigned char*>(host_.data())) == RELP_RET_OK;
    if (!ok) *why = "cannot open a RELP session with " + host_ + ":" + port_;
    for (std::size_t i = 0; ok && i < messages.size(); ++i) {
      relpRetVal status = relpCltSendSyslog(
          client, reinterpret_cast<unsigned char*>(const_cast<char*>(messages[i]->data())),
          messages[i]->size());
      if (status != RELP_RET_OK) {
        ok = false;
        *why = "RELP send failed (" + std::to_string(status) + ")";
      }
    }
    relpEngineCltDestruct(engine_, &client);
    if (ok && g_relpTrouble) {
      ok = false;
      *why = "RELP session broke before every message was acknowledged: " + g_relpWhy;
    }
    return ok;
  }

  std::string host_, port_;
  relpEngine_t* engine_ = nullptr;
};

struct Target {
  std::string scheme;  // relp tcp udp unix -
  std::string host, port, path;
};

bool ParseTarget(const std::string& text, Target* target, std::string* why) {
  if (text == "-") {
    target->scheme = "-";
    return true;
  }
  if (text.rfind("unix:", 0) == 0) {
    target->scheme = "unix";
    target->path = text.substr(5);
    if (target->path.empty()) {
      *why = "unix: needs a socket path";
      return false;
    }
    return true;
  }
  std::size_t sep = text.find("://");
  if (sep == std::string::npos) {
    *why = "unknown target '" + text + "' (relp://HOST:PORT, tcp://HOST:PORT, udp://HOST:PORT, unix:PATH or -)";
    return false;
  }
  target->scheme = text.substr(0, sep);
  if (target->scheme != "relp" && target->scheme != "tcp" && target->scheme != "udp") {
    *why = "unknown scheme '" + target->scheme + "' (relp, tcp or udp)";
    return false;
  }
  std::string rest = text.substr(sep + 3);
  std::size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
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
  }
  target->port = rest.substr(colon + 1);
  char* end = nullptr;
  long port = std::strtol(target->port.c_str(), &end, 10);
  if (target->host.empty() || target->port.empty() || *end != '\0' || port < 1 || port > 65535) {
    *why = "target '" + text + "' needs a host and a port from 1 to 65535";
    return false;
  }
  return true;
}

// ---- state file ----

bool ReadState(const std::string& file, RimlaPosition* position, bool* exists, std::string* why) {
  std::FILE* f = std::fopen(file.c_str(), "r");
  *exists = f != nullptr;
  if (f == nullptr) {
    if (errno == ENOENT) return true;
    *why = file + ": " + std::strerror(errno);
    return false;
  }
  unsigned len = 0, max = 0, last = 0, slots = 0;
  unsigned long long hash = 0;
  int got = std::fscanf(f, "rimla-ship 1 len %u max %u slot %u slots %u hash %llx", &len, &max,
                        &last, &slots, &hash);
  std::fclose(f);
  if (got != 5) {
    *why = file + ": not a state file of rimla ship";
    return false;
  }
  *position = RimlaPosition{len, max, last, slots, hash};
  return true;
}

// Temporary file, fsync, rename, fsync of the folder: a crash leaves the
// old state or the new one, never a torn one.
bool WriteState(const std::string& file, const RimlaPosition& p, std::string* why) {
  const std::string temporary = file + ".tmp";
  char text[160];
  int length = std::snprintf(text, sizeof text, "rimla-ship 1 len %u max %u slot %u slots %u hash %016llx\n",
                             p.len, p.max, p.lastSlot, p.slots,
                             static_cast<unsigned long long>(p.hash));
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, text, static_cast<std::size_t>(length)) == length && fsync(fd) == 0;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) {
    *why = file + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  std::string folder = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

struct Outgoing {
  std::string message;
  bool hasPosition = false;
  RimlaPosition end{};
};

}  // namespace

int CmdShip(int argc, char** argv) {
  Arguments args = ParseArguments(argc, argv, 2,
                                  {{"state", 's', true},
                                   {"facility", 0, true},
                                   {"severity", 0, true},
                                   {"app-name", 0, true},
                                   {"interval", 0, true},
                                   {"batch", 0, true},
                                   {"retry-max", 0, true}});
  if (args.has("help")) {
    std::fputs(kShipHelp, stdout);
    return 0;
  }
  if (!args.error.empty()) return ShipUsage(args.error);
  if (args.positional.size() != 2) return ShipUsage("ship needs LOG and TARGET");
  const std::string path = args.positional[0];
  Target target;
  std::string why;
  if (!ParseTarget(args.positional[1], &target, &why)) return ShipUsage(why);
  const int facility = FacilityOf(args.get("facility", "user"));
  if (facility < 0) return ShipUsage("unknown facility '" + args.get("facility") + "'");
  const int severity = SeverityOf(args.get("severity", "notice"));
  if (severity < 0) return ShipUsage("unknown severity '" + args.get("severity") + "'");
  bool bad = false;
  const long interval = NumberOption(args, "interval", 100, 1, 60000, &bad);
  if (bad) return ShipUsage("--interval must be from 1 to 60000");
  // A RELP batch is one session, whose opening and closing answers cost
  // about as much as a few hundred messages: 2000 a batch delivered 56,000
  // records a second to a local rsyslogd where 500 delivered 33,000.
  const long batchMost = NumberOption(args, "batch", 2000, 1, 10000, &bad);
  if (bad) return ShipUsage("--batch must be from 1 to 10000");
  const long retryMost = NumberOption(args, "retry-max", 5000, 10, 600000, &bad);
  if (bad) return ShipUsage("--retry-max must be from 10 to 600000");

  MessageFormat format;
  format.priority = facility * 8 + severity;
  format.path = path;
  format.pathUtf8 = Utf8(path.data(), path.size(), nullptr);
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  format.host = HeaderField(host, 255);
  std::string app = args.get("app-name");
  if (app.empty()) {
    app = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (app.rfind('.') != std::string::npos && app.rfind('.') > 0) app.resize(app.rfind('.'));
    if (app.empty()) app = "rimla";
  }
  format.app = HeaderField(app, 48);

  const std::string stateFile = args.get("state");
  RimlaPosition resume{};
  bool resumed = false;
  if (!stateFile.empty() && !ReadState(stateFile, &resume, &resumed, &why)) {
    std::fprintf(stderr, "rimla ship: %s\n", why.c_str());
    return 1;
  }

  int error = 0;
  ReaderHandle handle;
  handle.reader = RimlaReader_Open(path.c_str(), &error);
  if (handle.reader == nullptr) return SayReaderError("rimla ship", path, error);
  if (resumed) RimlaReader_Resume(handle.reader, &resume);

  std::unique_ptr<Transport> transport;
  if (target.scheme == "-") {
    transport = std::make_unique<StdoutTransport>();
  } else if (target.scheme == "tcp") {
    transport = std::make_unique<TcpTransport>(target.host, target.port);
  } else if (target.scheme == "udp") {
    transport = std::make_unique<DatagramTransport>(target.host, target.port, "");
  } else if (target.scheme == "unix") {
    transport = std::make_unique<DatagramTransport>("", "", target.path);
  } else {
    auto relp = std::make_unique<RelpTransport>(target.host, target.port);
    if (!relp->Setup(&why)) {
      std::fprintf(stderr, "rimla ship: %s\n", why.c_str());
      return 1;
    }
    transport = std::move(relp);
  }
  const bool json = target.scheme == "-";

  CatchStopSignals();
  std::deque<Outgoing> pending;
  // Records read but not yet delivered stay in memory up to this many; the
  // reader waits beyond it, and what the ring overwrites meanwhile is
  // reported as a loss.
  const std::size_t kMostPending = 20000;
  long backoff = 100;
  bool failedOnce = false;
  // Reads what is new into `pending`.  A failed look (the log gone for a
  // moment, a header caught half written by a writer without the lock) is
  // tried again at the next.
  auto readMore = [&](bool final) {
    if (pending.size() >= kMostPending) return;
    int count = RimlaReader_Look(handle.reader, final ? RIMLA_LOOK_FINAL : 0);
    if (count < 0) return;
    RimlaLoss loss;
    RimlaReader_Loss(handle.reader, &loss);
    if (loss.cause != RIMLA_LOSS_NONE) {
      std::fprintf(stderr, "rimla ship: %s\n", LossSentence(loss).c_str());
      pending.push_back({json ? JsonOfLoss(path, loss) : SyslogOfLoss(format, loss), false, {}});
    }
    for (int i = 0; i < count; ++i) {
      const RimlaRecord* r = RimlaReader_Record(handle.reader, static_cast<std::size_t>(i));
      pending.push_back({json ? JsonOfRecord(path, *r) : SyslogOfRecord(format, *r), true, r->end});
    }
  };
  // Elements of a deque stay where they are while it grows at its end, so
  // a batch may point into it while the ring is read.
  auto readWhileWaiting = [&]() { readMore(false); };
  for (;;) {
    const bool stopping = g_stop != 0;
    readMore(stopping);
    if (pending.empty()) {
      if (stopping) break;
      Pause(interval);
      continue;
    }
    const std::size_t take = std::min<std::size_t>(pending.size(), static_cast<std::size_t>(batchMost));
    std::vector<const std::string*> batch;
    for (std::size_t i = 0; i < take; ++i) batch.push_back(&pending[i].message);
    if (!transport->Deliver(batch, &why, readWhileWaiting)) {
      if (!failedOnce) std::fprintf(stderr, "rimla ship: %s; retrying\n", why.c_str());
      failedOnce = true;
      if (stopping) break;
      Pause(backoff);
      backoff = std::min(backoff * 2, retryMost);
      continue;
    }
    if (failedOnce) std::fprintf(stderr, "rimla ship: delivering again\n");
    failedOnce = false;
    backoff = 100;
    const Outgoing* lastPlaced = nullptr;
    for (std::size_t i = 0; i < take; ++i)
      if (pending[i].hasPosition) lastPlaced = &pending[i];
    if (lastPlaced != nullptr && !stateFile.empty() && !WriteState(stateFile, lastPlaced->end, &why))
      std::fprintf(stderr, "rimla ship: cannot keep the state: %s\n", why.c_str());
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(take));
    if (stopping) break;
    if (pending.empty()) Pause(interval);
  }
  return 0;
}

#endif  // RIMLA_TOOL_NO_SHIP

}  // namespace rimla_tool
