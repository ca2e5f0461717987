/*
 * host.c -- a 32-bit Windows host of Rimla.dll, written the way a C host
 * would be: it includes rimla.h and links the import library.
 *
 *   host conventions   every export, reached through the import library, by
 *                      name and by ordinal, called through a thunk that
 *                      measures how many bytes of arguments the callee
 *                      removed; and once more through the header's own
 *                      declarations, with the stack pointer compared around
 *                      each call
 *   host version       the version record, read as Windows shows it
 *   host twoprocess    two processes write one log under the per-log lock
 *   host writer PATH TAG COUNT EVENT
 *                      (the child of twoprocess)
 *
 * Prints what failed and exits 1, or exits 0.
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rimla.h"

static int failures = 0;

#define CHECK(cond, ...)                                      \
  do {                                                        \
    if (!(cond)) {                                            \
      ++failures;                                             \
      printf("FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      printf(__VA_ARGS__);                                    \
      printf("\n");                                           \
    }                                                         \
  } while (0)

/* ------------------------------------------------------------------------ */
/* Calling conventions                                                      */
/* ------------------------------------------------------------------------ */

/*
 * CallMeasured(fn, n, args, popped): pushes args[n-1] .. args[0], calls fn
 * and stores in *popped how many bytes of them the callee removed from the
 * stack (4 * n for standard call, 0 for caller-pops).  The stack pointer is
 * restored from the frame afterwards, so a wrong convention is reported
 * instead of crashing the host.
 */
int __cdecl CallMeasured(void *fn, int n, const intptr_t *args, int *popped);
__asm__(
    ".text\n"
    ".globl _CallMeasured\n"
    "_CallMeasured:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebx\n"
    "  movl 12(%ebp), %ecx\n"
    "  movl 16(%ebp), %edx\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%edx,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl %esp, %esi\n"
    "  call *8(%ebp)\n"
    "  movl %esp, %edi\n"
    "  subl %esi, %edi\n"
    "  movl 20(%ebp), %ecx\n"
    "  movl %edi, (%ecx)\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");

/* The import library's pointers, by the symbols a C caller links against. */
#define IMP(sym) extern void *sym##_imp __asm__("__imp__" #sym)
IMP(RIMLA_GetID);
extern void *RIMLA_FreeID_imp __asm__("__imp__RIMLA_FreeID@4");
extern void *RIMLA_Init_imp __asm__("__imp__RIMLA_Init@12");
IMP(RIMLA_Write);
IMP(RIMLA_Write2);
IMP(RIMLA_Write3);
IMP(RIMLA_WriteHex);
extern void *RIMLA_GetErrorNo_imp __asm__("__imp__RIMLA_GetErrorNo@4");
extern void *RIMLA_WriteVB_imp __asm__("__imp__RIMLA_WriteVB@8");
extern void *RIMLA_WriteVB2_imp __asm__("__imp__RIMLA_WriteVB2@8");
extern void *RIMLA_WriteVB3_imp __asm__("__imp__RIMLA_WriteVB3@8");
extern void *RIMLA_WriteHexVB_imp __asm__("__imp__RIMLA_WriteHexVB@16");
extern void *PORDU_CreateLine_imp __asm__("__imp__PORDU_CreateLine@20");
extern void *PORDU_FreeID_imp __asm__("__imp__PORDU_FreeID@4");
extern void *PORDU_GetErrorNo_imp __asm__("__imp__PORDU_GetErrorNo@4");
extern void *PORDU_GetFieldAsString_imp __asm__("__imp__PORDU_GetFieldAsString@20");
extern void *PORDU_GetFieldCount_imp __asm__("__imp__PORDU_GetFieldCount@8");
extern void *PORDU_GetID_imp __asm__("__imp__PORDU_GetID@0");
extern void *PORDU_SetDelimiter_imp __asm__("__imp__PORDU_SetDelimiter@8");
extern void *PORDU_SetEscape_imp __asm__("__imp__PORDU_SetEscape@8");
extern void *PORDU_SetOption_imp __asm__("__imp__PORDU_SetOption@12");
extern void *PORDU_SetQuot_imp __asm__("__imp__PORDU_SetQuot@8");

enum { CALLER_POPS = -1 };

/* The export table as a host must see it: name, ordinal, convention. */
static const struct Export {
  const char *name;
  int ordinal;
  int calleePops; /* bytes the function removes, or CALLER_POPS */
  void **imported;
} kExports[] = {
    {"RIMLA_GetID", 1, CALLER_POPS, &RIMLA_GetID_imp},
    {"RIMLA_FreeID", 2, 4, &RIMLA_FreeID_imp},
    {"RIMLA_Init", 3, 12, &RIMLA_Init_imp},
    {"RIMLA_Write", 4, CALLER_POPS, &RIMLA_Write_imp},
    {"RIMLA_Write2", 5, CALLER_POPS, &RIMLA_Write2_imp},
    {"RIMLA_Write3", 6, CALLER_POPS, &RIMLA_Write3_imp},
    {"RIMLA_WriteHex", 7, CALLER_POPS, &RIMLA_WriteHex_imp},
    {"RIMLA_GetErrorNo", 8, 4, &RIMLA_GetErrorNo_imp},
    {"RIMLA_WriteVB", 9, 8, &RIMLA_WriteVB_imp},
    {"RIMLA_WriteVB2", 10, 8, &RIMLA_WriteVB2_imp},
    {"RIMLA_WriteVB3", 11, 8, &RIMLA_WriteVB3_imp},
    {"RIMLA_WriteHexVB", 12, 16, &RIMLA_WriteHexVB_imp},
    {"_PORDU_CreateLine@20", 13, 20, &PORDU_CreateLine_imp},
    {"_PORDU_FreeID@4", 14, 4, &PORDU_FreeID_imp},
    {"_PORDU_GetErrorNo@4", 15, 4, &PORDU_GetErrorNo_imp},
    {"_PORDU_GetFieldAsString@20", 16, 20, &PORDU_GetFieldAsString_imp},
    {"_PORDU_GetFieldCount@8", 17, 8, &PORDU_GetFieldCount_imp},
    {"_PORDU_GetID@0", 18, 0, &PORDU_GetID_imp},
    {"_PORDU_SetDelimiter@8", 19, 8, &PORDU_SetDelimiter_imp},
    {"_PORDU_SetEscape@8", 20, 8, &PORDU_SetEscape_imp},
    {"_PORDU_SetOption@12", 21, 12, &PORDU_SetOption_imp},
    {"_PORDU_SetQuot@8", 22, 8, &PORDU_SetQuot_imp},
};
#define EXPORT_COUNT ((int)(sizeof kExports / sizeof kExports[0]))

/* One way of reaching the functions: the entry point of each ordinal. */
static void *g_fn[EXPORT_COUNT + 1];
static const char *g_way = "";

/*
 * Calls ordinal `ordinal` with the given arguments through the thunk and
 * checks that the callee removed what its convention says.  For a
 * variable-argument function, every argument counts as passed (the callee
 * must remove none of them).
 */
static int Call(int ordinal, int n, ...) {
  intptr_t args[8];
  va_list ap;
  int i, popped = -12345, result;
  const struct Export *e = &kExports[ordinal - 1];
  va_start(ap, n);
  for (i = 0; i < n; ++i) args[i] = va_arg(ap, intptr_t);
  va_end(ap);
  result = CallMeasured(g_fn[ordinal], n, args, &popped);
  if (e->calleePops == CALLER_POPS)
    CHECK(popped == 0, "%s (%s): caller-pops, but the callee removed %d bytes",
          e->name, g_way, popped);
  else
    CHECK(popped == e->calleePops && popped == 4 * n,
          "%s (%s): must remove %d bytes, removed %d", e->name, g_way,
          e->calleePops, popped);
  return result;
}

#define ARG(x) ((intptr_t)(x))

static char *ReadWholeFile(const char *path) {
  FILE *f = fopen(path, "rb");
  char *text;
  long size;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  text = (char *)calloc(1, (size_t)size + 1);
  if (text != NULL && fread(text, 1, (size_t)size, f) != (size_t)size) {
    free(text);
    text = NULL;
  }
  fclose(f);
  return text;
}

static int WriteWholeFile(const char *path, const char *text) {
  FILE *f = fopen(path, "wb");
  size_t n = strlen(text);
  int ok = f != NULL && fwrite(text, 1, n, f) == n;
  if (f != NULL) ok = fclose(f) == 0 && ok;
  return ok;
}

/* A file beside the host, unique to this process and this purpose. */
static void LocalFile(char *out, size_t size, const char *what) {
  char exe[MAX_PATH];
  char *slash;
  GetModuleFileNameA(NULL, exe, sizeof exe);
  slash = strrchr(exe, '\\');
  if (slash != NULL) slash[1] = '\0';
  snprintf(out, size, "%shost-%s-%lu.log.txt", exe, what,
           (unsigned long)GetCurrentProcessId());
}

static const unsigned char kBytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};

/*
 * Every function once, with arguments whose results show that each argument
 * arrived in its place: settings change what the reader returns, the line
 * size bounds the builder, the log file shows the formatted values, the
 * dump's address and length.
 */
static void UseEveryFunction(void) {
  char line[64], out[64], path[MAX_PATH], expect[128];
  char *log;
  int id, logId;

  /* PORDU_ */
  id = Call(18, 0);
  CHECK(id > 0, "%s: PORDU_GetID gave %d", g_way, id);
  CHECK(Call(19, 2, ARG(id), ARG(";")) == 0, "%s: SetDelimiter", g_way);
  CHECK(Call(22, 2, ARG(id), ARG("'")) == 0, "%s: SetQuot", g_way);
  CHECK(Call(20, 2, ARG(id), ARG("\\")) == 0, "%s: SetEscape", g_way);
  CHECK(Call(21, 3, ARG(id), ARG(PORDU_OPT_MERGE), ARG(0)) == 0, "%s: SetOption", g_way);
  CHECK(Call(13, 5, ARG(id), ARG(0), ARG("a;b"), ARG(line), ARG(sizeof line)) == 0,
        "%s: CreateLine (new)", g_way);
  CHECK(Call(13, 5, ARG(id), ARG(1), ARG("c"), ARG(line), ARG(sizeof line)) == 0,
        "%s: CreateLine (append)", g_way);
  /* Too small a line: the size argument is read. */
  CHECK(Call(13, 5, ARG(id), ARG(1), ARG("defgh"), ARG(line), ARG(strlen(line) + 3)) == -1,
        "%s: CreateLine must refuse a line that does not fit", g_way);
  CHECK(Call(17, 2, ARG(id), ARG(line)) == 2, "%s: GetFieldCount of [%s]", g_way, line);
  /* The merge option: ";;" between fields is one delimiter. */
  CHECK(Call(17, 2, ARG(id), ARG("x;;y")) == 2, "%s: GetFieldCount with merging", g_way);
  memset(out, 'x', sizeof out);
  CHECK(Call(16, 5, ARG(id), ARG(line), ARG(0), ARG(out), ARG(sizeof out)) == 0 &&
            strcmp(out, "a;b") == 0,
        "%s: field 0 of [%s] is [%s]", g_way, line, out);
  CHECK(Call(16, 5, ARG(id), ARG(line), ARG(1), ARG(out), ARG(sizeof out)) == 0 &&
            strcmp(out, "c") == 0,
        "%s: field 1 of [%s] is [%s]", g_way, line, out);
  CHECK(Call(16, 5, ARG(id), ARG(line), ARG(1), ARG(out), ARG(1)) == -1,
        "%s: GetFieldAsString must refuse a one-byte buffer", g_way);
  CHECK(Call(16, 5, ARG(id), ARG(line), ARG(7), ARG(out), ARG(sizeof out)) == -1,
        "%s: there is no field 7", g_way);
  CHECK(Call(15, 1, ARG(id)) == PORDU_ERR_NOFIELD, "%s: GetErrorNo(id)", g_way);
  CHECK(Call(14, 1, ARG(id)) == 0, "%s: FreeID", g_way);
  CHECK(Call(14, 1, ARG(id)) == -1, "%s: FreeID twice", g_way);
  CHECK(Call(15, 1, ARG(0)) == PORDU_ERR_NOID, "%s: module error", g_way);

  /* RIMLA_: a log with the time stamp off, so that records read as written. */
  LocalFile(path, sizeof path, "conventions");
  CHECK(WriteWholeFile(path, "Time=0,StdO=0,OverW=1,Lvl=3,Hex=1\r\n"), "%s", path);
  logId = Call(1, 0);
  CHECK(logId > 0, "%s: RIMLA_GetID gave %d", g_way, logId);
  CHECK(Call(3, 3, ARG(logId), ARG(path), ARG(1)) == 0, "%s: Init", g_way);
  CHECK(Call(4, 4, ARG(logId), ARG("one %d %s"), ARG(1), ARG("x")) == 0, "%s: Write", g_way);
  CHECK(Call(5, 3, ARG(logId), ARG("two %d"), ARG(2)) == 0, "%s: Write2", g_way);
  CHECK(Call(6, 3, ARG(logId), ARG("three %s"), ARG("3")) == 0, "%s: Write3", g_way);
  CHECK(Call(7, 5, ARG(logId), ARG(kBytes), ARG(3), ARG("dump %d"), ARG(7)) == 0,
        "%s: WriteHex", g_way);
  CHECK(Call(9, 2, ARG(logId), ARG("vb 100%d")) == 0, "%s: WriteVB", g_way);
  CHECK(Call(10, 2, ARG(logId), ARG("vb2 %s")) == 0, "%s: WriteVB2", g_way);
  CHECK(Call(11, 2, ARG(logId), ARG("vb3")) == 0, "%s: WriteVB3", g_way);
  CHECK(Call(12, 4, ARG(logId), ARG(kBytes), ARG(4), ARG("dumpvb %d")) == 0,
        "%s: WriteHexVB", g_way);
  CHECK(Call(8, 1, ARG(logId)) == 0, "%s: no failure recorded", g_way);
  CHECK(Call(2, 1, ARG(logId)) == 0, "%s: RIMLA_FreeID", g_way);
  CHECK(Call(2, 1, ARG(logId)) == -1, "%s: RIMLA_FreeID twice", g_way);
  CHECK(Call(8, 1, ARG(0)) == RIMLA_ERR_NOID, "%s: RIMLA module error", g_way);
  CHECK(Call(4, 3, ARG(logId), ARG("gone %d"), ARG(1)) == RIMLA_ERR_NOID,
        "%s: Write to a freed ID", g_way);

  log = ReadWholeFile(path);
  CHECK(log != NULL, "%s: cannot read %s", g_way, path);
  if (log != NULL) {
    static const char *const kTexts[] = {
        "one 1 x", "two 2", "three 3", "dump 7", "vb 100%d", "vb2 %s", "vb3",
        "dumpvb %d", "     00000000|DE AD BE    ", "     00000000|DE AD BE EF    ",
    };
    size_t i;
    for (i = 0; i < sizeof kTexts / sizeof kTexts[0]; ++i)
      CHECK(strstr(log, kTexts[i]) != NULL, "%s: the log lacks [%s]:\n%s", g_way,
            kTexts[i], log);
    snprintf(expect, sizeof expect, "BASE %08X|", (unsigned)(uintptr_t)kBytes);
    CHECK(strstr(log, expect) != NULL, "%s: the log lacks [%s]", g_way, expect);
    CHECK(strstr(log, "gone") == NULL, "%s: a freed ID wrote", g_way);
    free(log);
  }
  DeleteFileA(path);
}

/*
 * The same calls through the header's declarations, as any C host makes
 * them.  The stack pointer is read around each call (the file is built
 * without optimisation, so nothing moves across the reads); a header whose
 * convention differs from the DLL's leaves it changed.
 */
#define SP(out) __asm__ volatile("movl %%esp, %0" : "=r"(out))
#define DIRECT(expr, ...)                                              \
  do {                                                                 \
    uintptr_t before_, after_;                                         \
    int result_;                                                       \
    SP(before_);                                                       \
    result_ = (expr);                                                  \
    SP(after_);                                                        \
    CHECK(before_ == after_, "%s moved the stack pointer by %d", #expr, \
          (int)(after_ - before_));                                    \
    CHECK(__VA_ARGS__, "%s gave %d", #expr, result_);                  \
  } while (0)

static void UseTheHeader(void) {
  char line[64], out[64], path[MAX_PATH];
  int id = 0, logId = 0;
  DIRECT(id = PORDU_GetID(), result_ > 0);
  DIRECT(PORDU_SetDelimiter(id, "|"), result_ == 0);
  DIRECT(PORDU_SetQuot(id, ""), result_ == 0);
  DIRECT(PORDU_SetEscape(id, "^"), result_ == 0);
  DIRECT(PORDU_SetOption(id, PORDU_OPT_MERGE, 0), result_ == 0);
  DIRECT(PORDU_CreateLine(id, 0, "p", line, sizeof line), result_ == 0);
  DIRECT(PORDU_CreateLine(id, 1, "q|r", line, sizeof line), result_ == 0);
  DIRECT(PORDU_GetFieldCount(id, line), result_ == 2);
  DIRECT(PORDU_GetFieldAsString(id, line, 1, out, sizeof out),
         result_ == 0 && strcmp(out, "q|r") == 0);
  DIRECT(PORDU_GetErrorNo(id), result_ == PORDU_ERR_NOFIELD || result_ == 0);
  DIRECT(PORDU_FreeID(id), result_ == 0);

  LocalFile(path, sizeof path, "header");
  CHECK(WriteWholeFile(path, ""), "%s", path);
  DIRECT(logId = RIMLA_GetID(), result_ > 0);
  DIRECT(RIMLA_Init(logId, path, 0), result_ == 0);
  DIRECT(RIMLA_Write(logId, "%s %d %u", "a", 1, 2u), result_ == 0);
  DIRECT(RIMLA_Write2(logId, "%d", 2), result_ == 0);
  DIRECT(RIMLA_Write3(logId, "%d", 3), result_ == 0);
  DIRECT(RIMLA_WriteHex(logId, kBytes, 4, "t %d", 1), result_ == 0);
  DIRECT(RIMLA_WriteVB(logId, "vb"), result_ == 0);
  DIRECT(RIMLA_WriteVB2(logId, "vb"), result_ == 0);
  DIRECT(RIMLA_WriteVB3(logId, "vb"), result_ == 0);
  DIRECT(RIMLA_WriteHexVB(logId, kBytes, 4, "t"), result_ == 0);
  DIRECT(RIMLA_GetErrorNo(logId), result_ == 0);
  DIRECT(RIMLA_FreeID(logId), result_ == 0);
  DeleteFileA(path);
}

static int Conventions(void) {
  HMODULE dll = GetModuleHandleA("Rimla.dll");
  int i;
  void *byName[EXPORT_COUNT + 1], *byOrdinal[EXPORT_COUNT + 1],
      *imported[EXPORT_COUNT + 1];
  CHECK(dll != NULL, "Rimla.dll is not loaded");
  if (dll == NULL) return 1;
  for (i = 0; i < EXPORT_COUNT; ++i) {
    const struct Export *e = &kExports[i];
    byName[e->ordinal] = (void *)GetProcAddress(dll, e->name);
    byOrdinal[e->ordinal] =
        (void *)GetProcAddress(dll, MAKEINTRESOURCEA(e->ordinal));
    imported[e->ordinal] = *e->imported;
    CHECK(byName[e->ordinal] != NULL, "no export named %s", e->name);
    CHECK(byOrdinal[e->ordinal] == byName[e->ordinal],
          "ordinal %d is not %s", e->ordinal, e->name);
    CHECK(imported[e->ordinal] == byName[e->ordinal],
          "the import library binds %s elsewhere", e->name);
  }
  /* The undecorated PORDU_ names and the decorated RIMLA_ ones are absent. */
  CHECK(GetProcAddress(dll, "PORDU_GetID") == NULL, "PORDU_GetID exported");
  CHECK(GetProcAddress(dll, "PORDU_GetID@0") == NULL, "PORDU_GetID@0 exported");
  CHECK(GetProcAddress(dll, "RIMLA_FreeID@4") == NULL, "RIMLA_FreeID@4 exported");
  CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(23)) == NULL, "an ordinal 23");
  if (failures != 0) return 1;

  g_way = "import library";
  memcpy(g_fn, imported, sizeof g_fn);
  UseEveryFunction();
  g_way = "by name";
  memcpy(g_fn, byName, sizeof g_fn);
  UseEveryFunction();
  g_way = "by ordinal";
  memcpy(g_fn, byOrdinal, sizeof g_fn);
  UseEveryFunction();
  UseTheHeader();
  return failures != 0;
}

/* ------------------------------------------------------------------------ */
/* Version record                                                           */
/* ------------------------------------------------------------------------ */

static int Version(void) {
  char path[MAX_PATH];
  DWORD handle = 0, size;
  void *data, *value;
  UINT length;
  size_t i;
  static const struct {
    const char *key, *value;
  } kStrings[] = {
      {"FileVersion", "V1.0.0"},     {"ProductVersion", "V1.0.0"},
      {"FileDescription", "Rimla"},  {"ProductName", "Rimla"},
      {"OriginalFilename", "Rimla.dll"},
  };

  CHECK(GetModuleFileNameA(GetModuleHandleA("Rimla.dll"), path, sizeof path) > 0,
        "no path of Rimla.dll");
  size = GetFileVersionInfoSizeA(path, &handle);
  CHECK(size > 0, "%s has no version record", path);
  if (size == 0) return 1;
  data = malloc(size);
  CHECK(GetFileVersionInfoA(path, 0, size, data), "GetFileVersionInfoA");

  if (VerQueryValueA(data, "\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const VS_FIXEDFILEINFO *fixed = (const VS_FIXEDFILEINFO *)value;
    CHECK(fixed->dwSignature == 0xFEEF04BDu, "signature %08lx", fixed->dwSignature);
    CHECK(fixed->dwFileVersionMS == 0x00010000u && fixed->dwFileVersionLS == 0x00000001u,
          "file version %08lx.%08lx", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    CHECK(fixed->dwProductVersionMS == 0x00010000u &&
              fixed->dwProductVersionLS == 0x00000001u,
          "product version %08lx.%08lx", fixed->dwProductVersionMS,
          fixed->dwProductVersionLS);
    CHECK(fixed->dwFileType == VFT_DLL, "file type %lu", fixed->dwFileType);
  } else {
    CHECK(0, "no fixed file information");
  }

  if (VerQueryValueA(data, "\\VarFileInfo\\Translation", &value, &length) &&
      length == 4) {
    const WORD *pair = (const WORD *)value;
    CHECK(pair[0] == 0x0411 && pair[1] == 932, "translation %04x, code page %u",
          pair[0], pair[1]);
  } else {
    CHECK(0, "one translation expected (length %u)", length);
  }

  for (i = 0; i < sizeof kStrings / sizeof kStrings[0]; ++i) {
    char key[128];
    snprintf(key, sizeof key, "\\StringFileInfo\\041103a4\\%s", kStrings[i].key);
    if (VerQueryValueA(data, key, &value, &length) && length > 0)
      CHECK(strcmp((const char *)value, kStrings[i].value) == 0, "%s is [%s]",
            kStrings[i].key, (const char *)value);
    else
      CHECK(0, "no %s", key);
  }
  free(data);
  return failures != 0;
}

/* ------------------------------------------------------------------------ */
/* Two processes, one log, the per-log lock                                 */
/* ------------------------------------------------------------------------ */

enum { kRecordsEach = 150 };

static int Writer(const char *path, const char *tag, int count, const char *event) {
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, event);
  int id = RIMLA_GetID(), i;
  if (id <= 0 || RIMLA_Init(id, path, 1) != 0) {
    printf("writer %s: no log (%d, error %d)\n", tag, id, RIMLA_GetErrorNo(id));
    return 1;
  }
  /* Both writers start at once, so that their records interleave. */
  if (go != NULL) WaitForSingleObject(go, 10000);
  for (i = 0; i < count; ++i) {
    if (RIMLA_Write(id, "%s %d", tag, i) != 0) {
      printf("writer %s: record %d failed, error %d\n", tag, i, RIMLA_GetErrorNo(id));
      return 1;
    }
  }
  RIMLA_FreeID(id);
  return 0;
}

static HANDLE StartWriter(const char *path, const char *tag, const char *event) {
  char exe[MAX_PATH], command[3 * MAX_PATH];
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  GetModuleFileNameA(NULL, exe, sizeof exe);
  snprintf(command, sizeof command, "\"%s\" writer \"%s\" %s %d %s", exe, path, tag,
           kRecordsEach, event);
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(exe, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                      &process))
    return NULL;
  CloseHandle(process.hThread);
  return process.hProcess;
}

static int TwoProcesses(void) {
  char path[MAX_PATH], event[64];
  HANDLE go, writers[2];
  char *log, *slot;
  int seen[2][kRecordsEach];
  int i, slots = 0;
  const int len = 79;

  LocalFile(path, sizeof path, "twoprocess");
  /* Not recreated at each Init (OverW=0), or the second writer would wipe
     the first one's records; room for every record in the ring. */
  CHECK(WriteWholeFile(path, "Time=0,StdO=0,OverW=0,Lvl=1,Hex=1,Cut=0,CR=|,"
                             "Len=79,Max=1000,Cnt=0,Init=0\r\n"),
        "%s", path);
  snprintf(event, sizeof event, "rimla-host-go-%lu", (unsigned long)GetCurrentProcessId());
  go = CreateEventA(NULL, TRUE, FALSE, event);
  writers[0] = StartWriter(path, "A", event);
  writers[1] = StartWriter(path, "B", event);
  CHECK(go != NULL && writers[0] != NULL && writers[1] != NULL, "cannot start writers");
  if (failures != 0) return 1;
  Sleep(300); /* both are past RIMLA_Init and waiting */
  SetEvent(go);
  CHECK(WaitForMultipleObjects(2, writers, TRUE, 120000) != WAIT_TIMEOUT, "writers hang");
  for (i = 0; i < 2; ++i) {
    DWORD code = 99;
    GetExitCodeProcess(writers[i], &code);
    CHECK(code == 0, "writer %c exited with %lu", 'A' + i, code);
    CloseHandle(writers[i]);
  }
  CloseHandle(go);

  /* Every record in a slot of its own, none lost, none torn, and the header
     counting all of them. */
  log = ReadWholeFile(path);
  CHECK(log != NULL, "cannot read %s", path);
  if (log == NULL) return 1;
  memset(seen, 0, sizeof seen);
  CHECK(strstr(log, ",Cnt=300,") != NULL, "the header does not count 300 records:\n%.81s",
        log);
  for (slot = log + len + 2; (size_t)(slot - log) + len + 2 <= strlen(log);
       slot += len + 2) {
    char tag = 0;
    int n = -1, used = 0;
    ++slots;
    CHECK(slot[len] == '\r' && slot[len + 1] == '\n', "slot %d is torn", slots);
    if (sscanf(slot, "%c %d%n", &tag, &n, &used) == 2 && (tag == 'A' || tag == 'B') &&
        n >= 0 && n < kRecordsEach) {
      ++seen[tag - 'A'][n];
    } else {
      CHECK(0, "slot %d holds [%.79s]", slots, slot);
    }
  }
  CHECK(slots == 2 * kRecordsEach, "%d slots", slots);
  for (i = 0; i < kRecordsEach; ++i) {
    CHECK(seen[0][i] == 1, "record A %d appears %d times", i, seen[0][i]);
    CHECK(seen[1][i] == 1, "record B %d appears %d times", i, seen[1][i]);
  }
  free(log);
  if (failures == 0) DeleteFileA(path);
  return failures != 0;
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 2 && strcmp(argv[1], "conventions") == 0) return Conventions();
  if (argc == 2 && strcmp(argv[1], "version") == 0) return Version();
  if (argc == 2 && strcmp(argv[1], "twoprocess") == 0) return TwoProcesses();
  if (argc == 6 && strcmp(argv[1], "writer") == 0)
    return Writer(argv[2], argv[3], atoi(argv[4]), argv[5]);
  printf("usage: host conventions | version | twoprocess\n");
  return 2;
}
