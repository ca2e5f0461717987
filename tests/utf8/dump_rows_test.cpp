// Dump rows under code page 65001, byte for byte: a character shows as
// itself only when all its bytes lie in the row; every other byte outside
// 0x20 to 0x7E is a dot.  Each block is copied into a buffer of its own size,
// so a row that reads past the block is seen by the sanitizers.
#include <vector>

#include "log/log.h"
#include "utf8_support.h"

namespace {

using utf8_test::kFour;
using utf8_test::kThree;
using utf8_test::kTwo;

struct RowCase {
  const char* name;
  std::string block;
  std::vector<std::string> columns;  // the character column of each row
};
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.name; }

std::string As(std::size_t n, char c) { return std::string(n, c); }

const RowCase kRows[] = {
    // Characters of each length at positions 13, 14 and 15.
    {"TwoAt13", As(13, 'A') + kTwo, {As(13, 'A') + kTwo + " "}},
    {"TwoAt14", As(14, 'A') + kTwo, {As(14, 'A') + kTwo}},
    {"TwoAt15", As(15, 'A') + kTwo + "B", {As(15, 'A') + ".", "." "B" + As(14, ' ')}},
    {"ThreeAt13", As(13, 'A') + kThree, {As(13, 'A') + kThree}},
    {"ThreeAt14", As(14, 'A') + kThree, {As(14, 'A') + "..", "." + As(15, ' ')}},
    {"ThreeAt15", As(15, 'A') + kThree, {As(15, 'A') + ".", ".." + As(14, ' ')}},
    {"FourAt13", As(13, 'A') + kFour, {As(13, 'A') + "...", "." + As(15, ' ')}},
    {"FourAt14", As(14, 'A') + kFour, {As(14, 'A') + "..", ".." + As(14, ' ')}},
    {"FourAt15", As(15, 'A') + kFour, {As(15, 'A') + ".", "..." + As(13, ' ')}},
    {"FourAtTheStartOfTheSecondRow", As(16, 'A') + kFour, {As(16, 'A'), kFour + As(12, ' ')}},
    {"EveryLengthInOneRow", "a" + kTwo + kThree + kFour + "b",
     {"a" + kTwo + kThree + kFour + "b" + As(5, ' ')}},
    // A character cut by the end of the block is bytes of their own.
    {"CutByTheEndOfTheBlock", "ab" + kFour.substr(0, 3), {"ab..." + As(11, ' ')}},
    // Ill-formed input: stray continuations, overlong forms, surrogates,
    // bytes that never begin a character, and Latin-1 letters.
    {"IllFormedBytesAreDots",
     "\x80\xBF\xC0\x80\xC1\xBF\xE0\x80\x80\xED\xA0\x80\xF5\xFF\xF4\x90",
     {As(16, '.')}},
    {"KanaRangeIsNoLongerShownRaw", "\xA1\xB1\xDF" "A", {"...A" + As(12, ' ')}},
    {"LeadBeforeAsciiIsADot", "\xE6" "A\xC3" "B", {".A.B" + As(12, ' ')}},
    {"ControlsAndZeroAreDots", std::string("\0\n\r\x1A\x7F", 5) + kTwo,
     {"....." + kTwo + As(9, ' ')}},
};

class Utf8Rows : public ::testing::TestWithParam<RowCase> {};

TEST_P(Utf8Rows, ShowOnlyWholeCharactersOfTheRow) {
  ASSERT_EQ(rimla::platform::CodePage(), 65001);
  const RowCase& c = GetParam();
  std::vector<unsigned char> block(c.block.begin(), c.block.end());
  const auto length = static_cast<std::uint32_t>(block.size());
  const std::uint32_t rows = length == 0 ? 1 : (length - 1) / 16 + 1;
  ASSERT_EQ(rows, c.columns.size());
  rimla::log::HexScan scan{};
  for (std::uint32_t r = 0; r < rows; ++r) {
    char row[80];
    const std::size_t n = rimla::log::BuildHexRow(block.data(), length, r * 16, &scan, row);
    ASSERT_EQ(n, 78u) << Printable(row);
    EXPECT_EQ(std::string(row + 62), c.columns[r]) << "row " << r << ": " << Printable(row);
    EXPECT_TRUE(utf8_test::WellFormed(row));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Rows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RowCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
