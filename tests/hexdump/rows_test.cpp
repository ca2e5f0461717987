// Byte-exact rows: each block is dumped from the end of a readable page, so
// a row that looks one byte too far crashes instead of passing.
#include <string_view>

#include "hexdump/log_fixture.h"

namespace hexdump_test {
namespace {

using Bytes = std::vector<unsigned char>;
using Rows = std::vector<std::string>;

struct RowCase {
  const char* name;
  Bytes bytes;
  Rows rows932;
  Rows rows1252;  // empty: the single-byte page shows the same rows
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const RowCase& c, std::ostream* out) { *out << c.name; }

Bytes Times(std::size_t n, unsigned char byte, Bytes tail = {}) {
  Bytes bytes(n, byte);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

Bytes Range(unsigned first, unsigned last, Bytes tail = {}) {
  Bytes bytes;
  for (unsigned b = first; b <= last; ++b) bytes.push_back(static_cast<unsigned char>(b));
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Offset part (14), cells (48), character column (16, or 17 when a
// double-byte character runs into the next row).
const RowCase kCases[] = {
    {"MixedFiveBytes",
     {0x41, 0x42, 0x00, 0x7F, 0xB1},
     {"     00000000|41 42 00 7F B1         |                       |AB..\xB1           "},
     {}},
    {"DoubleByteCharacterEndsFirstRow",
     Times(15, 0x41, {0x82, 0xA0}),
     {"     00000000|41 41 41 41 41 41 41 41|41 41 41 41 41 41 41 82|AAAAAAAAAAAAAAA\x82\xA0",
      "     00000010|A0                     |                       |.               "},
     {"     00000000|41 41 41 41 41 41 41 41|41 41 41 41 41 41 41 82|AAAAAAAAAAAAAAA.",
      "     00000010|A0                     |                       |.               "}},
    {"ZeroByteDoesNotHideTheCharacterBehindIt",
     {0x41, 0x00, 0x82, 0xA0},
     {"     00000000|41 00 82 A0            |                       |A.\x82\xA0            "},
     {"     00000000|41 00 82 A0            |                       |A...            "}},
    {"LeadByteAsLastByteIsASingleByte",
     {0x82, 0xA0, 0x82},
     {"     00000000|82 A0 82               |                       |\x82\xA0.             "},
     {"     00000000|82 A0 82               |                       |...             "}},
    {"EmptyBlock",
     {},
     {"     00000000|                       |                       |                "},
     {}},
    {"SixteenBytesOneRow",
     Range(0x30, 0x3F),
     {"     00000000|30 31 32 33 34 35 36 37|38 39 3A 3B 3C 3D 3E 3F|0123456789:;<=>?"},
     {}},
    {"SeventeenBytesTwoRows",
     Range(0x30, 0x40),
     {"     00000000|30 31 32 33 34 35 36 37|38 39 3A 3B 3C 3D 3E 3F|0123456789:;<=>?",
      "     00000010|40                     |                       |@               "},
     {}},
    {"PercentSignStaysLiteral",
     {0x25, 0x73},
     {"     00000000|25 73                  |                       |%s              "},
     {}},
    {"ControlsAndUnprintablesShowAsDots",
     Range(0x00, 0x1F, {0x7F, 0x80, 0xA0, 0xFD, 0xFE, 0xFF}),
     {"     00000000|00 01 02 03 04 05 06 07|08 09 0A 0B 0C 0D 0E 0F|................",
      "     00000010|10 11 12 13 14 15 16 17|18 19 1A 1B 1C 1D 1E 1F|................",
      "     00000020|7F 80 A0 FD FE FF      |                       |......          "},
     {}},
    {"KanaShowsAsItselfLastLeadAsDot",
     {0xA1, 0xDF, 0xE0},
     {"     00000000|A1 DF E0               |                       |\xA1\xDF.             "},
     {}},
    {"LeadBytesOfBothRangesTakeTheNextByte",
     {0x81, 0x41, 0xE0, 0x41, 0xFC, 0x7E},
     {"     00000000|81 41 E0 41 FC 7E      |                       |\x81" "A\xE0" "A\xFC~          "},
     {"     00000000|81 41 E0 41 FC 7E      |                       |.A.A.~          "}},
    {"LeadByteAtPosition15EndsTheBlock",
     Times(15, 0x41, {0x82}),
     {"     00000000|41 41 41 41 41 41 41 41|41 41 41 41 41 41 41 82|AAAAAAAAAAAAAAA."},
     {}},
    // The second byte of a character that runs into the next row is judged
    // there as a single byte, even when it could itself be a lead byte.
    {"SecondByteInNextRowIsNotALead",
     Times(15, 0x41, {0x82, 0x82, 0x41}),
     {"     00000000|41 41 41 41 41 41 41 41|41 41 41 41 41 41 41 82|AAAAAAAAAAAAAAA\x82\x82",
      "     00000010|82 41                  |                       |.A              "},
     {"     00000000|41 41 41 41 41 41 41 41|41 41 41 41 41 41 41 82|AAAAAAAAAAAAAAA.",
      "     00000010|82 41                  |                       |.A              "}},
    // A lead byte never pairs with a zero byte or a line feed: the lead shows
    // as a dot, the second byte as itself, and the row keeps its width.
    {"LeadThenZeroInsideRow",
     {0x82, 0x00, 0x82, 0xA0},
     {"     00000000|82 00 82 A0            |                       |..\x82\xA0            "},
     {"     00000000|82 00 82 A0            |                       |....            "}},
    {"LeadThenLineFeedInsideRow",
     {0x82, 0x0A, 0x82, 0xA0},
     {"     00000000|82 0A 82 A0            |                       |..\x82\xA0            "},
     {"     00000000|82 0A 82 A0            |                       |....            "}},
    {"LeadThenZeroAcrossRows",
     Times(15, 0x41, {0x82, 0x00, 0x41}),
     {"     00000000|41 41 41 41 41 41 41 41|41 41 41 41 41 41 41 82|AAAAAAAAAAAAAAA.",
      "     00000010|00 41                  |                       |.A              "},
     {}},
    {"LeadThenLineFeedAcrossRows",
     Times(15, 0x41, {0x82, 0x0A, 0x41}),
     {"     00000000|41 41 41 41 41 41 41 41|41 41 41 41 41 41 41 82|AAAAAAAAAAAAAAA.",
      "     00000010|0A 41                  |                       |.A              "},
     {}},
};

class HexRowsTest : public HexLogTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(HexRowsTest, RowsAreByteExact) {
  const RowCase& c = GetParam();
  const Rows& rows = DoubleBytePage() || c.rows1252.empty() ? c.rows932 : c.rows1252;
  for (const std::string& row : rows) {
    // Guards the table itself: every row is 78 or 79 characters.
    ASSERT_TRUE(row.size() == 78 || row.size() == 79) << row;
  }
  const unsigned char* block = guard_.Place(c.bytes);
  ASSERT_EQ(RIMLA_WriteHex(id_, block, static_cast<unsigned>(c.bytes.size()),
                           "block %s", c.name),
            0);
  ExpectDump(std::string("block ") + c.name, block, rows);
  // No zero byte and no line break but each slot's own CR LF.
  std::string all = ReadAll();
  EXPECT_EQ(all.find('\0'), std::string::npos);
  std::size_t breaks = 0;
  for (char ch : all) breaks += ch == '\n';
  EXPECT_EQ(breaks, all.size() / kSlotBytes);
}

INSTANTIATE_TEST_SUITE_P(Blocks, HexRowsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RowCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace hexdump_test
