// csv.h -- the delimited-line codec inside the library: contexts, their
// registry and the look-up that every PORDU_ operation begins with.
#ifndef RIMLA_CSV_H
#define RIMLA_CSV_H

#include <atomic>
#include <cstdint>

#include "platform/id_table.h"

namespace rimla::csv {

// One context per ID, owned by the registry from PORDU_GetID to PORDU_FreeID.
struct CsvContext {
  std::int32_t id;
  char* delimiter;  // never empty
  char* quote;      // "" switches quoting off
  char* escape;     // "" switches escaping off
  // Written by failing reads, which may run on several threads at once.
  std::atomic<std::int32_t> errorNo;
  std::uint32_t options;  // bit 0: a run of delimiters counts as one
  CsvContext* next;
  // Kept beside the texts by every change of them: a read or a build would
  // otherwise measure all three at each call.
  std::uint32_t delimiterLength;
  std::uint32_t quoteLength;
  std::uint32_t escapeLength;
  bool quoteIsEscape;
  // A number no other settings of any context ever had: whatever a read
  // learnt under these settings serves only while it is unchanged.
  std::uint64_t settingsStamp;
};

// Measures the three setting texts again after one of them changed, and
// gives the context a new settings stamp.
void MeasureSettings(CsvContext* context);
// A new settings stamp, after a change of the options.
void StampSettings(CsvContext* context);
// Grows whenever any context is made, changed or freed: what was learnt of
// the contexts at one value holds while it is unchanged.
std::uint64_t SettingsStampNow();

// The look-up in full (registry.cpp): the table under the registry lock
// where the platform asks for it, the list's walk under the lock when `link`
// is given, the module error number 4103 when the ID is absent.
CsvContext* LookUpCsvContext(std::int32_t id, CsvContext*** link);

namespace detail {
// The registry's IDs, which look-ups read without the lock.
extern platform::IdTable<CsvContext> g_contextIds;
// Whether look-ups must wait for the registry lock all the same.
extern const bool g_lookupsLock;
}  // namespace detail

// Finds the context of `id`, or returns null after setting the module error
// number to 4103.  When `link` is given it receives the link that leads to
// the record (for an absent ID, the tail link); the caller holds the
// registry lock then.  Inline: every exported call begins with it, and a
// present ID is found in a few loads.
inline CsvContext* FindCsvContext(std::int32_t id, CsvContext*** link) {
  if (link == nullptr && !detail::g_lookupsLock)
    if (CsvContext* context = detail::g_contextIds.Find(id)) return context;
  return LookUpCsvContext(id, link);
}

// The module error number: the last failure that had no context.
std::int32_t ModuleErrorNo();
void SetModuleErrorNo(std::int32_t number);

// Records a failure in a context and returns -1.
int Fail(CsvContext* context, std::int32_t number);

// A call nested in another call of the same thread (a signal handler) is
// refused: the module error number becomes 4120 and the result is -1.
int RefuseNestedCall();

// The registry's operations without the guard of an exported call, for the
// log family's own header contexts: results as PORDU_GetID, PORDU_FreeID,
// PORDU_SetDelimiter and PORDU_SetQuot.
int NewContext();
int DeleteContext(std::int32_t id);
int SetDelimiterOf(std::int32_t id, const char* delimiter);
int SetQuoteOf(std::int32_t id, const char* quote);

// PORDU_GetFieldAsString and PORDU_GetFieldCount on a context already found,
// with the same results and error numbers.
int ReadField(CsvContext* context, const char* line, std::int32_t index, char* out,
              std::uint32_t outSize);
int CountFields(CsvContext* context, const char* line);
// PORDU_CreateLine on a context already found.
int BuildLine(CsvContext* context, int append, const char* field, char* line,
              std::uint32_t lineSize);

// Reads the fields of a line one after the other in a single scan: the n-th
// call gives what ReadField(context, line, n, ...) gives, error numbers
// included.  Start with FieldCursor{line, line + strlen(line), line}.
struct FieldCursor {
  const char* line;
  const char* end;         // the line's terminator
  const char* next;        // where the next field starts; null past the end
  std::int32_t index = 0;  // the number of the next field
  std::int32_t status = 0; // what a read past the end fails with
};
int ReadNextField(CsvContext* context, FieldCursor* cursor, char* out, std::uint32_t outSize);

// Which scan reads a line under the usual settings (a one-byte delimiter and
// quote, no escape test of its own); tests compare them with the general
// scan, which serves every setting.  The wide walk is the default.
enum class ScanKind { kGeneral, kByteWalk, kWide };
void UseScan(ScanKind kind);
// Lets tests turn off what a read keeps for the next read of the same
// thread, to compare with reads that always start at the line's start.
void UseResume(bool on);

}  // namespace rimla::csv

#endif  // RIMLA_CSV_H
