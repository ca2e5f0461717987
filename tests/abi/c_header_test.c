/* The public header compiles as strict C90 and its functions link from C.
 * Usage: c_header_test DIR  (a writable folder for the log file) */
#include <stdio.h>
#include <string.h>

#include "rimla.h"

/* Walks one CSV context and then one log from ID to release, counting failed checks instead of
   stopping, so a single run reports every mismatch and the count decides the exit status. */
static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(int argc, char **argv) {
  char path[1024];
  char line[64];
  char field[16];
  unsigned char bytes[3];
  FILE *file;
  int csv, log;

  /* Status 2 means the setup failed before any check ran; 1 is kept for failed checks. */
  if (argc < 2) return 2;
  /* The precision bounds the unchecked sprintf: 1000 bytes of folder, 17 of file name and the
     terminator make 1018, within 1024. */
  sprintf(path, "%.1000s/c_header.log.txt", argv[1]);
  file = fopen(path, "w");
  if (file == NULL) return 2;
  fclose(file);

  csv = PORDU_GetID();
  check(csv > 0, "PORDU_GetID gives an ID");
  check(PORDU_CreateLine(csv, 0, "a,b", line, sizeof line) == 0, "first field");
  check(PORDU_CreateLine(csv, 1, "c", line, sizeof line) == 0, "second field");
  check(strcmp(line, "\"a,b\",\"c\"") == 0, "line text");
  /* Two, not three: the comma inside the quoted "a,b" does not separate fields. */
  check(PORDU_GetFieldCount(csv, line) == 2, "field count");
  check(PORDU_GetFieldAsString(csv, line, 0, field, sizeof field) == 0 &&
            strcmp(field, "a,b") == 0,
        "field 0 read back");
  check(PORDU_SetOption(csv, PORDU_OPT_MERGE, 0) == 0, "set option");
  check(PORDU_FreeID(csv) == 0, "PORDU_FreeID");
  check(PORDU_GetErrorNo(csv) == PORDU_ERR_NOID, "freed ID is absent");

  log = RIMLA_GetID();
  check(log > 0, "RIMLA_GetID gives an ID");
  check(RIMLA_Init(log, path, 1) == 0, "RIMLA_Init");
  check(RIMLA_Write(log, "%s %d", "value", 42) == 0, "RIMLA_Write");
  check(RIMLA_WriteVB2(log, "dropped at level 2") == 0, "RIMLA_WriteVB2");
  bytes[0] = 0x41;
  bytes[1] = 0x42;
  bytes[2] = 0x43;
  check(RIMLA_WriteHexVB(log, bytes, sizeof bytes, "bytes") == 0, "RIMLA_WriteHexVB");
  check(RIMLA_FreeID(log) == 0, "RIMLA_FreeID");
  check(RIMLA_Write(log, "gone") == RIMLA_ERR_NOID, "freed log ID answers 4205");
  /* Must directly follow the write to the freed ID, whose error it expects to find under ID 0. */
  check(RIMLA_GetErrorNo(0) == RIMLA_ERR_NOID, "module error number");

  if (failures == 0) printf("the C host passed\n");
  return failures == 0 ? 0 : 1;
}
