// relp.h -- RELP frames: "TXNR SP COMMAND SP DATALEN [SP DATA] LF".
#ifndef RIMLA_TOOL_SHIP_RELP_H
#define RIMLA_TOOL_SHIP_RELP_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace rimla_tool::ship::relp {

// Transaction numbers run from 1 to 999,999,999 and then start again at 1.
constexpr std::uint32_t kMostTxnr = 999999999;
inline std::uint32_t NextTxnr(std::uint32_t txnr) { return txnr >= kMostTxnr ? 1 : txnr + 1; }

// Appends one frame to `out`.
void AppendFrame(std::uint32_t txnr, const char* command, const char* data, std::size_t size,
                 std::string* out);

struct Frame {
  std::uint32_t txnr = 0;
  std::string command;
  std::string data;
};

// Reads the frame at the start of `data`: the bytes it took, 0 when it is
// not complete yet, -1 with `why` when it is no RELP frame.
long ParseFrame(const char* data, std::size_t size, Frame* frame, std::string* why);

// The code of a "rsp" frame's data ("200 OK\n..."), its text in `text`;
// -1 when it has none.
int ResponseCode(const std::string& data, std::string* text);

// What the client offers when it opens a session.
extern const char kOpenOffers[];

}  // namespace rimla_tool::ship::relp

#endif  // RIMLA_TOOL_SHIP_RELP_H
