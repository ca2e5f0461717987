/* A stand-in host executable: binds a log to the default path beside
 * itself and writes one record.  The log tests copy it under various names
 * and read what it printed and what it wrote. */
#include <stdio.h>
#include <string.h>

#include "rimla.h"

int main(int argc, char **argv) {
  /* "empty" passes "", anything else a null path; both mean the default. */
  const char *path = (argc > 1 && strcmp(argv[1], "empty") == 0) ? "" : NULL;
  int id = RIMLA_GetID();
  if (id <= 0) {
    printf("getid %d %d\n", id, RIMLA_GetErrorNo(0));
    return 0;
  }
  int init = RIMLA_Init(id, path, 0);
  printf("init %d %d\n", init, RIMLA_GetErrorNo(id));
  printf("write %d\n", RIMLA_WriteVB(id, "from the host"));
  RIMLA_FreeID(id);
  return 0;
}
