/*
 * demo.c -- a small C host of the library: builds a delimited line field by
 * field with two differently configured contexts and reads every field back.
 * Usage: rimla-demo [WORKDIR]
 */
#include <stdio.h>
#include <string.h>

#include "rimla.h"

static void show_line(int id, const char *title, const char *const *fields,
                      int count) {
  char line[256];
  char field[256];
  int i, n;

  printf("-- %s\n", title);
  for (i = 0; i < count; ++i) {
    if (PORDU_CreateLine(id, i != 0, fields[i], line, sizeof line) != 0) {
      printf("   CreateLine failed: error %d\n", PORDU_GetErrorNo(id));
      return;
    }
    printf("   add %-14s -> %s\n", fields[i], line);
  }
  n = PORDU_GetFieldCount(id, line);
  printf("   the line has %d fields:\n", n);
  for (i = 0; i < n; ++i) {
    if (PORDU_GetFieldAsString(id, line, i, field, sizeof field) == 0)
      printf("   field %d: [%s]\n", i, field);
  }
}

/* Prints a result and the error number it left (module number for id 0). */
static void report(const char *what, int result, int id) {
  printf("   %-22s -> %d, error %d\n", what, result, PORDU_GetErrorNo(id));
}

int main(int argc, char **argv) {
  static const char *const people[] = {"id", "Smith, Ann", "say \"hi\"", "", "42"};
  static const char *const paths[] = {"C:!dir", "x,y", "z"};
  int csv, raw;
  char out[8];

  (void)argc;
  (void)argv;
  csv = PORDU_GetID();
  printf("PORDU_GetID -> %d (delimiter \",\", quote and escape '\"')\n", csv);
  show_line(csv, "default settings: every field quoted", people, 5);

  raw = PORDU_GetID();
  PORDU_SetQuot(raw, "");
  PORDU_SetEscape(raw, "!");
  printf("\nPORDU_GetID -> %d, then quote \"\" and escape \"!\"\n", raw);
  show_line(raw, "no quotes: delimiters and escapes escaped", paths, 3);

  printf("\nErrors are numbers:\n");
  report("field 9 of a,b", PORDU_GetFieldAsString(csv, "a,b", 9, out, sizeof out), csv);
  report("field 0 of \"a,b", PORDU_GetFieldAsString(csv, "\"a,b", 0, out, sizeof out), csv);
  report("an empty delimiter", PORDU_SetDelimiter(csv, ""), csv);
  PORDU_FreeID(raw);
  PORDU_FreeID(csv);
  report("freeing a freed ID", PORDU_FreeID(csv), 0);
  return 0;
}
