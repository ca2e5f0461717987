// csv_test_support.h -- shared helpers of the codec tests: contexts that are
// freed at the end of each test, settings applied in one call, and readers
// that also check what a failing call leaves in the caller's buffer.
#ifndef RIMLA_TESTS_CSV_TEST_SUPPORT_H
#define RIMLA_TESTS_CSV_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rimla.h"

namespace csvtest {

// The code page the library took at load (the test runner sets it).
inline int CodePage() {
  const char* page = std::getenv("RIMLA_CODEPAGE");
  return page != nullptr ? std::atoi(page) : 0;
}
inline bool DoubleByte() { return CodePage() == 932; }

struct Settings {
  std::string delimiter = ",";
  std::string quote = "\"";
  std::string escape = "\"";
  int options = 0;
};

// The settings most examples are written in: the apostrophe as quote and
// escape.
inline Settings Apostrophe() {
  Settings s;
  s.quote = "'";
  s.escape = "'";
  return s;
}

// Replaces every apostrophe by a double quote, to run an apostrophe example
// under the default settings.
inline std::string ToDoubleQuote(std::string text) {
  for (char& c : text)
    if (c == '\'') c = '"';
  return text;
}

// Every test starts with an empty registry when each test has a process of
// its own, and also when the whole program runs in one process, since the
// fixture frees what it made.
class CsvTest : public ::testing::Test {
 protected:
  void SetUp() override { ++TestsStarted(); }
  void TearDown() override {
    for (int id : ids_) PORDU_FreeID(id);
  }

  int NewContext() {
    int id = PORDU_GetID();
    EXPECT_GT(id, 0);
    if (id > 0) ids_.push_back(id);
    return id;
  }

  int NewContext(const Settings& s) {
    int id = NewContext();
    EXPECT_EQ(PORDU_SetDelimiter(id, s.delimiter.c_str()), 0);
    EXPECT_EQ(PORDU_SetQuot(id, s.quote.c_str()), 0);
    EXPECT_EQ(PORDU_SetEscape(id, s.escape.c_str()), 0);
    EXPECT_EQ(PORDU_SetOption(id, s.options, 0), 0);
    return id;
  }

  // For a test that frees a context itself.
  void Forget(int id) {
    for (auto it = ids_.begin(); it != ids_.end(); ++it)
      if (*it == id) {
        ids_.erase(it);
        return;
      }
  }

  // Whether this is the first test of the process: only then do the module
  // error number and the ID numbering start from scratch.
  static bool FreshProcess() { return TestsStarted() == 1; }

 private:
  static int& TestsStarted() {
    static int started = 0;
    return started;
  }
  std::vector<int> ids_;
};

struct Read {
  int rc;
  std::string text;  // the field on success
  int errorNo;       // the context's error number after the call
};

// Reads field `index` into a buffer big enough for any field of the line,
// and checks that a failure leaves every byte of it zero.
inline Read ReadField(int id, const std::string& line, int index) {
  std::vector<char> out(line.size() + 8, '\x5A');
  int rc = PORDU_GetFieldAsString(id, line.c_str(), index, out.data(),
                                  static_cast<unsigned>(out.size()));
  Read r{rc, std::string(), PORDU_GetErrorNo(id)};
  if (rc == 0) {
    r.text = out.data();
  } else {
    for (char c : out) {
      if (c != '\0') {
        ADD_FAILURE() << "failed read left a non-zero byte in out";
        break;
      }
    }
  }
  return r;
}

// Builds a line from `fields` (append zero first, then non-zero).  Returns
// the index of the first call that failed, or -1.
inline int BuildLine(int id, const std::vector<std::string>& fields, std::vector<char>* line) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (PORDU_CreateLine(id, i == 0 ? 0 : 1, fields[i].c_str(), line->data(),
                         static_cast<unsigned>(line->size())) != 0)
      return static_cast<int>(i);
  }
  return -1;
}

// A byte string shown with escapes, for failure messages.
inline std::string Show(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string shown;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    }
  }
  return shown;
}

}  // namespace csvtest

#endif  // RIMLA_TESTS_CSV_TEST_SUPPORT_H
