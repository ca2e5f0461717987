/* An installed-tree host: one line built and read back, one log record. */
#include <stdio.h>
#include <string.h>

#include <rimla.h>

int main(int argc, char **argv) {
  char line[64], field[16];
  int csv = PORDU_GetID(), log = RIMLA_GetID();
  FILE *file;
  if (argc != 2 || csv <= 0 || log <= 0) return 1;
  if (PORDU_CreateLine(csv, 0, "a,b", line, sizeof line) != 0 ||
      PORDU_CreateLine(csv, 1, "c", line, sizeof line) != 0 ||
      PORDU_GetFieldCount(csv, line) != 2 ||
      PORDU_GetFieldAsString(csv, line, 0, field, sizeof field) != 0 || strcmp(field, "a,b") != 0)
    return 2;
  file = fopen(argv[1], "wb"); /* the log file must exist before it is bound */
  if (file == NULL) return 3;
  fclose(file);
  if (RIMLA_Init(log, argv[1], 0) != 0 || RIMLA_WriteVB(log, "installed") != 0) return 4;
  RIMLA_FreeID(log);
  PORDU_FreeID(csv);
  printf("consumer: %s\n", line);
  return 0;
}
