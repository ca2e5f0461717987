/*
 * Builds a two-field line under a new context's settings as they come and reads it back, checking
 * that a comma inside quotes splits nothing.
 */
#include <gtest/gtest.h>

#include "rimla.h"

TEST(CsvSmoke, BuildsAndReadsBack) {
  int id = PORDU_GetID();
  ASSERT_EQ(id, 1);
  char line[64];
  ASSERT_EQ(PORDU_CreateLine(id, 0, "a,b", line, sizeof line), 0);
  ASSERT_EQ(PORDU_CreateLine(id, 1, "c", line, sizeof line), 0);
  EXPECT_STREQ(line, "\"a,b\",\"c\"");
  char out[16];
  ASSERT_EQ(PORDU_GetFieldAsString(id, line, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "a,b");
  EXPECT_EQ(PORDU_GetFieldCount(id, line), 2);
}
