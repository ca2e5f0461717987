// Building lines: the pieces written under each kind of settings, the size
// checks in their order, and what every failure leaves in the caller's
// buffer (never a byte past lineSize).
#include <string>
#include <vector>

#include "csv_test_support.h"

namespace csvtest {
namespace {

Settings S(std::string delimiter = ",", std::string quote = "'", std::string escape = "'") {
  return Settings{delimiter, quote, escape, 0};
}

class QuoteParamTest : public CsvTest, public testing::WithParamInterface<bool> {
 protected:
  std::string Adapt(const std::string& text) const {
    return GetParam() ? ToDoubleQuote(text) : text;
  }
  Settings Adapt(Settings s) const {
    s.quote = Adapt(s.quote);
    s.escape = Adapt(s.escape);
    return s;
  }
};

std::string QuoteName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "DefaultDoubleQuote" : "Apostrophe";
}

struct BuildCase {
  const char* name;
  std::vector<std::string> fields;
  Settings settings;
  std::string line;  // as built (up to the failing call)
  int failAt;        // the call that fails, or -1
  int failure;
  // Reading back: the fields, or a failure of field 0 (-1: not read back).
  std::vector<std::string> readBack;
  int readFailure;
};

using LineBuildTest = QuoteParamTest;

TEST_P(LineBuildTest, BuildsByteExactAndReadsBack) {
  const std::vector<BuildCase> cases = {
      {"quoted fields", {"id", "Smith, Ann", "say 'hi'", "", "42"}, S(),
       "'id','Smith, Ann','say ''hi''','','42'", -1, 0,
       {"id", "Smith, Ann", "say 'hi'", "", "42"}, 0},
      {"escaped specials", {"C:!dir", "x,y", "z"}, S(",", "", "!"), "C:!!dir,x!,y,z", -1, 0,
       {"C:!dir", "x,y", "z"}, 0},
      {"unescapable delimiter", {"x", "y,z"}, S(",", "", ""), "x", 1,
       PORDU_ERR_UNESCAPABLE, {"x"}, 0},
      {"quote as escape", {"x", "y'z"}, S(",", "", "'"), "x,y''z", -1, 0, {"x", "y'z"}, 0},
      {"two-colon delimiter", {"a", "b"}, S("::", "", ""), "a::b", -1, 0, {"a", "b"}, 0},
      {"escape differs from quote", {"x'y"}, S(",", "'", "!"), "'x!'y'", -1, 0, {},
       PORDU_ERR_OPENQUOTE},
      {"escape is not special when quoting", {"x!y"}, S(",", "'", "!"), "'x!y'", -1, 0,
       {"xy"}, 0},
      {"empty fields unquoted", {"", "", "a", ""}, S(",", "", "!"), ",,a,", -1, 0,
       {"", "", "a", ""}, 0},
      {"empty field alone unquoted", {""}, S(",", "", "!"), "", -1, 0, {""}, 0},
      {"escaped escape, then delimiter", {"!,"}, S(",", "", "!"), "!!!,", -1, 0, {"!,"}, 0},
      // Delimiter and escape found at one place: the delimiter is escaped.
      {"delimiter wins a tie", {"a::b"}, S("::", "", ":"), "a:::b", -1, 0, {}, -1},
      {"several-character specials", {"a<>b", "c!?d"}, S("<|", "<>", "<>"),
       "<>a<><>b<><|<>c!?d<>", -1, 0, {"a<>b", "c!?d"}, 0},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    int id = NewContext(Adapt(c.settings));
    std::vector<std::string> fields;
    for (const std::string& f : c.fields) fields.push_back(Adapt(f));
    std::vector<char> line(256, '\x01');
    const int failedAt = BuildLine(id, fields, &line);
    EXPECT_EQ(failedAt, c.failAt);
    if (c.failAt >= 0) EXPECT_EQ(PORDU_GetErrorNo(id), c.failure);
    else EXPECT_EQ(PORDU_GetErrorNo(id), 0);
    const std::string built(line.data());
    EXPECT_EQ(Show(built), Show(Adapt(c.line)));

    if (c.readFailure < 0) continue;
    if (c.readFailure != 0) {
      Read r = ReadField(id, built, 0);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.errorNo, c.readFailure);
      continue;
    }
    for (std::size_t i = 0; i < c.readBack.size(); ++i) {
      Read r = ReadField(id, built, static_cast<int>(i));
      EXPECT_EQ(r.rc, 0) << "field " << i;
      EXPECT_EQ(Show(r.text), Show(Adapt(c.readBack[i]))) << "field " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Quotes, LineBuildTest, testing::Values(false, true), QuoteName);

// The caller's line lies at the start of a bigger array filled with a
// sentinel; the bytes of the line after its terminator hold a filler, so
// "untouched" and "cleared" can be told apart byte by byte.
class LineBufferTest : public QuoteParamTest {
 protected:
  static constexpr char kSentinel = '\x7E';
  static constexpr char kFiller = 'q';
  static constexpr std::size_t kGuard = 16;

  // Prepares `lineSize` bytes holding `before` and its terminator (when
  // they fit), the rest filler.
  void Prepare(const std::string& before, unsigned lineSize) {
    buffer_.assign(lineSize + kGuard, kSentinel);
    for (unsigned i = 0; i < lineSize; ++i)
      buffer_[i] = i < before.size() ? before[i] : (i == before.size() ? '\0' : kFiller);
    size_ = lineSize;
    original_ = Bytes();
  }
  std::string Bytes() const { return std::string(buffer_.data(), size_); }
  bool GuardIntact() const {
    for (std::size_t i = size_; i < buffer_.size(); ++i)
      if (buffer_[i] != kSentinel) return false;
    return true;
  }
  // What the buffer must hold after a successful call: the line text and
  // its terminator over the cleared buffer (append zero) or over what was
  // there.
  std::string AfterSuccess(const std::string& text, bool append) const {
    std::string expected = append ? original_ : std::string(size_, '\0');
    expected.replace(0, text.size() + 1, text + '\0');
    return expected;
  }

  std::vector<char> buffer_;
  std::size_t size_ = 0;
  std::string original_;
};

struct SizeCase {
  const char* field;
  unsigned lineSize;
  int append;
  const char* before;
  Settings settings;
  int failure;        // 0 for success
  const char* after;  // the text on success
};

using LineSizeTest = LineBufferTest;

TEST_P(LineSizeTest, ChecksInOrderAndLeavesTheBufferAsDocumented) {
  const Settings base = S();
  const Settings bang = S(",", "", "!");
  const Settings bare = S(",", "", "");
  const std::vector<SizeCase> cases = {
      {"abc", 6, 0, "zz", base, 0, "'abc'"},
      {"abcd", 6, 0, "zz", base, PORDU_ERR_LINESMALL, nullptr},
      {"abcde", 6, 0, "zz", base, PORDU_ERR_RESTSMALL, nullptr},
      {"abcdef", 6, 0, "zz", base, PORDU_ERR_FIELDLONG, nullptr},
      {"ab", 6, 1, "x", base, PORDU_ERR_LINESMALL, nullptr},
      {"ab", 7, 1, "x", base, 0, "x,'ab'"},
      {"a'", 6, 0, "", base, 0, "'a'''"},
      {"a'", 5, 0, "", base, PORDU_ERR_LINESMALL, nullptr},
      {"a'", 4, 0, "", base, PORDU_ERR_ESCSMALL, nullptr},
      {"a'", 4, 1, "", base, PORDU_ERR_ESCSMALL, nullptr},
      {"a'", 7, 1, "", base, 0, ",'a'''"},
      {"x,y", 5, 0, "zz", bang, 0, "x!,y"},
      {"x,y", 4, 0, "zz", bang, PORDU_ERR_RESTSMALL, nullptr},
      {"x,y", 3, 0, "zz", bang, PORDU_ERR_FIELDLONG, nullptr},
      {"x,y", 3, 1, "zz", bang, PORDU_ERR_FIELDLONG, nullptr},
      {"x,y", 4, 1, "z", bang, PORDU_ERR_ESCSMALL, nullptr},
      {"x,y", 5, 1, "", bang, PORDU_ERR_RESTSMALL, nullptr},
      {"x,y", 6, 1, "z", bang, PORDU_ERR_LINESMALL, nullptr},
      {"x,y", 7, 1, "z", bang, 0, "z,x!,y"},
      {"x,y", 7, 1, "", bang, 0, ",x!,y"},
      {"y,z", 16, 0, "zz", bare, PORDU_ERR_UNESCAPABLE, nullptr},
      {"y,z", 16, 1, "zz", bare, PORDU_ERR_UNESCAPABLE, nullptr},
      // The empty field: a pair of quotes, or nothing without a quote.
      {"", 0, 0, "", base, PORDU_ERR_FIELDLONG, nullptr},
      {"", 1, 0, "", base, PORDU_ERR_RESTSMALL, nullptr},
      {"", 2, 0, "zz", base, PORDU_ERR_LINESMALL, nullptr},
      {"", 3, 0, "zz", base, 0, "''"},
      {"", 1, 0, "z", bang, 0, ""},
      {"", 1, 1, "", bang, PORDU_ERR_RESTSMALL, nullptr},
      {"", 2, 1, "", bang, 0, ","},
      {"", 3, 1, "a", bang, 0, "a,"},
      // Appending to an empty line puts the delimiter first; starting anew
      // discards what the line held.
      {"a", 8, 1, "", base, 0, ",'a'"},
      {"a", 8, 0, "old", base, 0, "'a'"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << Show(Adapt(c.field)) << " lineSize "
                                    << c.lineSize << " append " << c.append << " before "
                                    << c.before);
    int id = NewContext(Adapt(c.settings));
    Prepare(c.before, c.lineSize);
    int rc = PORDU_CreateLine(id, c.append, Adapt(c.field).c_str(), buffer_.data(), c.lineSize);
    EXPECT_TRUE(GuardIntact());
    if (c.failure == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(PORDU_GetErrorNo(id), 0);
      EXPECT_EQ(Show(Bytes()), Show(AfterSuccess(Adapt(c.after), c.append != 0)));
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(PORDU_GetErrorNo(id), c.failure);
    // 4116 comes before the buffer is touched; the later checks fail after
    // a new line has been cleared.
    const bool cleared = c.append == 0 && c.failure != PORDU_ERR_FIELDLONG;
    EXPECT_EQ(Show(Bytes()), Show(cleared ? std::string(c.lineSize, '\0') : original_));
  }
}

INSTANTIATE_TEST_SUITE_P(Quotes, LineSizeTest, testing::Values(false, true), QuoteName);

using LineArgumentTest = LineBufferTest;

TEST_P(LineArgumentTest, NullArgumentsInTheirOrder) {
  struct Case {
    const char* name;
    bool nullField;
    bool nullLine;
    unsigned lineSize;
    int failure;
  };
  const Case cases[] = {
      {"null field", true, false, 8, PORDU_ERR_BUILDNULL},
      {"null field before the size", true, false, 0, PORDU_ERR_BUILDNULL},
      {"null line", false, true, 8, PORDU_ERR_BUILDNULL},
      {"size before null line", false, true, 2, PORDU_ERR_FIELDLONG},
      {"both null", true, true, 8, PORDU_ERR_BUILDNULL},
  };
  for (const Case& c : cases) {
    for (int append = 0; append <= 1; ++append) {
      SCOPED_TRACE(testing::Message() << c.name << " append " << append);
      int id = NewContext(Adapt(S()));
      Prepare("zz", 8);
      EXPECT_EQ(PORDU_CreateLine(id, append, c.nullField ? nullptr : "abc",
                                 c.nullLine ? nullptr : buffer_.data(), c.lineSize),
                -1);
      EXPECT_EQ(PORDU_GetErrorNo(id), c.failure);
      EXPECT_EQ(Bytes(), original_);
      EXPECT_TRUE(GuardIntact());
    }
  }
}

// With append non-zero the line must be terminated within lineSize; one
// that is not has no room for anything and is left as it was.
TEST_P(LineArgumentTest, UnterminatedLineIsRefusedUntouched) {
  const unsigned sizes[] = {6, 64};
  for (unsigned lineSize : sizes) {
    SCOPED_TRACE(lineSize);
    int id = NewContext(Adapt(S()));
    Prepare(std::string(lineSize, 'x'), lineSize);  // no terminator at all
    EXPECT_EQ(PORDU_CreateLine(id, 1, "a", buffer_.data(), lineSize), -1);
    EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_LINESMALL);
    EXPECT_EQ(Bytes(), original_);
    EXPECT_TRUE(GuardIntact());
  }
}

// A field built into a line that is then full keeps every further piece
// out, and the line stays as it was.
TEST_P(LineArgumentTest, FullLineTakesNothingMore) {
  int id = NewContext(Adapt(S()));
  Prepare("", 10);
  ASSERT_EQ(PORDU_CreateLine(id, 0, "ab", buffer_.data(), 10), 0);
  ASSERT_EQ(PORDU_CreateLine(id, 1, "c", buffer_.data(), 10), 0);
  const std::string full = Bytes();
  EXPECT_EQ(Show(full.c_str()), Show(Adapt("'ab','c'")));
  const char* const fields[] = {"", "d", "'"};
  for (const char* f : fields) {
    SCOPED_TRACE(f);
    EXPECT_EQ(PORDU_CreateLine(id, 1, Adapt(f).c_str(), buffer_.data(), 10), -1);
    EXPECT_EQ(Bytes(), full);
    EXPECT_TRUE(GuardIntact());
  }
}

// A host may append the line's own text as a field: the piece is taken from
// the field before the line grows over its terminator.
TEST_P(LineArgumentTest, FieldMayBeTheLineItself) {
  int id = NewContext(Adapt(S()));
  Prepare("", 32);
  ASSERT_EQ(PORDU_CreateLine(id, 0, Adapt("a'b").c_str(), buffer_.data(), 32), 0);
  const std::string first(buffer_.data());
  EXPECT_EQ(Show(first), Show(Adapt("'a''b'")));
  ASSERT_EQ(PORDU_CreateLine(id, 1, buffer_.data(), buffer_.data(), 32), 0);
  EXPECT_EQ(Show(buffer_.data()), Show(Adapt("'a''b','''a''''b'''")));
  EXPECT_EQ(Show(ReadField(id, buffer_.data(), 1).text), Show(first));
  EXPECT_TRUE(GuardIntact());
}

INSTANTIATE_TEST_SUITE_P(Quotes, LineArgumentTest, testing::Values(false, true), QuoteName);

// Under 932 a special byte that is the trail byte of a double-byte
// character is no special; under 1252 it is one and gets escaped.
using DoubleByteBuildTest = CsvTest;

TEST_F(DoubleByteBuildTest, TrailBytesAreNotEscaped) {
  ASSERT_TRUE(CodePage() == 932 || CodePage() == 1252) << "unexpected code page";
  struct Case {
    const char* name;
    Settings settings;
    std::vector<std::string> fields;
    std::string line932;
    std::string line1252;
  };
  const std::vector<Case> cases = {
      {"delimiter as trail byte", S("|", "", "!"), {"\x83\x7C", "b"}, "\x83\x7C|b",
       "\x83!||b"},
      {"quote as trail byte", S(",", "|", "|"), {"\x83\x7C"}, "|\x83\x7C|", "|\x83|||"},
      {"escape as trail byte", S(",", "", "\\"), {"\x83\x5C,", "c"}, "\x83\x5C\\,,c",
       "\x83\\\\\\,,c"},
  };
  const bool dbcs = DoubleByte();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int id = NewContext(c.settings);
    std::vector<char> line(64, '\x01');
    ASSERT_EQ(BuildLine(id, c.fields, &line), -1);
    const std::string built(line.data());
    EXPECT_EQ(Show(built), Show(dbcs ? c.line932 : c.line1252));
    // Reading it back under the same page gives the fields.
    EXPECT_EQ(PORDU_GetFieldCount(id, built.c_str()), static_cast<int>(c.fields.size()));
    for (std::size_t i = 0; i < c.fields.size(); ++i)
      EXPECT_EQ(Show(ReadField(id, built, static_cast<int>(i)).text), Show(c.fields[i]));
  }
}

}  // namespace
}  // namespace csvtest
