// format.cpp -- JSON lines and RFC 5424 messages of records and losses.
#include "format.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace rimla_tool::ship {

namespace {

// Renders a record or a loss as one JSON line or one RFC 5424 message, without framing or a final
// newline. Both record forms take their content from FactsOf, so they agree on text, time and id.
// The parts of a syslog message that stay the same from one to the next are prepared once by
// MakeSyslogHeader and then reused. Nothing is kept here between calls.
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

// Splits a record into stamp and message and converts the message. The stampLength must not exceed
// length, because their difference is the number of bytes converted.
RecordFacts FactsOf(const std::string& path, const RimlaRecord& r, std::int64_t now) {
  RecordFacts facts;
  const char* body = r.text + r.stampLength;
  facts.message = Utf8(body, r.length - r.stampLength, &facts.replaced);
  if (r.stampLength != 0) {
    // The stamp's length includes the blank after it, which is dropped here; the test for 0 above
    // keeps the subtraction from wrapping.
    facts.stamp.assign(r.text, r.stampLength - 1);
    char iso[32];
    // A stamp that cannot be turned into a time leaves facts.time empty, while the stamp itself is
    // still reported as written.
    if (RimlaReader_StampTime(facts.stamp.c_str(), now, iso, sizeof iso) == 0) facts.time = iso;
  }
  // The hash takes the raw bytes, stamp included, rather than the converted text, so the id does
  // not depend on the conversion.
  facts.id = Hex64(RimlaReader_RecordId(path.c_str(), r.firstSlot, r.text, r.length));
  return facts;
}

const char kBom[] = "\xEF\xBB\xBF";

// An indent of -1 keeps the object on one line. Invalid UTF-8 is replaced, where the library's
// default handler would throw.
std::string Dump(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Reserves four bytes, the longest UTF-8 sequence, for each input byte and one more: 10 bytes get
// a buffer of 41. A negative result from the reader gives an empty string and a count of 0.
std::string Utf8(const char* text, std::size_t length, int* replaced) {
  std::string out(length * 4 + 1, '\0');
  std::size_t written = 0;
  int r = RimlaReader_ToUtf8(text, length, out.data(), out.size(), &written);
  out.resize(r < 0 ? 0 : written);
  if (replaced != nullptr) *replaced = r < 0 ? 0 : r;
  return out;
}

// These words go out in the JSON and syslog output, so receivers may match on them; note that
// kEmptied is written as reset.
const char* CauseName(Loss::Cause cause) {
  switch (cause) {
    case Loss::kOverwritten: return "overwritten";
    case Loss::kEmptied: return "reset";
    case Loss::kMadeAnew: return "made-anew";
    default: return "none";
  }
}

std::string LossSentence(const Loss& loss) {
  switch (loss.cause) {
    case Loss::kEmptied:
      return "the log was emptied, or its Len or Max changed, since the last look; records written "
             "before it may be lost (how many cannot be known)";
    case Loss::kMadeAnew:
      return "the log was removed and made anew since the last look; records of the old file that "
             "were not read are lost (how many cannot be known)";
    default: break;
  }
  // Zero means the number is unknown, not that nothing was lost, so it gets a sentence of its own.
  if (loss.recordsAtLeast == 0)
    return "the ring went round since the last look; records were overwritten unread (how many "
           "cannot be known)";
  return "at least " + std::to_string(loss.recordsAtLeast) +
         " record(s) were overwritten before they could be read (at least " +
         std::to_string(loss.slotsAtLeast) +
         " slot(s); more if the ring went round more than once)";
}

std::string JsonOfRecord(const std::string& path, const RimlaRecord& r, std::int64_t now) {
  RecordFacts facts = FactsOf(path, r, now);
  nlohmann::ordered_json object;
  object["type"] = "record";
  object["log"] = Utf8(path.data(), path.size(), nullptr);
  object["slot"] = r.firstSlot;
  object["slots"] = r.slots;
  // A missing stamp or time becomes JSON null rather than an empty string, so the key is present
  // in every record.
  object["stamp"] = facts.stamp.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(facts.stamp);
  object["time"] = facts.time.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(facts.time);
  object["text"] = facts.message;
  object["replaced"] = facts.replaced;
  object["id"] = facts.id;
  return Dump(object);
}

std::string JsonOfLoss(const std::string& path, const Loss& loss) {
  nlohmann::ordered_json object;
  object["type"] = "loss";
  object["log"] = Utf8(path.data(), path.size(), nullptr);
  object["cause"] = CauseName(loss.cause);
  object["records_at_least"] = loss.recordsAtLeast;
  object["slots_at_least"] = loss.slotsAtLeast;
  object["message"] = LossSentence(loss);
  return Dump(object);
}

// Puts one '_' for each byte outside the printable range, so "my app" becomes my_app and a
// two-byte UTF-8 character becomes two underscores.
std::string HeaderField(const std::string& text, std::size_t most) {
  std::string out;
  for (char c : text) {
    if (out.size() >= most) break;
    out.push_back(c > 32 && c < 127 ? c : '_');
  }
  return out.empty() ? "-" : out;
}

// Only these three ASCII characters are escaped, so a]b becomes a\]b and the bytes of UTF-8
// sequences pass unchanged.
std::string ParamValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

SyslogHeader MakeSyslogHeader(int facility, int severity, const std::string& host,
                              const std::string& app, const std::string& path) {
  SyslogHeader h;
  // Facility 1 (user) and severity 5 (notice) give 1 * 8 + 5 = 13.
  h.priority = facility * 8 + severity;
  // RFC 5424 allows 255 characters for the host name and 48 for the app name.
  h.host = HeaderField(host, 255);
  h.app = HeaderField(app, 48);
  // The path is kept in both forms: the raw bytes feed the record id, the converted ones are shown
  // in the structured data.
  h.path = path;
  h.pathUtf8 = Utf8(path.data(), path.size(), nullptr);
  return h;
}

std::string SyslogOfRecord(const SyslogHeader& f, const RimlaRecord& r, std::int64_t now) {
  RecordFacts facts = FactsOf(f.path, r, now);
  std::string m;
  // Only an estimate to save reallocations; escapes or long numbers may still make the string
  // grow.
  m.reserve(96 + f.host.size() + f.app.size() + f.pathUtf8.size() + facts.message.size());
  m += "<" + std::to_string(f.priority) + ">1 ";
  // RFC 5424 writes an unknown time as "-".
  m += facts.time.empty() ? "-" : facts.time;
  m += " " + f.host + " " + f.app + " - - [rimla@32473 log=\"" + ParamValue(f.pathUtf8) + "\" slot=\"" +
       std::to_string(r.firstSlot) + "\" slots=\"" + std::to_string(r.slots) + "\" id=\"" + facts.id + "\"";
  if (facts.replaced != 0) m += " replaced=\"" + std::to_string(facts.replaced) + "\"";
  m += "] ";
  m += kBom;
  m += facts.message;
  return m;
}

// The host, app and nowIso go in unescaped, so they must already be valid header fields. The MSGID
// LOSS, where a record has "-", lets a receiver tell the two apart.
std::string SyslogOfLoss(const SyslogHeader& f, const Loss& loss, const std::string& nowIso) {
  return "<" + std::to_string(f.priority) + ">1 " + nowIso + " " + f.host + " " + f.app +
         " - LOSS [rimlaLoss@32473 log=\"" + ParamValue(f.pathUtf8) + "\" cause=\"" + CauseName(loss.cause) +
         "\" recordsAtLeast=\"" + std::to_string(loss.recordsAtLeast) + "\" slotsAtLeast=\"" +
         std::to_string(loss.slotsAtLeast) + "\"] " + kBom + LossSentence(loss);
}

}  // namespace rimla_tool::ship
