/* rimla_reader.h -- reading a ring log as a stream, without writing to it.
 *
 * A reader looks at a log again and again.  Each look reads the header
 * and the record slots written since the previous look and hands back
 * exactly the records written since, oldest first.  It takes no lock, so no
 * writer ever waits for a reader, even one that is stopped: it reads the
 * header, the slots and the header again, and reads again what a writer
 * changed meanwhile.  It keeps the hash of the record it stands after, not
 * the slots, to recognise when the ring went round behind its back; it then
 * reports a loss and, where the number can be known, a lower bound of how
 * many records went by unread.  Whatever the header claims, a look costs
 * what the file holds.
 *
 * A record's continuation slots are joined to it when the header has
 * Time=1 (they begin with 15 blanks); with Time=0 the file marks no
 * continuation, so every slot is a record of its own.
 *
 * librimla_reader is a library of its own beside librimla: it neither adds
 * to nor needs librimla's exports.  No function here throws or aborts; every
 * failure is a negative number or a null pointer.  Texts are bytes in the
 * code page the library took at load (RIMLA_CODEPAGE, else the locale),
 * the same rule librimla follows.
 */
#ifndef RIMLA_READER_H
#define RIMLA_READER_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) && !defined(_WIN32)
#define RIMLA_READER_API __attribute__((visibility("default")))
#else
#define RIMLA_READER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error numbers, returned negated; the same numbers librimla gives. */
#define RIMLA_READER_ERR_NOMEM 4204  /* no memory */
#define RIMLA_READER_ERR_HEADER 4207 /* the header line does not parse */
#define RIMLA_READER_ERR_OPEN 4211   /* the log does not exist or does not open for reading */
#define RIMLA_READER_ERR_ARG 4299    /* a null reader or argument, or a resume after a look */

/* Where a reader stands: just after the record whose last slot is
 * `lastSlot`, of `slots` slots whose bytes hashed to `hash`.  `len` and
 * `max` are the ring's Len and Max at the time.  A position of all zeros
 * stands before the first record.  A position may be kept (in a state file)
 * and handed to a new reader to go on where an earlier one stopped. */
typedef struct RimlaPosition {
  uint32_t len;
  uint32_t max;
  uint32_t lastSlot;
  uint32_t slots;
  uint64_t hash;
} RimlaPosition;

/* One record of the last look.  `text` (not zero-terminated) is the record
 * as written, its slots joined and the fill after its end removed; it
 * begins with a time stamp of `stampLength` (15) bytes, "%m/%d %H:%M:%S ",
 * when there is one, else `stampLength` is 0.  `end` is the position after
 * this record.  Valid until the next look or the close. */
typedef struct RimlaRecord {
  const char *text;
  size_t length;
  size_t stampLength;
  uint32_t firstSlot;
  uint32_t slots;
  RimlaPosition end;
} RimlaRecord;

/* What the last look found missing before its first record. */
#define RIMLA_LOSS_NONE 0
#define RIMLA_LOSS_OVERWRITTEN 1 /* the ring went round past the position */
#define RIMLA_LOSS_RESET 2       /* the log was emptied, or its Len or Max changed */
typedef struct RimlaLoss {
  int cause;
  /* Lower bounds: slots that were written after the position and
   * overwritten before they could be read, and the records they held at
   * the least (a record takes up to four slots).  Both 0 when the number
   * cannot be known; `cause` still says that records may be gone. */
  uint64_t slotsAtLeast;
  uint64_t recordsAtLeast;
} RimlaLoss;

typedef struct RimlaReader RimlaReader;

/* A reader of the log at `path`.  The path should be spelt as writers spell
 * it when they bind the log with a lock: the per-log lock is named after
 * it.  Nothing is read yet.  Null on failure, with *error (if not null) set
 * to RIMLA_READER_ERR_NOMEM or RIMLA_READER_ERR_ARG. */
RIMLA_READER_API RimlaReader *RimlaReader_Open(const char *path, int *error);

/* Goes on after `position` instead of starting with every record in the
 * ring.  Only before the first look.  0, or -RIMLA_READER_ERR_ARG (also for
 * a position that no look makes: more than 16 slots, or a slot beyond its
 * Max). */
RIMLA_READER_API int RimlaReader_Resume(RimlaReader *reader, const RimlaPosition *position);

/* Flags of RimlaReader_Look. */
#define RIMLA_LOOK_FINAL 1 /* hand out the newest record now, even if it may still grow */
#define RIMLA_LOOK_SOME 2  /* stop after a share of the new slots (8192 and the rest of a record) */

/* Reads what is new and makes the records new since the previous look
 * available.  The newest record is held back for one more look when it may
 * still get continuation slots (its last slot is full, or ends in one
 * blank, or in the blanks a character moved to the next slot leaves),
 * unless the log stood still since the previous look, for a second at
 * least, or RIMLA_LOOK_FINAL is given.  A look at the whole ring of a log
 * written less than a second ago may wait up to that second when the slot
 * after the newest begins a record (a writer kept off the processor between
 * a slot and the header that names it leaves the same state).
 * Returns the number of records (0 or more), or a negative error number:
 * the reader is then unchanged and the next look tries again. */
RIMLA_READER_API int RimlaReader_Look(RimlaReader *reader, int flags);

/* The new slots that the last look left for the next: 0 unless it was
 * given RIMLA_LOOK_SOME and stopped after a share (a first look at a large
 * ring then hands out its first records at once).  A caller that wants
 * everything there is now looks again while this is not 0. */
RIMLA_READER_API uint64_t RimlaReader_Pending(const RimlaReader *reader);

/* Record `index` (from 0) of the last look, or null. */
RIMLA_READER_API const RimlaRecord *RimlaReader_Record(const RimlaReader *reader, size_t index);

/* The loss found by the last look (cause RIMLA_LOSS_NONE when none). */
RIMLA_READER_API void RimlaReader_Loss(const RimlaReader *reader, RimlaLoss *loss);

/* The position after the last record handed out (as given to Resume before
 * the first look). */
RIMLA_READER_API void RimlaReader_Position(const RimlaReader *reader, RimlaPosition *position);

/* The header settings of the last snapshot: Time, Len, Max, Cnt. */
RIMLA_READER_API int RimlaReader_Settings(const RimlaReader *reader, uint32_t *time,
                                          uint32_t *len, uint32_t *max, uint32_t *cnt);

RIMLA_READER_API void RimlaReader_Close(RimlaReader *reader);

/* ---- helpers for the reader's users ---- */

/* The code page texts are read in (932, 1252, 65001, ...). */
RIMLA_READER_API int RimlaReader_CodePage(void);

/* Converts `length` bytes in that code page to UTF-8 into `out` (`size`
 * bytes, zero-terminated); bytes that do not convert become U+FFFD.  Returns
 * the number of replacements, or -1 when `out` is too small (4 bytes for
 * each input byte and one are always enough).  *written gets the length. */
RIMLA_READER_API int RimlaReader_ToUtf8(const char *text, size_t length, char *out, size_t size,
                                        size_t *written);

/* A time stamp "%m/%d %H:%M:%S" as a full local time: the year is the most
 * recent one that does not put the stamp more than a day after `now` (Unix
 * seconds).  Writes "YYYY-MM-DDTHH:MM:SS+HH:MM" (25 characters and a zero)
 * into `out` (at least 26 bytes) and returns 0, or -1 when the stamp is not
 * a valid date and time. */
RIMLA_READER_API int RimlaReader_StampTime(const char *stamp, int64_t now, char *out, size_t size);

/* A stable 64-bit id of a record: a hash of the log path, its first slot and
 * its text, the same for every reader that sees the same record. */
RIMLA_READER_API uint64_t RimlaReader_RecordId(const char *path, uint32_t firstSlot,
                                               const char *text, size_t length);

/* ---- the header codec ----
 *
 * The one reading and writing of a log's header line for every program
 * beside the library (the rimla tool, the Python module): the same code the
 * library reads it with, and what a person who edited it needs to hear.
 * Texts are zero-terminated; a text that does not fit its buffer is cut. */

/* The eleven settings, in the order of the header line. */
typedef struct RimlaSettings {
  uint32_t Time;
  uint32_t StdO;
  uint32_t OverW;
  int32_t Lvl;
  uint32_t Hex;
  uint32_t Cut;
  char CR;
  uint32_t Len;
  uint32_t Max;
  uint32_t Cnt;
  uint32_t Init;
} RimlaSettings;

/* The name of setting `index` (0 to 10, in header order), else null. */
RIMLA_READER_API const char *RimlaHeader_Key(int index);

/* The settings of a header line that holds no item. */
RIMLA_READER_API void RimlaHeader_Defaults(RimlaSettings *settings);

/* Reads the first `length` bytes of a log file (`fileSize` bytes in all)
 * as the library reads its header.  `warnings` (`size` bytes, may be null)
 * receives one sentence a line for each thing the library reads otherwise
 * than it looks: a first line that is not Len characters and CR LF, an item
 * whose value does not parse (its name and the value taken), a key that is
 * unknown or has blanks around it, a key given twice; and, when the line
 * does not parse, the item that stops it.  Returns the number of warnings,
 * or -RIMLA_READER_ERR_HEADER (the settings are then the defaults), or
 * -RIMLA_READER_ERR_NOMEM. */
RIMLA_READER_API int RimlaHeader_Parse(const char *head, size_t length, uint64_t fileSize,
                                       RimlaSettings *settings, char *warnings, size_t size);

/* A log file's header, read without ever waiting: the path's type is
 * checked before it is opened, and anything but a regular file (a
 * directory, a FIFO, a socket, a device) is refused as the library refuses
 * it. */
typedef struct RimlaHeaderFile {
  RimlaSettings settings;
  uint64_t size;       /* of the file */
  int systemError;     /* when it does not open: ENOENT, EACCES, EISDIR..., or 0 */
  char reason[256];    /* when it does not open: why, in a user's words */
  char warnings[4096]; /* as RimlaHeader_Parse gives them */
} RimlaHeaderFile;

/* Whether `path` names a log file that opens (for reading and writing when
 * `forUpdate`).  0, or -RIMLA_READER_ERR_OPEN with *systemError and
 * `reason` (`size` bytes) filled: "no such log file", "is a FIFO, not a
 * log file", "permission denied (it does not open for writing)", ... */
RIMLA_READER_API int RimlaHeader_CheckPath(const char *path, int forUpdate, int *systemError,
                                           char *reason, size_t size);

/* RimlaHeader_CheckPath, then RimlaHeader_Parse of the file's first bytes.
 * The number of warnings, or -RIMLA_READER_ERR_OPEN or
 * -RIMLA_READER_ERR_HEADER. */
RIMLA_READER_API int RimlaHeader_Load(const char *path, int forUpdate, RimlaHeaderFile *file);

/* Applies one "Key=Value" of a person's asking, checked strictly: flags 0
 * or 1, Lvl a 32-bit number, Len 79 to 254, Max 1 to 2147483647, Cnt 0 to
 * 2147483647, CR one printable ASCII character other than , = and the
 * double quote; keys without regard to case.  0, or -1 with the reason in
 * `why` (`size` bytes) and the settings unchanged. */
RIMLA_READER_API int RimlaHeader_Change(RimlaSettings *settings, const char *assignment,
                                        char *why, size_t size);

/* Whether the settings make a header the writer can keep storing: its
 * text fits Len now, and still once Cnt reaches Max.  0, or -1 with the
 * reason. */
RIMLA_READER_API int RimlaHeader_Check(const RimlaSettings *settings, char *why, size_t size);

/* The header line as the library stores it: Len characters, CR and LF.
 * Returns its length, or -1 when the text is longer than Len or `out` is
 * smaller than Len + 3 bytes. */
RIMLA_READER_API int RimlaHeader_Line(const RimlaSettings *settings, char *out, size_t size);

/* Setting `index` as "Key=Value", the numbers as the header shows them.
 * Its length, or -1. */
RIMLA_READER_API int RimlaHeader_ItemText(const RimlaSettings *settings, int index, char *out,
                                          size_t size);

/* 1 when binding a log of `fileSize` bytes with these settings would empty
 * it while it holds records (OverW=1), else 0. */
RIMLA_READER_API int RimlaHeader_WouldEmpty(const RimlaSettings *settings, uint64_t fileSize);

/* What the writer does with a text of `length` bytes at `level` (1 to 3;
 * 0 for a hex dump) under these settings: 1 written, 0 dropped (the level
 * is above Lvl; a dump under Hex=0 or Lvl below 0).  *cut (if not null)
 * receives how many bytes of a written text do not fit (a record holds 255
 * bytes, 240 behind a time stamp; one slot under Cut=1). */
RIMLA_READER_API int RimlaHeader_Fate(const RimlaSettings *settings, int level, size_t length,
                                      size_t *cut);

/* What an error number that librimla records (either family) means;
 * never null. */
RIMLA_READER_API const char *RimlaReader_ErrorText(int number);

/* What a number that a call of this library returns (negated or not)
 * means, in the reader's words where it has its own (4204 is the reader's
 * memory, not a log ID's); never null. */
RIMLA_READER_API const char *RimlaReader_ReaderErrorText(int number);

#ifdef __cplusplus
}
#endif

#endif /* RIMLA_READER_H */
