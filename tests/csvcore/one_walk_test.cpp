// The walks that serve the usual settings, a byte at a time and a word at a
// time, against the general scan: for random lines, settings and field
// numbers, the same result, the same field and the same error number.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "csv/csv.h"
#include "platform/platform.h"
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

using rimla::csv::ScanKind;

Reading Read(int id, const std::string& line, int index, unsigned size, ScanKind scan) {
  rimla::csv::UseScan(scan);
  rimla::csv::FindCsvContext(id, nullptr)->errorNo = 0;
  Reading r{};
  char out[64];
  r.result = PORDU_GetFieldAsString(id, line.c_str(), index, out, size);
  r.field = out;
  r.error = PORDU_GetErrorNo(id);
  r.count = PORDU_GetFieldCount(id, line.c_str());
  r.countError = PORDU_GetErrorNo(id);
  rimla::csv::UseScan(ScanKind::kWide);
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
      {"|", "\"", "\"", 1}, {"=", "", "", 0},     {",", "\x80", "\x80", 0}, {"\xA9", "\"", "\"", 0},
  };
  // Lead and trail bytes of the double-byte pages and the parts of UTF-8
  // sequences, whole and broken, among the specials.
  static const char alphabet[] = {',', '"',    '\'',   '|',    '=',    '\n',   'a',    'b',
                                  '\x81', '\x82', '\x7C', '\x2C', '\xE0', '\x3D', '\xD9', '\xC3',
                                  '\xA9', '\x80', '\xF0', '\x9F', '\x98'};
  std::mt19937 random(1220);
  const int id = PORDU_GetID();
  ASSERT_GT(id, 0);
  for (const Setting& s : settings) {
    ASSERT_EQ(PORDU_SetDelimiter(id, s.delimiter), 0);
    ASSERT_EQ(PORDU_SetQuot(id, s.quote), 0);
    ASSERT_EQ(PORDU_SetEscape(id, s.escape), 0);
    ASSERT_EQ(PORDU_SetOption(id, s.merge ? 1 : static_cast<int>(0x80000001u), 0), 0);
    for (int round = 0; round < 1000; ++round) {
      std::string line;
      // Long enough for whole words and a tail of every length.
      const int length = static_cast<int>(random() % 72);
      for (int i = 0; i < length; ++i) line += alphabet[random() % sizeof alphabet];
      const int index = static_cast<int>(random() % 8) - 1;
      const unsigned size = 1 + random() % 40;
      const Reading general = Read(id, line, index, size, ScanKind::kGeneral);
      const Reading walk = Read(id, line, index, size, ScanKind::kByteWalk);
      const Reading wide = Read(id, line, index, size, ScanKind::kWide);
      SCOPED_TRACE("delimiter " + Printable(s.delimiter) + " quote " + Printable(s.quote) +
                   " escape " + Printable(s.escape) + " merge " + std::to_string(s.merge) +
                   " line " + Printable(line) + " index " + std::to_string(index));
      EXPECT_EQ(walk.result, general.result);
      EXPECT_EQ(walk.field, general.field);
      EXPECT_EQ(walk.error, general.error);
      EXPECT_EQ(walk.count, general.count);
      EXPECT_EQ(walk.countError, general.countError);
      EXPECT_EQ(wide.result, general.result);
      EXPECT_EQ(wide.field, general.field);
      EXPECT_EQ(wide.error, general.error);
      EXPECT_EQ(wide.count, general.count);
      EXPECT_EQ(wide.countError, general.countError);
      if (HasFailure()) return;
    }
  }
}

// The word walk passes over every byte below 0x80 that is neither
// delimiter nor quote as a character of its own, and tells from 0x81 and C2
// whether the page has longer characters at all.
TEST(OneWalkScanTest, LeadBytesOfEveryPageAreHighBytes) {
  for (int page : {874, 932, 936, 949, 950, 1252, 1361, 65001}) {
    bool table[256];
    const bool any = rimla::platform::FillLeadBytes(page, table);
    for (int b = 0; b < 0x80; ++b) EXPECT_FALSE(table[b]) << "page " << page << " byte " << b;
    EXPECT_EQ(any, table[0x81] || table[0xC2]) << "page " << page;
  }
}

}  // namespace
