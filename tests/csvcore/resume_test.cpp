// A read by number resumes where the same thread's last read of the line
// stopped.  Whatever the host does between two reads (other bytes in the
// buffer, another line at the same address, other settings, another code
// page, another thread), every read gives what a scan from the line's start
// gives, error numbers included.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "csv/csv.h"
#include "platform/platform.h"
#include "rimla.h"
#include "support/printable.h"

namespace {

namespace csv = rimla::csv;

struct Reading {
  int result;
  std::string field;
  int error;
  bool operator==(const Reading&) const = default;
};

// Field `index` by a cursor from the line's start: the reading that keeps
// nothing between calls and touches nothing a read by number keeps.
Reading Fresh(int id, const char* line, int index, unsigned size = 64) {
  csv::CsvContext* context = csv::FindCsvContext(id, nullptr);
  char out[64] = {};
  // A negative number matches no field; a read by number never resumes for it.
  if (index < 0) {
    context->errorNo = 0;
    const int result = PORDU_GetFieldAsString(id, line, index, out, size);
    return {result, out, PORDU_GetErrorNo(id)};
  }
  const std::size_t length = std::strlen(line);
  // The empty line still has its field 0, which a cursor never starts.
  if (length == 0 && index == 0) {
    if (size == 0) return {-1, "", PORDU_ERR_OUTSMALL};
    return {0, "", 0};
  }
  csv::FieldCursor cursor{line, line + length, length != 0 ? line : nullptr};
  cursor.status = PORDU_ERR_NOFIELD;
  for (int k = 0; k < index; ++k) csv::ReadNextField(context, &cursor, out, sizeof out);
  context->errorNo = 0;
  std::memset(out, 0, sizeof out);
  const int result = csv::ReadNextField(context, &cursor, out, size);
  return {result, out, context->errorNo.load()};
}

Reading ByNumber(int id, const char* line, int index, unsigned size = 64) {
  csv::FindCsvContext(id, nullptr)->errorNo = 0;
  char out[64] = {};
  const int result = PORDU_GetFieldAsString(id, line, index, out, size);
  return {result, out, PORDU_GetErrorNo(id)};
}

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = PORDU_GetID();
    ASSERT_GT(id_, 0);
  }
  void TearDown() override {
    PORDU_FreeID(id_);
    rimla::platform::SetCodePage(page_);
  }
  // Reads fields 0 to last of the buffer by number, as a host walking a line.
  void ReadUpTo(int last) {
    for (int k = 0; k <= last; ++k) ASSERT_EQ(ByNumber(id_, buffer_, k), Fresh(id_, buffer_, k)) << k;
  }
  int id_ = 0;
  int page_ = rimla::platform::CodePage();
  char buffer_[64] = {};
};

// After fields 0 to 2 of one line, the host changes something and reads
// field 3: the field of a scan from the start under what holds now.
TEST_F(ResumeTest, WhatTheHostChangedBetweenReadsIsSeen) {
  struct Case {
    const char* what;
    bool merge;  // during the walk
    const char* line;
    void (*change)(int id, char* buffer);
    const char* field3;  // null: no field 3 (4104)
  };
  const Case cases[] = {
      {"a delimiter before the resume point removed", false, "a,b,c,d,e",
       [](int, char* b) { b[1] = 'x'; }, "e"},
      {"a delimiter added before the resume point", false, "a,b,c,d,e",
       [](int, char* b) { b[2] = ','; }, "c"},
      {"a quote added in a field already passed", false, "a,b,c,d,e",
       [](int, char* b) { b[0] = '"'; }, nullptr},
      {"the line cut short before the resume point", false, "a,b,c,d,e",
       [](int, char* b) { b[3] = '\0'; }, nullptr},
      {"another line at the same address", false, "a,b,c,d,e",
       [](int, char* b) { std::strcpy(b, "pq,rs,tu,vw"); }, "vw"},
      {"the same first bytes, the field moved", false, "a,b,c,d,e",
       [](int, char* b) { std::strcpy(b, "a,b,c,,d,e"); }, ""},
      {"the delimiter changed", false, "a;b,c;d,e;f,g",
       [](int id, char*) { PORDU_SetDelimiter(id, ";"); }, "f,g"},
      {"merging of delimiter runs turned on", false, "a,,b,,c,d,e,f",
       [](int id, char*) { PORDU_SetOption(id, 1, 0); }, "d"},
      {"the quote changed", false, "'a,b',c,d,e,f",
       [](int id, char*) { PORDU_SetQuot(id, "'"); }, "e"},
      // Merged runs end at the first byte that is no delimiter: that byte
      // lies at the resume point itself.
      {"a delimiter added behind a merged run", true, "a,b,c,,xd,e",
       [](int, char* b) { b[7] = ','; }, "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PORDU_SetOption(id_, c.merge ? 1 : static_cast<int>(0x80000001u), 0);
    PORDU_SetDelimiter(id_, ",");
    PORDU_SetQuot(id_, "\"");
    std::strcpy(buffer_, c.line);
    ReadUpTo(2);
    c.change(id_, buffer_);
    const Reading got = ByNumber(id_, buffer_, 3);
    EXPECT_EQ(got, Fresh(id_, buffer_, 3)) << Printable(buffer_);
    if (c.field3 != nullptr) {
      EXPECT_EQ(got.result, 0);
      EXPECT_EQ(got.field, c.field3);
    } else {
      EXPECT_EQ(got.result, -1);
    }
  }
}

// A lead byte before the resume point means something else in another page.
TEST_F(ResumeTest, AnotherCodePageIsSeen) {
  std::strcpy(buffer_, "a,\x81,b,c,d");
  rimla::platform::SetCodePage(1252);
  ReadUpTo(2);  // a, \x81, b
  rimla::platform::SetCodePage(932);
  // Under 932 the lead byte takes the comma behind it: "a", "\x81,b", "c", "d".
  const Reading got = ByNumber(id_, buffer_, 3);
  EXPECT_EQ(got, Fresh(id_, buffer_, 3));
  EXPECT_EQ(got.field, "d");
}

// A context freed and another made, perhaps at the same address, with other
// settings: nothing of the first serves the second.
TEST_F(ResumeTest, AContextMadeAgainReadsAfresh) {
  std::strcpy(buffer_, "a;b,c;d,e;f");
  ReadUpTo(2);
  ASSERT_EQ(PORDU_FreeID(id_), 0);
  id_ = PORDU_GetID();
  ASSERT_EQ(PORDU_SetDelimiter(id_, ";"), 0);
  EXPECT_EQ(ByNumber(id_, buffer_, 3), Fresh(id_, buffer_, 3));
  EXPECT_EQ(ByNumber(id_, buffer_, 3).field, "f");
}

// One thread walks a line; another puts a new line into the same buffer
// and walks it too; the first goes on with its walk on the new line.
TEST_F(ResumeTest, AnotherThreadBetweenReads) {
  std::strcpy(buffer_, "a,b,c,d,e,f");
  ReadUpTo(2);
  Reading other{};
  std::thread([&] {
    std::strcpy(buffer_, "long,er,fields,than,before,x");
    for (int k = 0; k <= 3; ++k) other = ByNumber(id_, buffer_, k);
  }).join();
  EXPECT_EQ(other.field, "than");
  const Reading got = ByNumber(id_, buffer_, 3);
  EXPECT_EQ(got, Fresh(id_, buffer_, 3));
  EXPECT_EQ(got.field, "than");
}

// Random walks over one buffer, with random changes of its bytes, of the
// settings and of the field numbers between the reads.
TEST_F(ResumeTest, RandomChangesBetweenReads) {
  static const char alphabet[] = {',', ';', '"', '\'', '!', '\n', 'a', 'b', '\x81', '\xC3', '\xA9'};
  const char* const delimiters[] = {",", ";", ",;", "\x81"};
  const char* const quotes[] = {"\"", "", "'", "\"\""};
  const char* const escapes[] = {"\"", "", "!"};
  std::mt19937 random(1216);
  std::string line;
  int next = 0;
  for (int step = 0; step < 6000; ++step) {
    const unsigned what = random() % 16;
    if (what == 0) {
      line.clear();
      const int length = static_cast<int>(random() % 40);
      for (int i = 0; i < length; ++i) line += alphabet[random() % sizeof alphabet];
      std::memcpy(buffer_, line.c_str(), line.size() + 1);
      next = 0;
    } else if (what == 1 && !line.empty()) {
      // One byte of the buffer, the terminator among the bytes it may hit.
      const std::size_t at = random() % (line.size() + 1);
      buffer_[at] = alphabet[random() % sizeof alphabet];
      if (random() % 8 == 0) buffer_[at] = '\0';
      line = buffer_;
    } else if (what == 2) {
      PORDU_SetDelimiter(id_, delimiters[random() % 4]);
      PORDU_SetQuot(id_, quotes[random() % 4]);
      PORDU_SetEscape(id_, escapes[random() % 3]);
    } else if (what == 3) {
      PORDU_SetOption(id_, random() % 2 ? 1 : static_cast<int>(0x80000001u), 0);
    } else if (what == 4) {
      rimla::platform::SetCodePage(random() % 3 == 0 ? 932 : random() % 2 ? 65001 : 1252);
    } else {
      const int index = random() % 8 == 0 ? static_cast<int>(random() % 10) - 1 : next++;
      const unsigned size = random() % 16 == 0 ? random() % 4 : 64;
      const Reading got = ByNumber(id_, buffer_, index, size);
      const Reading fresh = Fresh(id_, buffer_, index, size);
      ASSERT_EQ(got, fresh) << "step " << step << " line " << Printable(buffer_) << " index "
                            << index << " size " << size;
    }
  }
}

}  // namespace
