/*
 * kit_host.c -- a host of Rimla.dll as a Windows developer writes one with
 * the kit alone: rimla.h and an import library.  It calls each of the 22
 * functions once, through the symbols a C compiler makes of the header's
 * declarations, so that a link against an import library that lacks one of
 * them fails.
 *
 *   kit_host LOG      appends two records to LOG (which exists), exits 0
 *
 * Built twice: with mingw-w64 against libRimla.dll.a, and, without a C
 * runtime (RIMLA_KIT_NO_CRT), by clang for the MSVC target and lld-link
 * against Rimla.lib and a KERNEL32 import library of the same format.
 */
#include "rimla.h"

#ifndef RIMLA_KIT_HOST
#define RIMLA_KIT_HOST "kit host"
#endif

__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) char *__stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static void Say(const char *text) {
  unsigned long n = 0, written;
  while (text[n] != '\0') ++n;
  WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, 0);
}

static int Same(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

#define EXPECT(cond)                           \
  do {                                         \
    if (!(cond)) {                             \
      Say("kit_host: failed: " #cond "\r\n");  \
      return 1;                                \
    }                                          \
  } while (0)

static int Run(const char *log) {
  char line[64], field[16];
  int csv, id;
  unsigned char bytes[4] = {1, 2, 3, 4};

  csv = PORDU_GetID();
  EXPECT(csv > 0);
  EXPECT(PORDU_SetDelimiter(csv, ";") == 0);
  EXPECT(PORDU_SetQuot(csv, "'") == 0);
  EXPECT(PORDU_SetEscape(csv, "'") == 0);
  EXPECT(PORDU_SetOption(csv, PORDU_OPT_MERGE, 0) == 0);
  EXPECT(PORDU_CreateLine(csv, 0, "a;b", line, sizeof line) == 0);
  EXPECT(PORDU_CreateLine(csv, 1, "c", line, sizeof line) == 0);
  EXPECT(Same(line, "'a;b';'c'"));
  EXPECT(PORDU_GetFieldCount(csv, line) == 2);
  EXPECT(PORDU_GetFieldAsString(csv, line, 0, field, sizeof field) == 0);
  EXPECT(Same(field, "a;b"));
  EXPECT(PORDU_GetFieldCount(csv, 0) < 0);
  EXPECT(PORDU_GetErrorNo(csv) != 0);
  EXPECT(PORDU_FreeID(csv) == 0);

  id = RIMLA_GetID();
  EXPECT(id > 0);
  EXPECT(RIMLA_Init(id, log, 1) == 0);
  EXPECT(RIMLA_Write(id, "%s %d", RIMLA_KIT_HOST, 1) == 0);
  EXPECT(RIMLA_WriteVB(id, RIMLA_KIT_HOST " 2 %d") == 0);
  /* Levels 2 and 3 and the dumps are dropped by the header's Lvl=1 and
   * Hex=0: called for their symbols and conventions. */
  EXPECT(RIMLA_Write2(id, "x") == 0);
  EXPECT(RIMLA_Write3(id, "x") == 0);
  EXPECT(RIMLA_WriteVB2(id, "x") == 0);
  EXPECT(RIMLA_WriteVB3(id, "x") == 0);
  EXPECT(RIMLA_WriteHex(id, bytes, sizeof bytes, "%s", "dump") == 0);
  EXPECT(RIMLA_WriteHexVB(id, bytes, sizeof bytes, "dump") == 0);
  EXPECT(RIMLA_GetErrorNo(id) == 0);
  EXPECT(RIMLA_FreeID(id) == 0);
  EXPECT(RIMLA_GetErrorNo(id) == 4205);
  Say(RIMLA_KIT_HOST ": ok\r\n");
  return 0;
}

#ifdef RIMLA_KIT_NO_CRT
/* No C runtime: the log is the last word of the command line. */
void __stdcall KitStart(void) {
  char *p = GetCommandLineA(), *last = p;
  for (; *p != '\0'; ++p)
    if (*p == ' ' && p[1] != ' ' && p[1] != '\0') last = p + 1;
  ExitProcess((unsigned)Run(last));
}
#else
int main(int argc, char **argv) {
  if (argc != 2) {
    Say("usage: kit_host LOG\r\n");
    return 2;
  }
  return Run(argv[1]);
}
#endif
