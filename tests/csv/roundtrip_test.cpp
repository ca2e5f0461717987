// Lines built field by field read back to the same fields, under every
// kind of settings, for pseudo-random fields full of delimiters, quotes,
// escapes, line feeds, empty fields and double-byte characters.
#include <cstdint>
#include <string>
#include <vector>

#include "csv_test_support.h"

namespace csvtest {
namespace {

// A small deterministic generator, so a failure repeats.
class Random {
 public:
  explicit Random(std::uint32_t seed) : state_(seed != 0 ? seed : 1) {}
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  std::size_t Below(std::size_t n) { return Next() % n; }

 private:
  std::uint32_t state_;
};

enum class Kind {
  kQuoteIsEscape,    // every field reads back
  kEscapeOnly,       // every field, but for the exceptions below
  kBare,             // as kEscapeOnly, for fields without the delimiter
  kQuoteOtherEscape  // fields without the quote and the escape
};

struct Class {
  const char* name;
  Kind kind;
  Settings settings;
};

// Whole characters of either code page: under 932 the double-byte pieces
// are one character each, under 1252 two (one may be a special there).
std::vector<std::string> Pieces() {
  std::vector<std::string> pieces = {
      "a",  "b",  "Z",  " ",  "\n", "\r", ",",  "|",  "<",  ">",  "<|", "<>",
      "!",  "?",  "!?", "'",  "\"", "\\", ":",  "\t", "\x83\x7C", "\x83\x5C",
      "\x82\xA0", "\x81\x41"};
  if (!DoubleByte()) {
    pieces.push_back("\xE9");
    pieces.push_back("\x83");
  }
  return pieces;
}

bool SharesAByte(const std::string& piece, const std::string& special) {
  for (char c : special)
    if (piece.find(c) != std::string::npos) return true;
  return false;
}

// What reading gives back under the empty quote: with merging, empty fields
// after the first vanish (a trailing run leaves one); a line feed ending the
// last field is dropped.
std::vector<std::string> ExpectedUnquoted(const std::vector<std::string>& fields, bool merge) {
  std::vector<std::string> out;
  if (!merge) {
    out = fields;
  } else {
    out.push_back(fields[0]);
    for (std::size_t i = 1; i < fields.size(); ++i)
      if (!fields[i].empty()) out.push_back(fields[i]);
    if (fields.size() > 1 && fields.back().empty()) out.push_back("");
  }
  std::string& last = out.back();
  if (!last.empty() && last.back() == '\n') last.pop_back();
  return out;
}

class RoundTripTest : public CsvTest, public testing::WithParamInterface<bool> {};

TEST_P(RoundTripTest, FieldsReadBackAsBuilt) {
  const bool merge = GetParam();
  const std::vector<Class> classes = {
      {"double quote", Kind::kQuoteIsEscape, {",", "\"", "\"", 0}},
      {"apostrophe, bar", Kind::kQuoteIsEscape, {"|", "'", "'", 0}},
      {"two-character delimiter", Kind::kQuoteIsEscape, {"<|", "\"", "\"", 0}},
      {"two-character quote", Kind::kQuoteIsEscape, {",", "<>", "<>", 0}},
      {"double-byte delimiter", Kind::kQuoteIsEscape, {"\x81\x41", "'", "'", 0}},
      {"escape !", Kind::kEscapeOnly, {",", "", "!", 0}},
      {"escape double quote", Kind::kEscapeOnly, {",", "", "\"", 0}},
      {"escape backslash, bar", Kind::kEscapeOnly, {"|", "", "\\", 0}},
      {"two-character escape and delimiter", Kind::kEscapeOnly, {"<|", "", "!?", 0}},
      {"bare comma", Kind::kBare, {",", "", "", 0}},
      {"bare two-character delimiter", Kind::kBare, {"<|", "", "", 0}},
      {"bare bar", Kind::kBare, {"|", "", "", 0}},
      {"quote, escape !", Kind::kQuoteOtherEscape, {",", "\"", "!", 0}},
      {"quote, no escape", Kind::kQuoteOtherEscape, {",", "'", "", 0}},
      {"quote, escape backslash, bar", Kind::kQuoteOtherEscape, {"|", "\"", "\\", 0}},
  };
  const std::vector<std::string> all = Pieces();
  Random random(0x5EED1234u + (merge ? 1u : 0u));

  for (const Class& c : classes) {
    SCOPED_TRACE(c.name);
    Settings settings = c.settings;
    settings.options = merge ? PORDU_OPT_MERGE : 0;
    int id = NewContext(settings);

    // Pieces the class cannot carry are left out; the specials themselves
    // are added again so that they come up often.
    std::vector<std::string> pieces;
    for (const std::string& p : all) {
      if (c.kind == Kind::kBare && SharesAByte(p, settings.delimiter)) continue;
      if (c.kind == Kind::kQuoteOtherEscape &&
          (SharesAByte(p, settings.quote) || SharesAByte(p, settings.escape)))
        continue;
      pieces.push_back(p);
    }
    if (c.kind != Kind::kBare) pieces.push_back(settings.delimiter);
    if (c.kind == Kind::kQuoteIsEscape) pieces.push_back(settings.quote);
    if (c.kind == Kind::kEscapeOnly) pieces.push_back(settings.escape);

    for (int round = 0; round < 300; ++round) {
      std::vector<std::string> fields(1 + random.Below(6));
      for (std::string& field : fields) {
        // Every fourth field is empty.
        const std::size_t length = random.Below(4) == 0 ? 0 : random.Below(7);
        for (std::size_t i = 0; i < length; ++i) field += pieces[random.Below(pieces.size())];
      }
      std::string shown;
      for (const std::string& f : fields) shown += "[" + Show(f) + "]";
      SCOPED_TRACE(shown);

      std::vector<char> buffer(512, '\x01');
      ASSERT_EQ(BuildLine(id, fields, &buffer), -1) << "error " << PORDU_GetErrorNo(id);
      const std::string line(buffer.data());
      SCOPED_TRACE("line " + Show(line));

      std::vector<std::string> expected = fields;
      int count = static_cast<int>(fields.size());
      if (c.kind == Kind::kEscapeOnly || c.kind == Kind::kBare) {
        expected = ExpectedUnquoted(fields, merge);
        count = line.empty() ? 0 : static_cast<int>(expected.size());
      }
      ASSERT_EQ(PORDU_GetFieldCount(id, line.c_str()), count);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        Read r = ReadField(id, line, static_cast<int>(i));
        ASSERT_EQ(r.rc, 0) << "field " << i << " error " << r.errorNo;
        ASSERT_EQ(Show(r.text), Show(expected[i])) << "field " << i;
      }
      EXPECT_EQ(ReadField(id, line, static_cast<int>(expected.size())).errorNo,
                PORDU_ERR_NOFIELD);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Options, RoundTripTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Merging" : "NotMerging";
                         });

// Without quote and escape a field that holds the delimiter cannot be
// written; the line built so far stays.
TEST_F(CsvTest, BareSettingsRefuseAFieldHoldingTheDelimiter) {
  const char* const delimiters[] = {",", "<|", "\x81\x41"};
  for (const char* delimiter : delimiters) {
    SCOPED_TRACE(Show(delimiter));
    int id = NewContext(Settings{delimiter, "", "", 0});
    const std::string field = std::string("x") + delimiter + "y";
    char line[32];
    ASSERT_EQ(PORDU_CreateLine(id, 0, "a", line, sizeof line), 0);
    EXPECT_EQ(PORDU_CreateLine(id, 1, field.c_str(), line, sizeof line), -1);
    EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_UNESCAPABLE);
    EXPECT_STREQ(line, "a");
  }
}

}  // namespace
}  // namespace csvtest
