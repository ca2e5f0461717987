// The one-walk scan that serves the usual settings against the general
// scan: for random lines, settings and field numbers, the same result, the
// same field and the same error number.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "csv/csv.h"
#include "rimla.h"
#include "support/printable.h"

namespace {

struct Reading {
  int result;
  std::string field;
  int error;
  int count;
  int countError;
};

Reading Read(int id, const std::string& line, int index, unsigned size, bool oneWalk) {
  rimla::csv::UseOneWalkScan(oneWalk);
  rimla::csv::FindCsvContext(id, nullptr)->errorNo = 0;
  Reading r{};
  char out[64];
  r.result = PORDU_GetFieldAsString(id, line.c_str(), index, out, size);
  r.field = out;
  r.error = PORDU_GetErrorNo(id);
  r.count = PORDU_GetFieldCount(id, line.c_str());
  r.countError = PORDU_GetErrorNo(id);
  rimla::csv::UseOneWalkScan(true);
  return r;
}

TEST(OneWalkScanTest, ReadsAsTheGeneralScan) {
  // Settings the one walk takes: one-byte delimiter and quote (or none),
  // the escape equal to the quote or empty, with and without merging;
  // among them a quote equal to the delimiter and a delimiter that is a
  // lead byte in some code pages.
  struct Setting {
    const char* delimiter;
    const char* quote;
    const char* escape;
    int merge;
  };
  const Setting settings[] = {
      {",", "\"", "\"", 0}, {",", "\"", "\"", 1}, {",", "'", "'", 0},  {",", "", "", 0},
      {",", "", "", 1},     {",", "\"", "", 0},   {",", ",", ",", 0},  {"\x81", "\"", "\"", 0},
      {"|", "\"", "\"", 1}, {"=", "", "", 0},
  };
  static const char alphabet[] = {',', '"', '\'', '|', '=', '\n', 'a', 'b', '\x81',
                                  '\x82', '\x7C', '\x2C', '\xE0', '\x3D', '\xD9'};
  std::mt19937 random(1220);
  const int id = PORDU_GetID();
  ASSERT_GT(id, 0);
  for (const Setting& s : settings) {
    ASSERT_EQ(PORDU_SetDelimiter(id, s.delimiter), 0);
    ASSERT_EQ(PORDU_SetQuot(id, s.quote), 0);
    ASSERT_EQ(PORDU_SetEscape(id, s.escape), 0);
    ASSERT_EQ(PORDU_SetOption(id, s.merge ? 1 : static_cast<int>(0x80000001u), 0), 0);
    for (int round = 0; round < 1500; ++round) {
      std::string line;
      const int length = static_cast<int>(random() % 40);
      for (int i = 0; i < length; ++i) line += alphabet[random() % sizeof alphabet];
      const int index = static_cast<int>(random() % 8) - 1;
      const unsigned size = 1 + random() % 40;
      const Reading general = Read(id, line, index, size, false);
      const Reading walk = Read(id, line, index, size, true);
      SCOPED_TRACE("delimiter " + Printable(s.delimiter) + " quote " + Printable(s.quote) +
                   " escape " + Printable(s.escape) + " merge " + std::to_string(s.merge) +
                   " line " + Printable(line) + " index " + std::to_string(index));
      EXPECT_EQ(walk.result, general.result);
      EXPECT_EQ(walk.field, general.field);
      EXPECT_EQ(walk.error, general.error);
      EXPECT_EQ(walk.count, general.count);
      EXPECT_EQ(walk.countError, general.countError);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
