/*
 * rimla.h -- the public interface of the Rimla library.
 *
 * Two families of plain C functions:
 *
 *   RIMLA_  a diagnostic log kept in a ring-buffer text file whose first line
 *           (the header line) configures it, plus hexadecimal dumps of memory.
 *   PORDU_  a codec for delimited lines: read field N, count fields, build a
 *           line field by field under a configurable delimiter, quote, escape
 *           and option bits.
 *
 * Every text is a zero-terminated byte string in the process's ANSI code page
 * (on Linux: RIMLA_CODEPAGE, else the locale's encoding; see README).  Every
 * argument and result is 32 bits wide.  No function prints anything about its
 * own failures: results and error numbers are the only report.
 *
 * Error numbers are sticky: a success never resets them, so read them right
 * after a call that failed.
 */
#ifndef RIMLA_H
#define RIMLA_H

/*
 * Calling conventions.  On 32-bit Windows the PORDU_ family, RIMLA_Init,
 * RIMLA_FreeID, RIMLA_GetErrorNo and the VB forms are standard call (the
 * callee removes its arguments); RIMLA_GetID and the variable-argument
 * writers are caller-pops.  Elsewhere both macros are empty.
 */
#if defined(_WIN32) && !defined(_WIN64)
#define RIMLA_STDCALL __stdcall
#define RIMLA_CDECL __cdecl
#else
#define RIMLA_STDCALL
#define RIMLA_CDECL
#endif

/* Symbol visibility: the library is built with hidden symbols by default. */
#if defined(RIMLA_BUILDING)
#if defined(_WIN32)
#define RIMLA_API /* exported through windows/Rimla.def */
#else
#define RIMLA_API __attribute__((visibility("default")))
#endif
#else
#define RIMLA_API
#endif

/*
 * The formatting writers are checked like printf by GCC and Clang.  The DLL
 * formats with mingw-w64's C99 printf, not msvcrt's, so a mingw-w64 GCC host
 * is checked against that (gnu_printf) rather than against its own default.
 * An attribute changes neither the names nor the calling convention.
 */
#if defined(__GNUC__) || defined(__clang__)
#if defined(_WIN32) && !defined(__clang__)
#define RIMLA_PRINTF(format, first) __attribute__((__format__(__gnu_printf__, format, first)))
#else
#define RIMLA_PRINTF(format, first) __attribute__((__format__(__printf__, format, first)))
#endif
#else
#define RIMLA_PRINTF(format, first)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* PORDU_: delimited-line codec                                             */
/* ------------------------------------------------------------------------ */

/*
 * Error numbers of the PORDU_ family.  "module" numbers are read with
 * PORDU_GetErrorNo(0); the others are stored in the context.
 */
#define PORDU_ERR_NOMEM 4101         /* module: no memory for a new context   */
#define PORDU_ERR_UNESCAPABLE 4102   /* quote and escape empty, field holds   */
                                     /* the delimiter                         */
#define PORDU_ERR_NOID 4103          /* module: the ID is not in the registry */
#define PORDU_ERR_NOFIELD 4104       /* no field with that index              */
#define PORDU_ERR_READNULL 4105      /* line or out buffer is null            */
#define PORDU_ERR_BUILDNULL 4107     /* field or line buffer is null          */
#define PORDU_ERR_COUNTNULL 4109     /* line is null                          */
#define PORDU_ERR_OUTSMALL 4110      /* field does not fit in out buffer      */
#define PORDU_ERR_DELIMNULL 4111     /* delimiter is null                     */
#define PORDU_ERR_DELIMEMPTY 4112    /* delimiter is empty                    */
#define PORDU_ERR_ESCNULL 4114       /* escape is null                        */
#define PORDU_ERR_RESTSMALL 4115     /* piece and rest of field do not fit    */
#define PORDU_ERR_FIELDLONG 4116     /* field alone does not fit              */
#define PORDU_ERR_ESCSMALL 4117      /* piece outgrows buffer while escaping  */
#define PORDU_ERR_LINESMALL 4118     /* line and complete piece do not fit    */
#define PORDU_ERR_OPENQUOTE 4119     /* the line ends inside quotes           */
#define PORDU_ERR_NESTED 4120        /* module: called while the same thread  */
                                     /* was inside a call of the library (a   */
                                     /* signal handler); nothing was done     */

/*
 * Signal handlers.  A call made by a thread that is already inside a call of
 * this library (a signal handler that interrupted it) is refused before it
 * touches anything: -1, and PORDU_ERR_NESTED or RIMLA_ERR_NESTED as the
 * module error number (GetErrorNo itself returns that number then).  A
 * handler that interrupted other code may call the library as any thread.
 * Threads are never cancelled inside a call that takes a lock or opens a
 * file: a pending cancellation acts when the call has returned.  The codec's
 * reads, counts and builds, PORDU_SetOption and both GetErrorNo take no lock
 * and reach no cancellation point; they leave cancellation as the host set
 * it, with nothing a cancellation could leave held.
 */

/*
 * PORDU_GetID: a new context with delimiter ",", quote and escape '"', and
 * options 0.  Returns its ID (one more than the largest ID alive, 1 when
 * none), or -1 with module error 4101.
 */
RIMLA_API int RIMLA_STDCALL PORDU_GetID(void);

/* PORDU_FreeID: 0, or -1 with module error 4103 when the ID is absent. */
RIMLA_API int RIMLA_STDCALL PORDU_FreeID(int id);

/*
 * PORDU_GetErrorNo: for id <= 0 the module error number; for a present ID
 * that context's last error; for an absent positive ID 4103 (and the module
 * error number becomes 4103).
 */
RIMLA_API int RIMLA_STDCALL PORDU_GetErrorNo(int id);

/* PORDU_SetDelimiter: 0; -1 with 4111 (null) or 4112 (empty). */
RIMLA_API int RIMLA_STDCALL PORDU_SetDelimiter(int id, const char *delimiter);

/* PORDU_SetQuot: 0 (null or "" switches quoting off); -1 only for an absent ID. */
RIMLA_API int RIMLA_STDCALL PORDU_SetQuot(int id, const char *quote);

/* PORDU_SetEscape: 0 ("" switches escaping off); -1 with 4114 for null. */
RIMLA_API int RIMLA_STDCALL PORDU_SetEscape(int id, const char *escape);

/*
 * PORDU_SetOption: with bit 31 of option set, clears the other bits given;
 * otherwise sets them.  Bit 0 merges runs of delimiters when reading.
 * reserved is not read.  0, or -1 for an absent ID.
 */
#define PORDU_OPT_MERGE 0x00000001
#define PORDU_OPT_CLEAR ((int)0x80000000u)
RIMLA_API int RIMLA_STDCALL PORDU_SetOption(int id, int option, int reserved);

/*
 * PORDU_GetFieldAsString: field number `index` (from 0) of `line`, quotes
 * and escapes undone, into `out` (all `outSize` bytes are cleared first).
 * 0, or -1 with 4105 (null line/out), 4104 (no such field), 4119 (line ends
 * inside quotes), 4110 (field is outSize bytes or longer).  A trailing line
 * feed of the last field is dropped.  `out` must not overlap `line`.
 */
RIMLA_API int RIMLA_STDCALL PORDU_GetFieldAsString(int id, const char *line,
                                                   int index, char *out,
                                                   unsigned int outSize);

/*
 * PORDU_GetFieldCount: the number of fields (the empty line has 0), or -1
 * with 4109 (null line) or 4119.  After a successful count the context's
 * error number reads 4104.
 */
RIMLA_API int RIMLA_STDCALL PORDU_GetFieldCount(int id, const char *line);

/*
 * PORDU_CreateLine: adds `field` to the line in `line` (`lineSize` bytes in
 * all).  append == 0 starts a new line (the buffer is cleared); otherwise a
 * delimiter and the field are appended to the text already there.  0, or -1
 * with 4107 (null field/line), 4116 (field alone too long), 4102, 4117,
 * 4115, 4118 (does not fit; also a line with no terminator within lineSize).
 * Nothing is ever written beyond lineSize bytes.
 */
RIMLA_API int RIMLA_STDCALL PORDU_CreateLine(int id, int append,
                                             const char *field, char *line,
                                             unsigned int lineSize);

/* ------------------------------------------------------------------------ */
/* RIMLA_: ring log and hex dumps                                           */
/* ------------------------------------------------------------------------ */

/*
 * Error numbers of the RIMLA_ family.  "module" numbers are read with
 * RIMLA_GetErrorNo(0); the others are stored in the log ID's record.
 */
#define RIMLA_ERR_CSVID 4201      /* module: no header-parser CSV context     */
#define RIMLA_ERR_CSVDELIM 4202   /* module: its delimiter could not be set   */
#define RIMLA_ERR_CSVQUOTE 4203   /* module: its quote could not be set       */
#define RIMLA_ERR_NOMEM 4204      /* module: no memory for a new log ID       */
#define RIMLA_ERR_NOID 4205       /* module: the log ID is not in the registry*/
#define RIMLA_ERR_HOSTPATH 4206   /* module: host executable path unavailable */
#define RIMLA_ERR_HEADER 4207     /* the header line does not parse           */
#define RIMLA_ERR_DEFPATH 4208    /* no host path for the default log path    */
#define RIMLA_ERR_RECREATE 4210   /* reopening the log empty failed           */
#define RIMLA_ERR_OPEN 4211       /* the log file does not open for update,   */
                                  /* or is not a regular file (a FIFO, a      */
                                  /* socket, a directory, a device)           */
#define RIMLA_ERR_NOLOCK 4212     /* RIMLA_Init: a lock was asked for and no  */
                                  /* lock of any kind can be had for the path */
#define RIMLA_ERR_NESTED 4213     /* module: called while the same thread was */
                                  /* inside a call of the library (a signal   */
                                  /* handler); nothing was done               */

/* RIMLA_GetID: a new log ID, or -1 with module error 4201..4204 or 4206. */
RIMLA_API int RIMLA_CDECL RIMLA_GetID(void);

/* RIMLA_FreeID: 0, or -1 with module error 4205. */
RIMLA_API int RIMLA_STDCALL RIMLA_FreeID(int id);

/*
 * RIMLA_Init: binds the ID to the log file `path` (null or "" selects the
 * host executable's path with ".log.txt" in place of its extension).  The
 * file must exist; an empty file receives the default header.  lock != 0
 * serialises every thread and process that binds the same path with a lock.
 * On Linux that lock is a lock on the log file itself (kept through one
 * descriptor per locked path while the ID is bound), so removing objects
 * from /dev/shm never splits it; where the file system refuses file locks, a
 * shared lock object of the path's name.  A path that is not a regular file
 * is refused with 4211 without waiting on it.
 * 0, or -1 with 4205 (module), 4208, 4211, 4207, 4210 or 4212.
 */
RIMLA_API int RIMLA_STDCALL RIMLA_Init(int id, const char *path, int lock);

/*
 * RIMLA_Write, RIMLA_Write2, RIMLA_Write3: a record at level 1, 2 or 3,
 * the message formatted as by printf.  0 when written or dropped by its
 * level, -1 on failure (RIMLA_GetErrorNo tells 4211, 4207, 4210 or nothing
 * new), 4205 when the ID is absent.  The echo of StdO=1 is written after the
 * per-log lock is released; a standard output that fails or whose reader has
 * gone changes no result and raises no SIGPIPE.
 */
RIMLA_API int RIMLA_CDECL RIMLA_Write(int id, const char *format, ...) RIMLA_PRINTF(2, 3);
RIMLA_API int RIMLA_CDECL RIMLA_Write2(int id, const char *format, ...) RIMLA_PRINTF(2, 3);
RIMLA_API int RIMLA_CDECL RIMLA_Write3(int id, const char *format, ...) RIMLA_PRINTF(2, 3);

/* The fixed-argument forms: `text` is written as it stands, never a format. */
RIMLA_API int RIMLA_STDCALL RIMLA_WriteVB(int id, const char *text);
RIMLA_API int RIMLA_STDCALL RIMLA_WriteVB2(int id, const char *text);
RIMLA_API int RIMLA_STDCALL RIMLA_WriteVB3(int id, const char *text);

/*
 * RIMLA_WriteHex: a titled hexadecimal dump of `length` bytes at `address`
 * (a title, a BASE heading line, one row per 16 bytes), at level 0.  0 when
 * written or when the header's Hex is 0; results otherwise as RIMLA_Write.
 */
RIMLA_API int RIMLA_CDECL RIMLA_WriteHex(int id, const void *address,
                                         unsigned int length,
                                         const char *format, ...) RIMLA_PRINTF(4, 5);
RIMLA_API int RIMLA_STDCALL RIMLA_WriteHexVB(int id, const void *address,
                                             unsigned int length,
                                             const char *text);

/*
 * RIMLA_GetErrorNo: for id <= 0 the module error number; for a present ID
 * its record's last error; for an absent positive ID 4205.
 */
RIMLA_API int RIMLA_STDCALL RIMLA_GetErrorNo(int id);

#ifdef __cplusplus
}
#endif

#endif /* RIMLA_H */
