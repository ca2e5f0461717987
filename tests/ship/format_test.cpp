// JSON lines and RFC 5424 messages of records and losses, under the code
// page of the run, and the cause a loss is given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ship/format.h"
#include "ship/source.h"

namespace rimla_tool::ship {
namespace {

// Checks the JSON and syslog text made from records and losses, and how a loss is given its cause.
// Records are built by hand with Record and passed to the formatters together with a fixed current
// time, from which the year missing in a stamp is inferred. Expected text depends on the code page
// of the run, so some cases add bytes or are skipped according to CodePage. The loss tests are
// tables: one checks the wording of each cause, the other how LossOf picks a cause from the
// reader's finding and two views of the file.
int CodePage() { return RimlaReader_CodePage(); }

// The record borrows the characters of text, so the string must outlive every use of the record. A
// temporary is fine only within the full expression that also formats it.
RimlaRecord Record(const std::string& text, std::size_t stamp, std::uint32_t slot, std::uint32_t slots) {
  RimlaRecord r{};
  r.text = text.data();
  r.length = text.size();
  r.stampLength = stamp;
  r.firstSlot = slot;
  r.slots = slots;
  return r;
}

// 2026-12-21 12:00 UTC: the stamps below fall in 2026.
constexpr std::int64_t kNow = 1798113600;

TEST(JsonLine, RecordEscapesAndConverts) {
  // A byte that is no character of the page becomes U+FFFD and is
  // counted: in 932 a lead byte that ends the text (every system agrees;
  // 0x81 of 1252 converts on Windows).
  std::string text = "12/20 08:30:00 say \"hi\"\\ \t\x01 end";
  if (CodePage() == 1252) text += " caf\xe9";
  if (CodePage() == 932) text += " \x93";
  // The stamp length of 15 covers the 14 characters of date and time and the blank after them; the
  // blank appears in neither the stamp nor the text of the object.
  const RimlaRecord r = Record(text, 15, 7, 2);
  const std::string line = JsonOfRecord("/logs/a.log", r, kNow);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto object = nlohmann::json::parse(line);
  EXPECT_EQ(object["type"], "record");
  EXPECT_EQ(object["log"], "/logs/a.log");
  EXPECT_EQ(object["slot"], 7);
  EXPECT_EQ(object["slots"], 2);
  EXPECT_EQ(object["stamp"], "12/20 08:30:00");
  // Only the first 19 characters are compared because the offset after them depends on the local
  // zone.
  EXPECT_EQ(object["time"].get<std::string>().substr(0, 19), "2026-12-20T08:30:00");
  std::string expected = "say \"hi\"\\ \t\x01 end";
  if (CodePage() == 1252) expected += " caf\xc3\xa9";
  if (CodePage() == 932) expected += " \xef\xbf\xbd";
  EXPECT_EQ(object["text"], expected);
  // Under 932 the lone lead byte at the end counts as one replacement. The byte added under 1252
  // is a real character and counts as none.
  EXPECT_EQ(object["replaced"], CodePage() == 932 ? 1 : 0);
  EXPECT_EQ(object["id"].get<std::string>().size(), 16u);
}

// Four bytes form two characters, each three bytes long in UTF-8. A stamp length of 0 makes both
// stamp and time null instead of empty strings.
TEST(JsonLine, DoubleByteTextUnderItsCodePage) {
  if (CodePage() != 932) GTEST_SKIP() << "needs code page 932";
  const std::string text = "\x93\xfa\x96\x7b";  // "日本" in 932
  const auto object = nlohmann::json::parse(JsonOfRecord("/a.log", Record(text, 0, 1, 1), kNow));
  EXPECT_EQ(object["text"], "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_TRUE(object["stamp"].is_null());
  EXPECT_TRUE(object["time"].is_null());
}

struct LossCase {
  const char* name;
  Loss loss;
  const char* cause;
  const char* said;
};

class LossMessages : public ::testing::TestWithParam<LossCase> {};

// The syslog priority is facility times 8 plus severity, here 1 * 8 + 4 = 12. Searching backwards
// from position 0 can match only at the start, so the whole header and the first parameters must
// agree in order.
TEST_P(LossMessages, SayWhatWasLostAndHowSure) {
  const LossCase& c = GetParam();
  const auto object = nlohmann::json::parse(JsonOfLoss("/a.log", c.loss));
  EXPECT_EQ(object["type"], "loss");
  EXPECT_EQ(object["cause"], c.cause);
  EXPECT_EQ(object["records_at_least"], c.loss.recordsAtLeast);
  EXPECT_EQ(object["slots_at_least"], c.loss.slotsAtLeast);
  EXPECT_FALSE(object.contains("text")) << "a loss is no record";
  EXPECT_NE(object["message"].get<std::string>().find(c.said), std::string::npos) << object["message"];
  const SyslogHeader h = MakeSyslogHeader(1, 4, "host", "app", "/a.log");
  const std::string m = SyslogOfLoss(h, c.loss, "2026-12-21T10:00:00+00:00");
  EXPECT_EQ(m.rfind("<12>1 2026-12-21T10:00:00+00:00 host app - LOSS [rimlaLoss@32473 log=\"/a.log\" cause=\"" +
                        std::string(c.cause) + "\" recordsAtLeast=\"" + std::to_string(c.loss.recordsAtLeast) + "\"",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find(c.said), std::string::npos);
}

// An overwritten loss with counts of 0 means that the number is unknown, not that nothing was
// lost, and the message has to say so.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossMessages,
    ::testing::Values(
        LossCase{"counted", Loss{Loss::kOverwritten, 3, 9}, "overwritten", "at least 3 record(s)"},
        LossCase{"uncounted", Loss{Loss::kOverwritten, 0, 0}, "overwritten", "how many cannot be known"},
        LossCase{"emptied", Loss{Loss::kEmptied, 0, 0}, "reset", "emptied"},
        LossCase{"made_anew", Loss{Loss::kMadeAnew, 0, 0}, "made-anew", "made anew"}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// Blanks and control characters in header fields become underscores, since a blank would end the
// field. Quotes and closing brackets in the path are kept but escaped. The priority is 19 * 8 + 3
// = 155.
TEST(Syslog, RecordMessage) {
  const SyslogHeader h = MakeSyslogHeader(19, 3, "my host", "web app\x01", "/l/a \"q\" ].log");
  EXPECT_EQ(h.host, "my_host");
  EXPECT_EQ(h.app, "web_app_");
  const std::string text = "12/20 08:30:00 hello";
  const std::string m = SyslogOfRecord(h, Record(text, 15, 4, 1), kNow);
  EXPECT_EQ(m.rfind("<155>1 2026-12-20T08:30:00", 0), 0u) << m;
  EXPECT_NE(m.find(" my_host web_app_ - - [rimla@32473 log=\"/l/a \\\"q\\\" \\].log\" slot=\"4\" slots=\"1\" id=\""),
            std::string::npos)
      << m;
  // The last 8 bytes are the 3-byte UTF-8 mark and the 5 letters of hello, so the stamp is not
  // repeated in the text.
  EXPECT_EQ(m.substr(m.size() - 8), "\xEF\xBB\xBFhello");
  EXPECT_EQ(m.find("replaced="), std::string::npos);
}

// The five dashes stand for time, host, application, process and message id; an empty field would
// break the format.
TEST(Syslog, NoStampNoTimeAndReplacementsCounted) {
  if (CodePage() != 932) GTEST_SKIP() << "a lead byte that ends the text is no character in 932";
  const SyslogHeader h = MakeSyslogHeader(1, 5, "", "", "/a.log");
  EXPECT_EQ(h.host, "-");
  const std::string m = SyslogOfRecord(h, Record("bad \x93", 0, 1, 1), kNow);
  EXPECT_EQ(m.rfind("<13>1 - - - - - [rimla@32473", 0), 0u) << m;
  EXPECT_NE(m.find(" replaced=\"1\"]"), std::string::npos) << m;
}

TEST(Syslog, HeaderFieldsAreCut) {
  EXPECT_EQ(HeaderField(std::string(300, 'h'), 255).size(), 255u);
  EXPECT_EQ(HeaderField("", 48), "-");
  EXPECT_EQ(ParamValue("a\"b\\c]d"), "a\\\"b\\\\c\\]d");
}

// ---- the cause of a loss ----

struct CauseCase {
  const char* name;
  int readerCause;
  RimlaPosition before;
  // The file as it was seen earlier and as it is at the time of the loss; a default FileSeen means
  // there is no earlier view.
  FileSeen then, now;
  Loss::Cause cause;
  std::uint64_t records;
};

class LossCause : public ::testing::TestWithParam<CauseCase> {};

// The reader reports 5 records in every row, but the count survives only when the cause stays
// overwritten. The size passed last is that of a full ring: 1000 slots and the header line, each
// 79 characters plus 2 for the line end.
TEST_P(LossCause, IsToldByTheFile) {
  const CauseCase& c = GetParam();
  const RimlaLoss found{c.readerCause, 12, 5};
  const Loss loss = LossOf(found, c.before, c.then, c.now, 81 * 1001);
  EXPECT_EQ(loss.cause, c.cause);
  EXPECT_EQ(loss.recordsAtLeast, c.records);
}

// Slot 250 ends at byte 81 * 251 = 20331. kShort, with 324 bytes, stops well before it.
const RimlaPosition kAt250{79, 1000, 250, 1, 1};
const FileSeen kFull{true, 1, 7, 81 * 1001};
const FileSeen kOtherFile{true, 1, 8, 81 * 1001};
const FileSeen kShort{true, 1, 7, 81 * 4};

// A file of 81 * 300 = 24300 bytes reaches past slot 250 and still counts as emptied, because it
// is smaller than the full ring seen before. Reaching the old position is therefore no proof that
// the ring merely went round. After a reset, a different file identity separates made anew from
// emptied.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossCause,
    ::testing::Values(
        CauseCase{"none", RIMLA_LOSS_NONE, kAt250, kFull, kShort, Loss::kNone, 0},
        CauseCase{"went_round", RIMLA_LOSS_OVERWRITTEN, kAt250, kFull, kFull, Loss::kOverwritten, 5},
        CauseCase{"cleared", RIMLA_LOSS_OVERWRITTEN, kAt250, kFull, kShort, Loss::kEmptied, 0},
        CauseCase{"cleared_after_a_restart", RIMLA_LOSS_OVERWRITTEN, kAt250, FileSeen{}, kShort, Loss::kEmptied, 0},
        CauseCase{"cleared_and_refilled_past_the_position", RIMLA_LOSS_OVERWRITTEN, kAt250, kFull,
                  FileSeen{true, 1, 7, 81 * 300}, Loss::kEmptied, 0},
        CauseCase{"settings_changed", RIMLA_LOSS_RESET, kAt250, kFull, kFull, Loss::kEmptied, 0},
        CauseCase{"made_anew", RIMLA_LOSS_RESET, kAt250, kFull, kOtherFile, Loss::kMadeAnew, 0}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rimla_tool::ship
