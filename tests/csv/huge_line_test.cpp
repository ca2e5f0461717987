// Lines of a megabyte: every operation stays a pass over the line (these
// tests finish in well under a second; a scan that searched the rest of the
// line once per field would take minutes).
#include <string>
#include <vector>

#include "csv_test_support.h"

namespace csvtest {
namespace {

constexpr std::size_t kMegabyte = 1u << 20;

using HugeLineTest = CsvTest;

TEST_F(HugeLineTest, CountsAndReadsHalfAMillionFields) {
  const struct {
    const char* name;
    Settings settings;
    const char* last;
  } classes[] = {
      {"defaults", Settings{}, "z"},
      {"empty quote", Settings{",", "", "\"", 0}, "z"},  // the escapes go
      {"escape differs", Settings{",", "'", "!", 0}, "\"z\""},
      {"merging", Settings{",", "\"", "\"", 1}, "z"},
  };
  std::string line;
  line.reserve(kMegabyte + 8);
  while (line.size() < kMegabyte) line += "a,";
  line += "\"z\"";  // the only quote comes at the very end
  const int fields = static_cast<int>(kMegabyte / 2) + 1;
  for (const auto& c : classes) {
    SCOPED_TRACE(c.name);
    int id = NewContext(c.settings);
    EXPECT_EQ(PORDU_GetFieldCount(id, line.c_str()), fields);
    EXPECT_EQ(ReadField(id, line, fields - 1).text, c.last);
    EXPECT_EQ(ReadField(id, line, fields - 2).text, "a");
    EXPECT_EQ(ReadField(id, line, fields).errorNo, PORDU_ERR_NOFIELD);
  }
}

TEST_F(HugeLineTest, LongQuotedFieldWithManyDelimiters) {
  int id = NewContext();
  std::string field(kMegabyte, ',');
  for (std::size_t i = 0; i < field.size(); i += 4096) field[i] = '"';
  std::vector<char> line(2 * kMegabyte + 16, '\x01');
  ASSERT_EQ(BuildLine(id, {field, "tail"}, &line), -1) << PORDU_GetErrorNo(id);
  const std::string built(line.data());
  EXPECT_EQ(PORDU_GetFieldCount(id, built.c_str()), 2);

  std::vector<char> out(field.size() + 1);
  ASSERT_EQ(PORDU_GetFieldAsString(id, built.c_str(), 0, out.data(),
                                   static_cast<unsigned>(out.size())),
            0);
  EXPECT_TRUE(std::string(out.data()) == field);
  EXPECT_EQ(PORDU_GetFieldAsString(id, built.c_str(), 0, out.data(),
                                   static_cast<unsigned>(field.size())),
            -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_OUTSMALL);
  EXPECT_EQ(ReadField(id, built, 1).text, "tail");
}

// Escaping a megabyte of delimiters under the empty quote, where every
// delimiter found is weighed against the next escape.
TEST_F(HugeLineTest, LongUnquotedFieldFullOfDelimiters) {
  int id = NewContext(Settings{",", "", "!", 0});
  std::string field(kMegabyte, ',');
  field.back() = '!';
  std::vector<char> line(2 * kMegabyte + 16, '\x01');
  ASSERT_EQ(PORDU_CreateLine(id, 0, field.c_str(), line.data(),
                             static_cast<unsigned>(line.size())),
            0);
  const std::string built(line.data());
  EXPECT_EQ(built.size(), 2 * kMegabyte);
  EXPECT_EQ(PORDU_GetFieldCount(id, built.c_str()), 1);
  std::vector<char> out(field.size() + 1);
  ASSERT_EQ(PORDU_GetFieldAsString(id, built.c_str(), 0, out.data(),
                                   static_cast<unsigned>(out.size())),
            0);
  EXPECT_TRUE(std::string(out.data()) == field);

  // Too small by one byte: the escape of the last delimiter does not fit.
  EXPECT_EQ(PORDU_CreateLine(id, 0, field.c_str(), line.data(),
                             static_cast<unsigned>(2 * kMegabyte)),
            -1);
  EXPECT_EQ(PORDU_GetErrorNo(id), PORDU_ERR_ESCSMALL);
}

}  // namespace
}  // namespace csvtest
