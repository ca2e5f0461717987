// Lead-byte tables, whole-character search, the lead test and the
// case-insensitive comparison.  The search and comparison cases run under
// the page this process was loaded with, and expect what that page implies:
// the bytes used as lead bytes (0x81, 0x82, 0x88) are leads in every
// double-byte page and plain characters in a single-byte one.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

using rimla::platform::CodePage;
using rimla::platform::EqualNoCase;
using rimla::platform::FillLeadBytes;
using rimla::platform::FindText;
using rimla::platform::IsLeadAt;

// The return value of FillLeadBytes tells the kind of page; the table is filled but not used here.
// The search, lead and comparison tests pick their expected column by this answer, so one list of
// cases serves whichever page the process was loaded with.
bool LoadedDoubleByte() {
  bool table[256];
  return FillLeadBytes(CodePage(), table);
}

// ---- lead-byte tables -------------------------------------------------------

struct Range {
  // Both ends belong to the range.
  int first, last;
};

struct PageCase {
  int page;
  // An empty list also means that FillLeadBytes must return false, not just leave the table clear.
  std::vector<Range> leads;  // empty: single-byte
};

void PrintTo(const PageCase& c, std::ostream* out) { *out << "cp" << c.page; }

class LeadByteTable : public ::testing::TestWithParam<PageCase> {};

TEST_P(LeadByteTable, MarksExactlyTheLeadRanges) {
  const PageCase& c = GetParam();
  bool table[256];
  std::memset(table, 1, sizeof table);  // every entry must be written
  EXPECT_EQ(FillLeadBytes(c.page, table), !c.leads.empty());
  for (int b = 0; b < 256; ++b) {
    bool expected = false;
    // A byte is expected to be a lead if one of the ranges holds it. For page 932, 0x9F is in the
    // first range, 0xA0 falls in the gap and 0xE0 starts the second.
    for (const Range& r : c.leads) expected = expected || (b >= r.first && b <= r.last);
    EXPECT_EQ(table[b], expected) << "page " << c.page << " byte 0x" << std::hex << b;
  }
}

// The single-byte pages 1252 and 0 check that a false return still comes with a table cleared
// throughout.
INSTANTIATE_TEST_SUITE_P(
    Pages, LeadByteTable,
    ::testing::Values(PageCase{932, {{0x81, 0x9F}, {0xE0, 0xFC}}},
                      PageCase{936, {{0x81, 0xFE}}}, PageCase{949, {{0x81, 0xFE}}},
                      PageCase{950, {{0x81, 0xFE}}},
                      PageCase{1361, {{0x81, 0xD3}, {0xD8, 0xDE}, {0xE0, 0xF9}}},
                      PageCase{1252, {}}, PageCase{0, {}}),
    [](const ::testing::TestParamInfo<PageCase>& info) {
      // The name generator must give unique names of letters, digits and underscores, so two cases
      // for one page would clash.
      return "cp" + std::to_string(info.param.page);
    });

TEST(LeadByte, LoadedPageDrivesIsLeadByte) {
  bool table[256];
  bool dbcs = FillLeadBytes(CodePage(), table);
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(rimla::platform::IsLeadByte(static_cast<unsigned char>(b)), dbcs && table[b])
        << "byte " << b;
}

// ---- whole-character search -------------------------------------------------

struct FindCase {
  const char* label;
  std::string text;
  std::size_t from;
  std::string what;
  // Both offsets count from the start of the text, even when the search begins later at `from`.
  long dbcs, sbcs;  // offset of the match in text, -1 for none
};

void PrintTo(const FindCase& c, std::ostream* out) { *out << c.label; }

class FindTextCase : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTextCase, FindsOnlyAtCharacterStarts) {
  const FindCase& c = GetParam();
  // A copy with no terminator, so reading past `end` would be seen by
  // sanitizers; the bytes after it are a tempting match.
  std::vector<char> text(c.text.begin(), c.text.end());
  text.insert(text.end(), c.what.begin(), c.what.end());
  // Taken after the insert above, which may move the vector's storage and leave an earlier pointer
  // dangling. The end is set by the length of the text alone, so the appended copy of `what` lies
  // outside the search.
  const char* end = text.data() + c.text.size();
  const char* found =
      FindText(text.data() + c.from, end, c.what.data(), c.what.size());
  long expected = LoadedDoubleByte() ? c.dbcs : c.sbcs;
  long got = found == nullptr ? -1 : static_cast<long>(found - text.data());
  EXPECT_EQ(got, expected) << c.label << " (page " << CodePage() << ")";
}

// In 0x81 'A' 'A' a double-byte page pairs the first two bytes, so the letter is found at 2; a
// single-byte page finds it at 1. A lead with nothing after it before the end still counts as a
// character of its own, hence the match at 2 in both columns. The literals are split because A is
// a hex digit and would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindTextCase,
    ::testing::Values(
        FindCase{"plain", "abcabc", 0, "ca", 2, 2},
        FindCase{"at the start", "abc", 0, "abc", 0, 0},
        FindCase{"at the very end", "xyzab", 0, "ab", 3, 3},
        FindCase{"trail byte equal to the letter", "\x81" "AA", 0, "A", 2, 1},
        FindCase{"trail and next lead", "\x81" "A\x81" "A", 0, "A\x81", -1, 1},
        FindCase{"trail equal to a lead", "\x88\x81\x40", 0, "\x81\x40", -1, 1},
        FindCase{"double-byte match", "a\x88\x81\x81\x40", 0, "\x81\x40", 3, 3},
        FindCase{"counted from `from`", "\x81" "AA", 1, "A", 1, 1},
        FindCase{"pair starting at `from`", "A\x81" "A", 1, "A", -1, 2},
        FindCase{"lead right before the end", "ab\x81", 0, "\x81", 2, 2},
        FindCase{"lead before the end, longer what", "a\x81", 0, "\x81x", -1, -1},
        FindCase{"what longer than the text", "ab", 0, "abc", -1, -1},
        FindCase{"empty text", "", 0, "a", -1, -1},
        FindCase{"not present", "\x82\x60\x82\x61", 0, "b", -1, -1}));

// The length decides, not the pointer: the second call passes a letter that is in the text, but
// with length 0.
TEST(FindText, EmptyWhatFindsNothing) {
  const char text[] = "abc";
  EXPECT_EQ(FindText(text, text + 3, "", 0), nullptr);
  EXPECT_EQ(FindText(text, text + 3, "a", 0), nullptr);
}

// ---- lead test --------------------------------------------------------------

struct LeadAtCase {
  const char* label;
  // Cases with zero bytes pass an explicit length, since building the string from a plain literal
  // would stop at the first zero.
  std::string text;  // may hold zero bytes
  std::size_t position;
  bool dbcs, sbcs;
};

void PrintTo(const LeadAtCase& c, std::ostream* out) { *out << c.label; }

class IsLeadAtCase : public ::testing::TestWithParam<LeadAtCase> {};

TEST_P(IsLeadAtCase, CountsCharactersFromTheStart) {
  const LeadAtCase& c = GetParam();
  // The added zeros keep the byte after the tested position inside the buffer, even when that
  // position is the last byte of the text.
  std::string text = c.text + std::string(2, '\0');
  bool expected = LoadedDoubleByte() ? c.dbcs : c.sbcs;
  EXPECT_EQ(IsLeadAt(text.data(), text.data() + c.position), expected)
      << c.label << " (page " << CodePage() << ")";
}

// Whether a byte is a lead depends on the pairing from the start: 0x81 0x81 0x81 0x40 splits into
// two pairs, so offset 2 is a lead and offset 3 a trail. A zero byte before the position ends the
// text, so the 0x81 behind it gives false. A zero right after the position does not matter: 0x81
// at offset 0 is still a lead.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsLeadAtCase,
    ::testing::Values(
        LeadAtCase{"lead at the start", "\x81\x81", 0, true, false},
        LeadAtCase{"trail that equals a lead", "\x81\x81", 1, false, false},
        LeadAtCase{"lead after a pair", "\x81\x81\x81\x40", 2, true, false},
        LeadAtCase{"trail after a pair", "\x81\x81\x81\x40", 3, false, false},
        LeadAtCase{"lead after a single byte", "a\x81\x40", 1, true, false},
        LeadAtCase{"plain byte", "ab", 1, false, false},
        LeadAtCase{"zero byte at the position", std::string("a\0", 2), 1, false, false},
        LeadAtCase{"zero byte before the position", std::string("a\0\x81\x40", 4), 2,
                   false, false},
        LeadAtCase{"zero byte as a trail before the position",
                   std::string("\x81\0\x81\x40", 4), 2, false, false},
        LeadAtCase{"zero byte as the trail at the start", std::string("\x81\0", 2), 0,
                   true, false}));

// ---- case-insensitive comparison --------------------------------------------

struct EqualCase {
  const char* label;
  const char* a;
  const char* b;
  bool dbcs, sbcs;
};

void PrintTo(const EqualCase& c, std::ostream* out) { *out << c.label; }

class EqualNoCaseCase : public ::testing::TestWithParam<EqualCase> {};

TEST_P(EqualNoCaseCase, FoldsAsciiLettersOnly) {
  const EqualCase& c = GetParam();
  bool expected = LoadedDoubleByte() ? c.dbcs : c.sbcs;
  EXPECT_EQ(EqualNoCase(c.a, c.b), expected) << c.label << " (page " << CodePage() << ")";
  // The comparison must not depend on the order of its arguments; this matters most where one text
  // ends before the other or in the middle of a pair.
  EXPECT_EQ(EqualNoCase(c.b, c.a), expected) << c.label << " reversed";
}

// '[' and '{', like 0xC0 and 0xE0, differ by 0x20 just as upper and lower case do, so folding by
// that bit without a check for letters would fail here. The trail of a pair is compared exactly:
// 0x81 'A' and 0x81 'a' differ in a double-byte page, but in a single-byte page the second byte is
// a letter and folds. A lone lead at the end must not take the terminator as its trail and read
// on.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualNoCaseCase,
    ::testing::Values(
        EqualCase{"ASCII letters fold", "Time=1, StdO", "tIME=1, stdo", true, true},
        EqualCase{"both empty", "", "", true, true},
        EqualCase{"prefix", "Lvl", "Lvl2", false, false},
        EqualCase{"empty and not", "", "a", false, false},
        EqualCase{"not letters", "[", "{", false, false},
        EqualCase{"non-ASCII bytes do not fold", "\xC0", "\xE0", false, false},
        EqualCase{"same double-byte character", "\x82\x60", "\x82\x60", true, true},
        EqualCase{"different double-byte characters", "\x82\x60", "\x82\x81", false,
                  false},
        EqualCase{"trail that looks like a letter", "\x81" "A", "\x81" "a", false, true},
        EqualCase{"letters around a pair fold", "x\x81" "Ay", "X\x81" "AY", true, true},
        EqualCase{"trail letter inside a text", "x\x81" "Ay", "X\x81" "aY", false, true},
        EqualCase{"lone lead at the end", "a\x81", "A\x81", true, true},
        EqualCase{"pair against its lead alone", "\x81" "A", "\x81", false, false}));

}  // namespace
