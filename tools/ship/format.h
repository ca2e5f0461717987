// format.h -- a record or a loss as a JSON line and as an RFC 5424
// message.  No system calls: the time and host come in as arguments.
#ifndef RIMLA_TOOL_SHIP_FORMAT_H
#define RIMLA_TOOL_SHIP_FORMAT_H

#include <cstdint>
#include <string>

#include "rimla_reader.h"

namespace rimla_tool::ship {

// Records that went by unread before the next ones.
struct Loss {
  enum Cause { kNone, kOverwritten, kEmptied, kMadeAnew };
  Cause cause = kNone;
  // Lower bounds (the ring may have gone round more than once between two
  // looks); 0 when nothing can be said of the number.
  std::uint64_t recordsAtLeast = 0;
  std::uint64_t slotsAtLeast = 0;
};

const char* CauseName(Loss::Cause cause);
std::string LossSentence(const Loss& loss);

// UTF-8 of bytes in the reader's code page; *replaced counts the bytes
// that did not convert.
std::string Utf8(const char* text, std::size_t length, int* replaced);

// A JSON line (without its newline): {"type":"record",...} or
// {"type":"loss",...}.  `now` (Unix seconds) settles the year of a stamp.
std::string JsonOfRecord(const std::string& path, const RimlaRecord& record, std::int64_t now);
std::string JsonOfLoss(const std::string& path, const Loss& loss);

struct SyslogHeader {
  int priority = 13;
  std::string host;      // a header field already (HeaderField)
  std::string app;       // likewise
  std::string path;      // the log as given, for the record id
  std::string pathUtf8;  // for the structured data
};
SyslogHeader MakeSyslogHeader(int facility, int severity, const std::string& host,
                              const std::string& app, const std::string& path);

// An RFC 5424 header field: printable US-ASCII without blanks, at most
// `most` characters; "-" when nothing is left.
std::string HeaderField(const std::string& text, std::size_t most);
// An SD PARAM-VALUE with '"', '\' and ']' escaped.
std::string ParamValue(const std::string& text);

std::string SyslogOfRecord(const SyslogHeader& header, const RimlaRecord& record, std::int64_t now);
// `nowIso` is the message's time ("2026-12-21T10:39:05+01:00").
std::string SyslogOfLoss(const SyslogHeader& header, const Loss& loss, const std::string& nowIso);

}  // namespace rimla_tool::ship

#endif  // RIMLA_TOOL_SHIP_FORMAT_H
