// Reading fields: the field table under the apostrophe and under the
// default double quote, the output buffer's limits, counting, double-byte
// characters.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "csv_test_support.h"

namespace csvtest {
namespace {

// One row describes a whole scan of a line: reads at index 0 up to fields.size() - 1 succeed, and
// the read at fields.size() fails with `failure`. The count is kept apart because it need not
// equal fields.size(): the empty line yields one empty field yet counts 0, and a line with an open
// quote counts -1 even when earlier fields read well.
struct FieldCase {
  const char* name;
  std::string line;
  Settings settings;
  std::vector<std::string> fields;  // fields 0, 1, ... that read
  int failure;                      // error of the read just past them
  int count;                        // PORDU_GetFieldCount
};

// Settings in apostrophe terms: the base is delimiter ",", quote and escape
// the apostrophe, no options.
Settings S(std::string delimiter = ",", std::string quote = "'", std::string escape = "'",
           int options = 0) {
  // The arguments fill Settings by position, so their order here has to match the order of its
  // members.
  return Settings{delimiter, quote, escape, options};
}

const int kNo = PORDU_ERR_NOFIELD;
// Reported when a scan runs into a quote that is not closed before the line ends; fields that end
// before that quote still read.
const int kOpen = PORDU_ERR_OPENQUOTE;

// The table is built on the first call and shared by both parameter runs, so a caller that needs
// other text has to work on copies.
const std::vector<FieldCase>& FieldCases() {
  // Merging swallows a run of delimiters but keeps the empty field before a leading run and after
  // a trailing one: ",,x,," gives "", "x", "" and counts 3. It takes whole delimiters from the
  // left, so "x:::y" split at "::" leaves one colon over and the second field is ":y". A single
  // final line feed is dropped, while a carriage return stays as text, even after a closing quote.
  static const std::vector<FieldCase> cases = {
      {"quoted, doubled and empty fields", "id,'Smith, Ann','say ''hi''',,42\n", S(),
       {"id", "Smith, Ann", "say 'hi'", "", "42"}, kNo, 5},
      {"open quote", "x,'y,z", S(), {"x"}, kOpen, -1},
      {"empty fields", "x,,,y", S(), {"x", "", "", "y"}, kNo, 4},
      {"merged run", "x,,,y", S(",", "'", "'", 1), {"x", "y"}, kNo, 2},
      {"empty at both ends", ",,x,,", S(), {"", "", "x", "", ""}, kNo, 5},
      {"merged at both ends", ",,x,,", S(",", "'", "'", 1), {"", "x", ""}, kNo, 3},
      {"two-colon delimiter", "x::y::::z", S("::"), {"x", "y", "", "z"}, kNo, 4},
      {"two-colon delimiter merged", "x::y::::z", S("::", "'", "'", 1), {"x", "y", "z"}, kNo,
       3},
      {"merge steps over whole delimiters only", "x:::y", S("::", "'", "'", 1), {"x", ":y"},
       kNo, 2},
      {"escape without quote", "C:!!dir,x!,y,z", S(",", "", "!"), {"C:!dir", "x,y", "z"}, kNo,
       3},
      {"escaped delimiter", "x!,y,z", S(",", "'", "!"), {"x,y", "z"}, kNo, 2},
      {"escaped escape", "x!!,y", S(",", "'", "!"), {"x!", "y"}, kNo, 2},
      {"no escape test after a quote", "x'y'!,z,w", S(",", "'", "!"), {"x'y'", "z", "w"}, kNo,
       3},
      {"escape inside quotes", "'x!,y',z", S(",", "'", "!"), {"x,y", "z"}, kNo, 2},
      {"text after the closing quote", "'ab'x", S(), {"abx"}, kNo, 1},
      {"two quotes", "''", S(), {""}, kNo, 1},
      {"doubled quote unquoted", "a''b", S(), {"a'b"}, kNo, 1},
      {"doubled quote quoted", "'a''b'", S(), {"a'b"}, kNo, 1},
      {"lone quote", "a'b", S(), {}, kOpen, -1},
      {"carriage return kept", "'a,b'\r\n", S(), {"a,b\r"}, kNo, 1},
      {"empty line", "", S(), {""}, kNo, 0},
      {"line feed alone", "\n", S(), {""}, kNo, 1},
      {"header line", "Time=1,StdO=0,Init=0   \n", S(",", ""),
       {"Time=1", "StdO=0", "Init=0   "}, kNo, 3},
      {"one line feed dropped", "x,y\n\n", S(), {"x", "y\n"}, kNo, 2},
      {"line feed inside a line", "a\n,'b\nc',d", S(), {"a\n", "b\nc", "d"}, kNo, 3},
      {"quoted delimiter run", "'a,,b',,c", S(",", "'", "'", 1), {"a,,b", "c"}, kNo, 2},
  };
  return cases;
}

// Runs the table with the apostrophe (as written) or with every apostrophe
// turned into the double quote, which under the defaults must behave alike.
class FieldTableTest : public CsvTest, public testing::WithParamInterface<bool> {
 protected:
  // Input, settings and expected fields must all go through here; adapting just one side would
  // make the apostrophe rows fail in the double-quote run.
  std::string Adapt(const std::string& text) const {
    return GetParam() ? ToDoubleQuote(text) : text;
  }
};

TEST_P(FieldTableTest, ReadsEachFieldAndCounts) {
  for (const FieldCase& c : FieldCases()) {
    SCOPED_TRACE(testing::Message() << c.name << ": " << Show(Adapt(c.line)));
    // A copy, because the table is shared with the other run. The delimiter is left as it is,
    // since no row has an apostrophe in it.
    Settings settings = c.settings;
    settings.quote = Adapt(settings.quote);
    settings.escape = Adapt(settings.escape);
    const std::string line = Adapt(c.line);
    // A new context per row gives an error number of 0 to start from, which the empty line's
    // expectation relies on.
    int id = NewContext(settings);

    // The count has to come before the reads: it sets the number that the successful reads below
    // are then expected to leave in place.
    EXPECT_EQ(PORDU_GetFieldCount(id, line.c_str()), c.count);
    // A successful count leaves 4104; the empty line leaves the number alone.
    const int afterCount = c.count < 0 ? c.failure : (line.empty() ? 0 : kNo);
    EXPECT_EQ(PORDU_GetErrorNo(id), afterCount);

    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "field " << i);
      Read r = ReadField(id, line, static_cast<int>(i));
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(Show(r.text), Show(Adapt(c.fields[i])));
      EXPECT_EQ(r.errorNo, afterCount) << "a success leaves the number alone";
    }
    // The index just past the good fields is either missing or the one with the open quote:
    // "x,'y,z" reads "x" at 0 and fails with kOpen at 1.
    Read past = ReadField(id, line, static_cast<int>(c.fields.size()));
    EXPECT_EQ(past.rc, -1);
    EXPECT_EQ(past.errorNo, c.failure);

    // Nothing is remembered between calls.
    if (!c.fields.empty()) {
      // The read just before this one failed beyond the good fields, so a position or quote state
      // kept from it would show here.
      EXPECT_EQ(ReadField(id, line, 0).text, Adapt(c.fields[0]));
    }
  }
}

// Without the name generator the two runs would be labelled 0 and 1. The names it returns must be
// unique and made of plain letters and digits to be valid in a test name.
INSTANTIATE_TEST_SUITE_P(Quotes, FieldTableTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "DefaultDoubleQuote" : "Apostrophe";
                         });

using FieldIndexTest = CsvTest;

// No field matches a negative index, so the scan goes through the whole line and reports what it
// meets: "x,'y" at -1 gives kOpen, "x,y" gives kNo. Index 0 of "x,'y" succeeds, because that read
// ends before the quote.
TEST_F(FieldIndexTest, NegativeIndexScansToTheEnd) {
  int id = NewContext(Apostrophe());
  const struct {
    const char* line;
    int index;
    int failure;
  } cases[] = {
      {"x,y", -1, kNo},      {"x,'y", -1, kOpen},  {"x,y", INT_MIN, kNo},
      {"x,y", 2, kNo},       {"x,y", INT_MAX, kNo}, {"", -1, kNo},
      {"'x,y", 0, kOpen},    {"x,'y", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << " index " << c.index);
    Read r = ReadField(id, c.line, c.index);
    EXPECT_EQ(r.rc, c.failure == 0 ? 0 : -1);
    // The context is shared by all rows and a success leaves the number alone, so after a
    // successful read it may still hold an earlier row's error and is not compared.
    if (c.failure != 0) EXPECT_EQ(r.errorNo, c.failure);
  }
}

// The caller's buffer lies inside a bigger one filled with a sentinel, so a
// write past outSize would show.
class OutBufferTest : public CsvTest {
 protected:
  // Must differ from '\0', which the library writes when it clears the buffer, and must not occur
  // in the lines under test.
  static constexpr char kSentinel = '\x7E';
  static constexpr std::size_t kGuard = 16;

  // Refills the whole buffer each time, so Out() and GuardIntact() speak of the latest call alone.
  // The library is told outSize, not the larger real size. Thanks to the guard bytes the pointer
  // is non-null even for outSize 0, which keeps that case apart from a null buffer.
  int Call(int id, const char* line, int index, unsigned outSize, bool nullOut = false) {
    buffer_.assign(outSize + kGuard, kSentinel);
    size_ = outSize;
    return PORDU_GetFieldAsString(id, line, index, nullOut ? nullptr : buffer_.data(), outSize);
  }
  // Built by length, not up to the first '\0', so that the cleared bytes after the field are
  // compared too.
  std::string Out() const { return std::string(buffer_.data(), size_); }
  bool GuardIntact() const {
    for (std::size_t i = size_; i < buffer_.size(); ++i)
      if (buffer_[i] != kSentinel) return false;
    return true;
  }

  std::vector<char> buffer_;
  // The outSize of the latest Call, and so the index where the guard bytes begin.
  std::size_t size_ = 0;
};

// The terminator needs a byte of its own: "yz" fails with outSize 2 and fits in 3. The quoted
// field in the last rows is six raw characters but three once cleaned, so 4 is enough for it.
TEST_F(OutBufferTest, FieldMustBeShorterThanOutSize) {
  int id = NewContext();
  const struct {
    const char* line;
    int index;
    unsigned outSize;
    int errorNo;         // 0 for success
    const char* result;  // on success
  } cases[] = {
      {"x,yz", 1, 2, PORDU_ERR_OUTSMALL, nullptr},
      {"x,yz", 1, 3, 0, "yz"},
      {"x,yz", 1, 9, 0, "yz"},
      {"x,yz", 0, 1, PORDU_ERR_OUTSMALL, nullptr},
      {"x,yz", 0, 2, 0, "x"},
      {",x", 0, 1, 0, ""},
      // The limit applies to the cleaned field, not the raw text.
      {"\"a\"\"b\",c", 0, 4, 0, "a\"b"},
      {"\"a\"\"b\",c", 0, 3, PORDU_ERR_OUTSMALL, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line << " index " << c.index << " outSize "
                                    << c.outSize);
    int rc = Call(id, c.line, c.index, c.outSize);
    EXPECT_TRUE(GuardIntact());
    if (c.errorNo == 0) {
      ASSERT_EQ(rc, 0);
      // `result` is null in the failing rows, so the string may be built in this branch only.
      std::string expected(c.result);
      expected.resize(c.outSize, '\0');  // every byte of out is cleared first
      EXPECT_EQ(Out(), expected);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(PORDU_GetErrorNo(id), c.errorNo);
      // A field that does not fit leaves no partial copy behind.
      EXPECT_EQ(Out(), std::string(c.outSize, '\0'));
    }
  }
}

TEST_F(OutBufferTest, OutSizeZeroFailsEveryReadAndWritesNothing) {
  int id = NewContext();
  for (int index = -1; index <= 2; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Call(id, ",x", index, 0), -1);
    // The line has fields 0 (empty) and 1. Even the empty one needs a byte for its terminator, so
    // both are too big for outSize 0, while a missing index is still reported as missing.
    EXPECT_EQ(PORDU_GetErrorNo(id), index == 0 || index == 1 ? PORDU_ERR_OUTSMALL : kNo);
    EXPECT_TRUE(GuardIntact());
  }
}

TEST_F(OutBufferTest, FailuresAfterTheNullCheckClearAllOfOut) {
  int id = NewContext();
  const struct {
    const char* line;
    int index;
    int errorNo;
  } cases[] = {
      {"a,b", 5, kNo},
      {"a,\"b", 1, kOpen},
      {"abcdefghijkl", 0, PORDU_ERR_OUTSMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Six bytes would hold the short fields; the third row fails on size because its field has
    // twelve characters.
    EXPECT_EQ(Call(id, c.line, c.index, 6), -1);
    EXPECT_EQ(PORDU_GetErrorNo(id), c.errorNo);
    EXPECT_EQ(Out(), std::string(6, '\0'));
    EXPECT_TRUE(GuardIntact());
  }
}

TEST_F(OutBufferTest, NullLineOrOutLeavesOutUntouched) {
  int id = NewContext();
  EXPECT_EQ(Call(id, nullptr, 0, 6), -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_READNULL);
  // The sentinel survives because the null check comes before the clearing.
  EXPECT_EQ(Out(), std::string(6, kSentinel));
  EXPECT_TRUE(GuardIntact());

  EXPECT_EQ(Call(id, "a,b", 0, 6, /*nullOut=*/true), -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_READNULL);
  // With a null buffer and a size of 0 at once, the null error is the one reported.
  EXPECT_EQ(PORDU_GetFieldAsString(id, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_READNULL);
}

using FieldCountTest = CsvTest;

TEST_F(FieldCountTest, NullLineIs4109EmptyLineLeavesTheNumberAlone) {
  int id = NewContext();
  // Plants a number that is neither 0 nor kNo, so that the empty line's count can be seen to leave
  // it alone. The refused call keeps the comma as delimiter.
  ASSERT_EQ(PORDU_SetDelimiter(id, ""), -1);
  EXPECT_EQ(PORDU_GetFieldCount(id, ""), 0);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_DELIMEMPTY);
  EXPECT_EQ(PORDU_GetFieldCount(id, nullptr), -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_COUNTNULL);
  EXPECT_EQ(PORDU_GetFieldCount(id, "a"), 1);
  // Counting ends by looking for field 1 and not finding it, which leaves this number even though
  // the count succeeded.
  EXPECT_EQ(PORDU_GetErrorNo(id), kNo);
  EXPECT_EQ(PORDU_GetFieldCount(id, "a,\"b"), -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), kOpen);
}

// A delimiter byte that is the trail byte of a double-byte character ends
// no field under 932; under 1252 the same bytes are two characters.
struct DoubleByteCase {
  const char* name;
  std::string line;
  Settings settings;
  std::vector<std::string> fields932;
  int count932;
  // An empty list together with a count of -1 means that field 0 itself fails on an open quote.
  std::vector<std::string> fields1252;
  int count1252;
};

using DoubleByteReadTest = CsvTest;

TEST_F(DoubleByteReadTest, TrailBytesNeverMatch) {
  ASSERT_TRUE(CodePage() == 932 || CodePage() == 1252) << "unexpected code page";
  const Settings bar{"|", "\"", "\"", 0};
  const Settings backslash{",", "", "\\", 0};
  const Settings barQuote{",", "|", "|", 0};
  // Under 932 these two bytes are one character; under 1252 they are a delimiter of two
  // characters.
  const Settings ideographicComma{"\x81\x41", "\"", "\"", 0};
  // In the first row 932 takes 0x83 0x7C as one character, so just the second bar splits and there
  // are 2 fields; 1252 sees two bars and gives 3, the middle one empty. In the out-of-step row 932
  // pairs 0x81 0x81 first, leaving 0x41 alone and nothing to match, while 1252 finds the delimiter
  // at the second byte. One literal is split before "b" because a hex escape would otherwise take
  // that letter as another digit.
  const std::vector<DoubleByteCase> cases = {
      {"delimiter as trail byte", "\x83\x7C|b", bar, {"\x83\x7C", "b"}, 2,
       {"\x83", "", "b"}, 3},
      {"escape as trail byte", "\x83\x5C,b", backslash, {"\x83\x5C", "b"}, 2, {"\x83,b"}, 1},
      {"escaped double-byte character", "\\\x83\x5C", backslash, {"\x83\x5C"}, 1, {"\x83"},
       1},
      {"quote as trail byte", "|\x83\x7C|,b", barQuote, {"\x83\x7C", "b"}, 2, {}, -1},
      {"closing quote as trail byte", "|x|y\x83|", barQuote, {"xy\x83"}, 1, {}, -1},
      {"lead byte takes the next byte", "\x83,b", Settings{}, {"\x83,b"}, 1, {"\x83", "b"}, 2},
      {"lead byte before the terminator", "a,\x83", Settings{}, {"a", "\x83"}, 2,
       {"a", "\x83"}, 2},
      {"double-byte delimiter", "a\x81\x41" "b", ideographicComma, {"a", "b"}, 2, {"a", "b"},
       2},
      {"double-byte delimiter out of step", "\x81\x81\x41", ideographicComma,
       {"\x81\x81\x41"}, 1, {"\x81", ""}, 2},
      {"quoted double-byte", "\"\x83\x7C|\"|\x83\x5C", bar, {"\x83\x7C|", "\x83\x5C"}, 2,
       {"\x83||", "\x83\\"}, 2},
  };
  const bool dbcs = DoubleByte();
  for (const DoubleByteCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ": " << Show(c.line));
    const std::vector<std::string>& fields = dbcs ? c.fields932 : c.fields1252;
    const int count = dbcs ? c.count932 : c.count1252;
    int id = NewContext(c.settings);
    EXPECT_EQ(PORDU_GetFieldCount(id, c.line.c_str()), count);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      Read r = ReadField(id, c.line, static_cast<int>(i));
      EXPECT_EQ(r.rc, 0) << "field " << i;
      EXPECT_EQ(Show(r.text), Show(fields[i])) << "field " << i;
    }
    Read past = ReadField(id, c.line, static_cast<int>(fields.size()));
    EXPECT_EQ(past.rc, -1);
    // The rows that count -1 list no readable fields, so this read is at index 0 and meets the
    // open quote.
    EXPECT_EQ(past.errorNo, count < 0 ? kOpen : kNo);
  }
}

}  // namespace
}  // namespace csvtest
