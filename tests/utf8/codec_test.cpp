// The codec under code page 65001: delimiters, quotes and escapes of more
// than one byte, and fields of characters of every length, read and built.
#include <string>
#include <vector>

#include "utf8_support.h"

namespace {

using utf8_test::kFour;
using utf8_test::kThree;
using utf8_test::kTwo;

const std::string kComma = "\xE3\x80\x81";   // 、
const std::string kOpen = "\xE3\x80\x8C";    // 「, whose first two bytes are those of 、

struct Settings {
  std::string delimiter = ",";
  std::string quote = "\"";
  std::string escape = "\"";
};

// One codec ID serves a whole test. Use sets the delimiter, quote and escape on it first; Build
// and Fields then work under the same settings, so a built line can be read straight back.
class Utf8Codec : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no case runs under another code
  // page or without a positive ID.
  void SetUp() override {
    ASSERT_EQ(rimla::platform::CodePage(), 65001);
    id_ = PORDU_GetID();
    ASSERT_GT(id_, 0);
  }
  void TearDown() override { PORDU_FreeID(id_); }

  // A failed ASSERT leaves only Use, not the test that called it.
  void Use(const Settings& s) {
    ASSERT_EQ(PORDU_SetDelimiter(id_, s.delimiter.c_str()), 0);
    ASSERT_EQ(PORDU_SetQuot(id_, s.quote.c_str()), 0);
    ASSERT_EQ(PORDU_SetEscape(id_, s.escape.c_str()), 0);
  }

  // The count sets how many indexes are read, from 0 up; a count of 0 or less gives an empty
  // vector.
  std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    const int count = PORDU_GetFieldCount(id_, line.c_str());
    for (int i = 0; i < count; ++i) {
      char out[256];
      EXPECT_EQ(PORDU_GetFieldAsString(id_, line.c_str(), i, out, sizeof out), 0) << i;
      fields.push_back(out);
    }
    return fields;
  }

  std::string Build(const std::vector<std::string>& fields) {
    // The zeroed buffer starts as an empty string and goes into every call, so the line grows
    // field by field. The flag i != 0 is false for the first field alone: three fields pass 0, 1,
    // 1.
    char line[256] = {};
    for (std::size_t i = 0; i < fields.size(); ++i)
      EXPECT_EQ(PORDU_CreateLine(id_, i != 0, fields[i].c_str(), line, sizeof line), 0)
          << PORDU_GetErrorNo(id_);
    return line;
  }

  int id_ = 0;
};

struct ReadCase {
  const char* name;
  Settings settings;
  std::string line;
  std::vector<std::string> fields;
};
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// In ContinuationByteDelimiter the line is E3 80 81 78 81 79: the first 81 belongs to 、 and the
// second stands alone, so the fields are E3 80 81 78 and 79. In IllFormedBytes the lead E6,
// followed only by 9D, must not take the comma as its third byte.
std::vector<ReadCase> ReadCases() {
  return {
      {"MultiByteDelimiter", {kComma, "", ""}, "東京" + kComma + kFour + kComma + "Grüße",
       {"東京", kFour, "Grüße"}},
      // 「 begins with the bytes E3 80 of 、 but is another character.
      {"DelimiterPrefixOfAnotherCharacter", {kComma, "", ""}, "a" + kOpen + "b" + kComma + "c",
       {"a" + kOpen + "b", "c"}},
      // A delimiter byte is never found inside a character: 0x80 and 0x81
      // as delimiters only split where they stand alone.
      {"ContinuationByteDelimiter", {"\x81", "", ""}, kComma + "x\x81y", {kComma + "x", "y"}},
      {"EmojiFieldsQuoted", {",", "\"", "\""}, "\"" + kFour + "," + kFour + "\"," + kThree,
       {kFour + "," + kFour, kThree}},
      {"MultiByteQuote", {",", "「", "＼"}, "「a," + kFour + "「," + kTwo, {"a," + kFour, kTwo}},
      // An escape keeps the whole character behind it.
      {"EscapedEmoji", {",", "", "\\"}, "a\\" + kFour + "\\,b,c", {"a" + kFour + ",b", "c"}},
      // Ill-formed bytes are characters of one byte each.
      {"IllFormedBytes", {",", "\"", "\""}, "\xE6\x9D,\xC0,\x80", {"\xE6\x9D", "\xC0", "\x80"}},
  };
}

class Utf8Reading : public Utf8Codec, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Utf8Reading, FieldsAreWholeCharacters) {
  const ReadCase& c = GetParam();
  Use(c.settings);
  EXPECT_EQ(Fields(c.line), c.fields);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Reading, ::testing::ValuesIn(ReadCases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           // GoogleTest makes this part of the test's name, so names in the table
                           // must be unique and hold no spaces or punctuation.
                           return std::string(info.param.name);
                         });

struct BuildCase {
  const char* name;
  Settings settings;
  std::vector<std::string> fields;
  std::string line;
};
void PrintTo(const BuildCase& c, std::ostream* out) { *out << c.name; }

// One escape covers a whole character: the three-byte 、 inside a field gets a single backslash,
// while 「 gets none although it shares two bytes with it. In the quoted case even x, which holds
// no delimiter, is wrapped.
std::vector<BuildCase> BuildCases() {
  return {
      {"MultiByteDelimiterQuoted", {kComma, "\"", "\""}, {"東京", kFour + kComma, "x"},
       "\"東京\"" + kComma + "\"" + kFour + kComma + "\"" + kComma + "\"x\""},
      {"MultiByteDelimiterEscaped", {kComma, "", "\\"}, {"a" + kComma + "b", kOpen},
       "a\\" + kComma + "b" + kComma + kOpen},
      {"EscapeAfterAnEmoji", {",", "", "\\"}, {kFour + "\\" + kThree, kTwo + ","},
       kFour + "\\\\" + kThree + "," + kTwo + "\\,"},
  };
}

class Utf8Building : public Utf8Codec, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(Utf8Building, LinesReadBackAsTheirFields) {
  const BuildCase& c = GetParam();
  Use(c.settings);
  const std::string line = Build(c.fields);
  EXPECT_EQ(line, c.line) << Printable(line);
  EXPECT_TRUE(utf8_test::WellFormed(line));
  // Reads the line just built, not the expected one, so the round trip covers what Build really
  // returned.
  EXPECT_EQ(Fields(line), c.fields);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Building, ::testing::ValuesIn(BuildCases()),
                         [](const ::testing::TestParamInfo<BuildCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
