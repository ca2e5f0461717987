// What a character is under code page 65001, and the character logic built
// on it: the whole-character search, the lead test, the comparison, the cut
// of a text and the fitting of a slot line.
#include <cstdarg>
#include <cstring>
#include <random>
#include <vector>

#include "log/log.h"
#include "utf8_support.h"

namespace {

using rimla::platform::CharacterBoundary;
using rimla::platform::CharacterLength;
using rimla::platform::CharacterLengthAt;
using rimla::platform::EqualNoCase;
using rimla::platform::FindText;
using rimla::platform::IsLeadAt;
using utf8_test::kFour;
using utf8_test::kThree;
using utf8_test::kTwo;

struct LengthCase {
  const char* label;
  std::string bytes;  // the text from the position on
  std::size_t length;
};
void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.label; }

class CharacterLengthCase : public ::testing::TestWithParam<LengthCase> {};

TEST_P(CharacterLengthCase, IsAWellFormedSequenceElseOneByte) {
  const LengthCase& c = GetParam();
  // The bytes alone in a buffer of their size: a look past `end` is seen by
  // the sanitizers.
  std::vector<char> exact(c.bytes.begin(), c.bytes.end());
  EXPECT_EQ(CharacterLength(exact.data(), exact.data() + exact.size()), c.length)
      << Printable(c.bytes);
  // Zero-terminated: the terminator cuts a sequence as `end` does.
  std::vector<char> terminated(c.bytes.begin(), c.bytes.end());
  terminated.push_back('\0');
  EXPECT_EQ(CharacterLengthAt(terminated.data()), c.length) << Printable(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CharacterLengthCase,
    ::testing::Values(
        LengthCase{"ascii", "A", 1}, LengthCase{"two", kTwo, 2},
        LengthCase{"three", kThree, 3}, LengthCase{"four", kFour, 4},
        LengthCase{"two followed by more", kTwo + "x", 2},
        LengthCase{"smallest two, U+0080", "\xC2\x80", 2},
        LengthCase{"smallest three, U+0800", "\xE0\xA0\x80", 3},
        LengthCase{"last before surrogates, U+D7FF", "\xED\x9F\xBF", 3},
        LengthCase{"first after surrogates, U+E000", "\xEE\x80\x80", 3},
        LengthCase{"smallest four, U+10000", "\xF0\x90\x80\x80", 4},
        LengthCase{"largest, U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
        // Every other byte is a character of one byte.
        LengthCase{"lone continuation", "\x80\x80", 1},
        LengthCase{"continuation BF", "\xBF", 1},
        LengthCase{"overlong two C0", "\xC0\x80", 1},
        LengthCase{"overlong two C1", "\xC1\xBF", 1},
        LengthCase{"overlong three", "\xE0\x80\x80", 1},
        LengthCase{"overlong three E0 9F", "\xE0\x9F\xBF", 1},
        LengthCase{"overlong four", "\xF0\x80\x80\x80", 1},
        LengthCase{"overlong four F0 8F", "\xF0\x8F\xBF\xBF", 1},
        LengthCase{"surrogate", "\xED\xA0\x80", 1},
        LengthCase{"above U+10FFFF", "\xF4\x90\x80\x80", 1},
        LengthCase{"F5", "\xF5\x80\x80\x80", 1}, LengthCase{"F8", "\xF8\x88\x80\x80", 1},
        LengthCase{"FE", "\xFE", 1}, LengthCase{"FF", "\xFF", 1},
        LengthCase{"lead alone at the end", "\xE6", 1},
        LengthCase{"three cut after two", "\xE6\x9D", 1},
        LengthCase{"four cut after three", "\xF0\x9F\x98", 1},
        LengthCase{"lead then ASCII", "\xE6" "A\x9D", 1},
        LengthCase{"second continuation missing", "\xE6\x9D" "A", 1},
        LengthCase{"last continuation missing", "\xF0\x9F\x98" "A", 1},
        LengthCase{"lead then lead", "\xC3\xC3\xA9", 1}));

TEST(CharacterLength, NeverReadsPastTheTerminator) {
  // The terminator stands where a continuation byte would; a byte behind it
  // that would complete the sequence is not looked at.
  const char text[] = {'\xE6', '\x9D', '\0', '\xB1'};
  EXPECT_EQ(CharacterLengthAt(text), 1u);
  EXPECT_EQ(CharacterLength(text, text + 2), 1u);
}

TEST(LeadBytes, AreTheBytesThatCanBeginALongerCharacter) {
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(rimla::platform::IsLeadByte(static_cast<unsigned char>(b)), b >= 0xC2 && b <= 0xF4)
        << "byte " << b;
}

// ---- search, lead test, comparison -----------------------------------------

struct FindCase {
  const char* label;
  std::string text;
  std::string what;
  long at;  // -1 for none
};
void PrintTo(const FindCase& c, std::ostream* out) { *out << c.label; }

class FindTextCase : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTextCase, FindsOnlyAtCharacterStarts) {
  const FindCase& c = GetParam();
  // No terminator, and a tempting match right behind the end.
  std::vector<char> text(c.text.begin(), c.text.end());
  text.insert(text.end(), c.what.begin(), c.what.end());
  const char* found =
      FindText(text.data(), text.data() + c.text.size(), c.what.data(), c.what.size());
  EXPECT_EQ(found == nullptr ? -1 : found - text.data(), c.at) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindTextCase,
    ::testing::Values(
        FindCase{"ascii after characters", kThree + kFour + "ab", "b", 8},
        FindCase{"a whole character", "x" + kTwo + kThree, kThree, 3},
        FindCase{"continuation inside a character", kThree + "\x9D", "\x9D", 3},
        FindCase{"continuation bytes that end a character", kThree + "x", "\x9D\xB1", -1},
        FindCase{"a stray continuation is a character", "a\x9D\xB1", "\x9D\xB1", 1},
        FindCase{"multi-byte delimiter", "ab\xE3\x80\x81" "cd", "\xE3\x80\x81", 2},
        FindCase{"lead byte alone matches a character's start", kTwo, "\xC3", 0},
        FindCase{"cut sequence at the end", "ab\xE6\x9D", "\x9D", 3},
        FindCase{"inside a character, then whole", kFour + "\x98\x80", "\x98\x80", 4}));

TEST(IsLeadAt, CountsWholeCharactersFromTheStart) {
  const std::string text = "a" + kThree + kFour + "\xE6" "b" + std::string(2, '\0');
  EXPECT_FALSE(IsLeadAt(text.data(), text.data()));
  EXPECT_TRUE(IsLeadAt(text.data(), text.data() + 1));
  EXPECT_FALSE(IsLeadAt(text.data(), text.data() + 2));   // inside the kanji
  EXPECT_TRUE(IsLeadAt(text.data(), text.data() + 4));    // the emoji
  EXPECT_FALSE(IsLeadAt(text.data(), text.data() + 7));   // its last byte
  EXPECT_FALSE(IsLeadAt(text.data(), text.data() + 8));   // E6 then 'b': one byte
  const std::string zero = std::string("a\0", 2) + kTwo + std::string(1, '\0');
  EXPECT_FALSE(IsLeadAt(zero.data(), zero.data() + 2));   // behind a zero byte
}

TEST(EqualNoCase, FoldsAsciiAndComparesCharactersExactly) {
  EXPECT_TRUE(EqualNoCase(("Lvl" + kFour).c_str(), ("lVL" + kFour).c_str()));
  EXPECT_FALSE(EqualNoCase(kTwo.c_str(), "\xC3\x89"));  // é and É do not fold
  EXPECT_FALSE(EqualNoCase(kThree.c_str(), "\xE6\x9D"));
  EXPECT_FALSE(EqualNoCase("\xE6\x9D", kThree.c_str()));
  // A lead before an ASCII letter is a byte of its own: the letter folds.
  EXPECT_TRUE(EqualNoCase("\xC3" "A", "\xC3" "a"));
}

// ---- cutting and fitting ---------------------------------------------------

struct CutCase {
  const char* label;
  std::size_t fill;     // ASCII bytes before the character
  std::string character;
  std::size_t kept;     // bytes of the text that the cut keeps
};
void PrintTo(const CutCase& c, std::ostream* out) { *out << c.label; }

// A 255-byte cut: a character that starts before byte 255 and ends after it
// goes whole; one that ends at it stays.
const CutCase kCuts[] = {
    {"two straddling", 254, kTwo, 254},      {"two ending at the cut", 253, kTwo, 255},
    {"three, one byte in", 254, kThree, 254}, {"three, two bytes in", 253, kThree, 253},
    {"three ending at the cut", 252, kThree, 255},
    {"four, one byte in", 254, kFour, 254},   {"four, two bytes in", 253, kFour, 253},
    {"four, three bytes in", 252, kFour, 252}, {"four ending at the cut", 251, kFour, 255},
    // Ill-formed bytes are characters of one byte: cut as they fall.
    {"cut sequence", 253, "\xE6\x9D" "A", 255}, {"stray continuation", 254, "\x9D\x9D", 255},
};

class CutCaseTest : public ::testing::TestWithParam<CutCase> {};

std::string CutText(const CutCase& c) {
  return std::string(c.fill, 'a') + c.character + std::string(20, 'z');
}

void Format(char* buffer, std::size_t size, const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  rimla::log::FormatCut(buffer, size, format, values);
  va_end(values);
}

TEST_P(CutCaseTest, CopyAndFormatCutAtACharacterBoundary) {
  const CutCase& c = GetParam();
  const std::string text = CutText(c);
  char copied[256];
  std::memset(copied, 'X', sizeof copied);
  rimla::log::CopyCut(copied, sizeof copied, text.c_str());
  EXPECT_EQ(std::string(copied), text.substr(0, c.kept));
  char formatted[256];
  Format(formatted, sizeof formatted, "%s%s", text.substr(0, 100).c_str(), text.substr(100).c_str());
  EXPECT_EQ(std::string(formatted), text.substr(0, c.kept));
}

INSTANTIATE_TEST_SUITE_P(Table, CutCaseTest, ::testing::ValuesIn(kCuts));

TEST(FitLine, MovesAStraddlingCharacterWithOneBlankPerByteLeft) {
  for (int bytes = 2; bytes <= 4; ++bytes) {
    for (int inside = 0; inside < bytes; ++inside) {
      // The character begins `inside` bytes before the end of a 79-byte slot.
      const std::string head(79 - inside, 'a');
      const std::string text = head + utf8_test::OfLength(bytes) + "tail";
      char out[81];
      std::size_t taken = 0;
      const int result = rimla::log::FitLine(text.c_str(), 79, '|', out, &taken);
      const std::string line(out, 80);
      if (inside == 0) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(taken, 79u);
        EXPECT_EQ(line, head + "\n");
      } else {
        EXPECT_EQ(result, 2) << bytes << "-byte character, " << inside << " inside";
        EXPECT_EQ(taken, head.size());
        EXPECT_EQ(line, head + std::string(inside, ' ') + "\n");
      }
    }
  }
}

TEST(FitLine, TextThatFitsOrEndsInAWholeCharacterIsUncut) {
  const std::string text = std::string(75, 'a') + kFour;
  char out[81];
  EXPECT_EQ(rimla::log::FitLine(text.c_str(), 79, '|', out), 0);
  EXPECT_EQ(std::string(out, 80), text + "\n");
  const std::string longer = text + "b";
  EXPECT_EQ(rimla::log::FitLine(longer.c_str(), 79, '|', out), 1);
  EXPECT_EQ(std::string(out, 80), text + "\n");
}

TEST(CharacterBoundary, IsTheLimitUnlessACharacterStraddlesIt) {
  const std::string text = "ab" + kFour + "c";
  const char* end = text.data() + text.size();
  EXPECT_EQ(CharacterBoundary(text.data(), end, 2), 2u);
  EXPECT_EQ(CharacterBoundary(text.data(), end, 3), 2u);
  EXPECT_EQ(CharacterBoundary(text.data(), end, 5), 2u);
  EXPECT_EQ(CharacterBoundary(text.data(), end, 6), 6u);
  EXPECT_EQ(CharacterBoundary(text.data(), end, 0), 0u);
}

// The boundary looks only behind the cut under UTF-8 and skips plain bytes
// eight at a time under a double-byte page; it must still give what counting
// every character from the start gives, for any bytes.
TEST(CharacterBoundary, AgreesWithCountingFromTheStartUnderEveryMultiBytePage) {
  auto counted = [](const char* text, const char* end, std::size_t limit) {
    const char* p = text;
    while (p < text + limit) {
      const char* next = p + CharacterLength(p, end);
      if (next > text + limit) return static_cast<std::size_t>(p - text);
      p = next;
    }
    return limit;
  };
  // Bytes drawn mostly from the kinds that matter: plain, lead,
  // continuation (and trail), and zero.
  const unsigned char kinds[] = {'a', ' ', 0x00, 0x81, 0x9F, 0xC2, 0xE3, 0xF0, 0xF4,
                                 0x80, 0x83, 0xBF, 0xE0, 0xFC, 0x40, 0x7E};
  const int page = rimla::platform::CodePage();
  std::mt19937 random(2026);
  for (int codePage : {65001, 932, 936, 949, 1361}) {
    rimla::platform::SetCodePage(codePage);
    for (int round = 0; round < 3000; ++round) {
      std::string text(random() % 40, 'a');
      for (char& c : text)
        c = random() % 3 == 0 ? 'a' : static_cast<char>(kinds[random() % sizeof kinds]);
      const char* end = text.data() + text.size();
      for (std::size_t limit = 0; limit <= text.size(); ++limit) {
        ASSERT_EQ(CharacterBoundary(text.data(), end, limit), counted(text.data(), end, limit))
            << "code page " << codePage << ", limit " << limit << " of " << Printable(text);
      }
    }
  }
  rimla::platform::SetCodePage(page);
}

}  // namespace
