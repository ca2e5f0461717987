// relp.cpp -- building and reading RELP frames.
#include "relp.h"

namespace rimla_tool::ship::relp {

// Builds and reads RELP frames purely in memory. AppendFrame adds one frame to a caller's buffer.
// ParseFrame takes one off the front of the received bytes and returns its size, so the caller can
// drop that many and call again; after a 0 it needs the same bytes again with more behind them.
// ResponseCode then splits a parsed frame's data.
const char kOpenOffers[] = "relp_version=0\nrelp_software=rimla\ncommands=syslog";

void AppendFrame(std::uint32_t txnr, const char* command, const char* data, std::size_t size,
                 std::string* out) {
  *out += std::to_string(txnr);
  *out += ' ';
  *out += command;
  *out += ' ';
  *out += std::to_string(size);
  // An empty frame has no blank after its length: "5 syslog 0" and LF, against "5 syslog 3 abc"
  // and LF. ParseFrame relies on the same form.
  if (size != 0) {
    *out += ' ';
    out->append(data, size);
  }
  *out += '\n';
}

namespace {

// Digits at data[*at..], at most `most` of them, then one blank or LF.
bool Number(const char* data, std::size_t size, std::size_t* at, int most, std::uint64_t* value,
            bool* incomplete) {
  std::uint64_t v = 0;
  int digits = 0;
  while (*at < size && data[*at] >= '0' && data[*at] <= '9') {
    // Checked before multiplying, so with `most` 9 the value stays within 999999999 and fits 32
    // bits.
    if (++digits > most) return false;
    v = v * 10 + static_cast<std::uint64_t>(data[*at] - '0');
    ++*at;
  }
  // Digits at the very end may go on in the next read ("12" may become "123"), so `value` is left
  // unset.
  if (*at == size) {
    *incomplete = true;
    return digits <= most;
  }
  *value = v;
  return digits > 0;
}

}  // namespace

long ParseFrame(const char* data, std::size_t size, Frame* frame, std::string* why) {
  std::size_t at = 0;
  bool incomplete = false;
  std::uint64_t txnr = 0, length = 0;
  auto bad = [&](const char* what) {
    *why = std::string("the receiver sent no RELP frame: ") + what;
    return -1L;
  };
  if (!Number(data, size, &at, 9, &txnr, &incomplete)) return bad("bad transaction number");
  if (incomplete) return 0;
  if (data[at] != ' ') return bad("no blank after the transaction number");
  // The bound on the length lets an endless command be refused instead of waited for.
  const std::size_t commandStart = ++at;
  while (at < size && data[at] != ' ' && data[at] != '\n' && at - commandStart <= 32) ++at;
  if (at == size) return 0;
  if (data[at] != ' ' || at == commandStart) return bad("bad command");
  frame->command.assign(data + commandStart, at - commandStart);
  ++at;
  if (!Number(data, size, &at, 9, &length, &incomplete)) return bad("bad data length");
  if (incomplete) return 0;
  if (length == 0) {
    if (data[at] != '\n') return bad("no line end after an empty frame");
    frame->txnr = static_cast<std::uint32_t>(txnr);
    frame->data.clear();
    return static_cast<long>(at + 1);
  }
  if (data[at] != ' ') return bad("no blank before the data");
  ++at;
  // `at` is at most `size` here, so the subtraction cannot wrap; the 1 is the closing LF. For "5
  // rsp 6 200 OK" and LF, `at` is 8, 7 bytes are needed and 15 is returned.
  if (size - at < length + 1) return 0;
  if (data[at + length] != '\n') return bad("no line end after the data");
  frame->txnr = static_cast<std::uint32_t>(txnr);
  frame->data.assign(data + at, length);
  return static_cast<long>(at + length + 1);
}

// "200 OK" followed by LF gives 200 and "OK"; on -1 `text` is left alone.
int ResponseCode(const std::string& data, std::string* text) {
  if (data.size() < 3) return -1;
  for (int i = 0; i < 3; ++i)
    if (data[i] < '0' || data[i] > '9') return -1;
  if (data.size() > 3 && data[3] != ' ' && data[3] != '\n') return -1;
  const std::size_t end = data.find('\n');
  *text = data.size() > 4 ? data.substr(4, end == std::string::npos ? std::string::npos : end - 4) : "";
  return (data[0] - '0') * 100 + (data[1] - '0') * 10 + (data[2] - '0');
}

}  // namespace rimla_tool::ship::relp
