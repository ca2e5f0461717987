// registry.cpp -- CSV contexts: creating, freeing, configuring, error numbers.
//
// The registry is one list per process, in the order of creation, changed
// under the registry lock "Mutex of PORDU" (a named mutex on Windows, this
// process's own lock on Linux: see OpenRegistryLock).  Beside the list, a
// table of the IDs that look-ups read without the lock; a look-up waits for
// the lock only where the platform says it must.  The lock is held for the
// list only: settings are read and changed on the record found, without it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "csv/csv.h"
#include "platform/id_table.h"
#include "platform/platform.h"
#include "rimla.h"

namespace rimla::csv {
namespace {

namespace plat = rimla::platform;

constexpr char kRegistryLockName[] = "Mutex of PORDU";

struct CsvRegistry {
  CsvContext* head;
  bool initialised;
  std::atomic<std::int32_t> errorNo;
  std::atomic<plat::NamedLock*> lock;
};

CsvRegistry g_registry{};

// The lock is opened on first use and kept for the life of the process, so
// that taking it costs no look-up; a failed open is tried again next time.
plat::NamedLock* RegistryLock() {
  plat::NamedLock* lock = g_registry.lock.load(std::memory_order_acquire);
  if (lock != nullptr) return lock;
  lock = plat::OpenRegistryLock(kRegistryLockName);
  if (lock == nullptr) return nullptr;
  plat::NamedLock* expected = nullptr;
  if (!g_registry.lock.compare_exchange_strong(expected, lock,
                                               std::memory_order_acq_rel)) {
    plat::CloseNamedLock(lock);
    return expected;
  }
  return lock;
}

char* CopyText(const char* text) {
  std::size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

void FreeContext(CsvContext* context) {
  std::free(context->delimiter);
  std::free(context->quote);
  std::free(context->escape);
  delete context;
}

// Replaces one setting by a copy of `text`.  When no copy can be made the old
// setting stays in force and the failure is reported as "no memory".
int ReplaceSetting(char** setting, const char* text) {
  char* copy = CopyText(text);
  if (copy == nullptr) {
    SetModuleErrorNo(PORDU_ERR_NOMEM);
    return -1;
  }
  std::free(*setting);
  *setting = copy;
  return 0;
}

}  // namespace

namespace {
std::atomic<std::uint64_t> g_settingsStamps{0};
}  // namespace

std::uint64_t SettingsStampNow() { return g_settingsStamps.load(std::memory_order_acquire); }

void StampSettings(CsvContext* context) {
  context->settingsStamp = g_settingsStamps.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void MeasureSettings(CsvContext* context) {
  StampSettings(context);
  context->delimiterLength = static_cast<std::uint32_t>(std::strlen(context->delimiter));
  context->quoteLength = static_cast<std::uint32_t>(std::strlen(context->quote));
  context->escapeLength = static_cast<std::uint32_t>(std::strlen(context->escape));
  context->quoteIsEscape = std::strcmp(context->quote, context->escape) == 0;
}

namespace {

int ReplaceSettingOf(CsvContext* context, char** setting, const char* text) {
  if (ReplaceSetting(setting, text) != 0) return -1;
  MeasureSettings(context);
  return 0;
}

}  // namespace

std::int32_t ModuleErrorNo() {
  return g_registry.errorNo.load(std::memory_order_relaxed);
}

void SetModuleErrorNo(std::int32_t number) {
  g_registry.errorNo.store(number, std::memory_order_relaxed);
}

int Fail(CsvContext* context, std::int32_t number) {
  context->errorNo.store(number, std::memory_order_relaxed);
  return -1;
}

namespace detail {
plat::IdTable<CsvContext> g_contextIds;
const bool g_lookupsLock = plat::RegistryLookupsLock();
}  // namespace detail

namespace {

CsvContext* LookUp(std::int32_t id) {
  CsvContext* context = detail::g_contextIds.Find(id);
  if (context == nullptr) SetModuleErrorNo(PORDU_ERR_NOID);
  return context;
}

}  // namespace

CsvContext* LookUpCsvContext(std::int32_t id, CsvContext*** link) {
  if (link == nullptr) {
    if (!detail::g_lookupsLock) return LookUp(id);
    plat::LockHold hold(RegistryLock());
    return LookUp(id);
  }
  // The link is asked for by FreeID, which holds the lock: the list's walk.
  plat::LockHold hold(RegistryLock());
  CsvContext** at = &g_registry.head;
  CsvContext** last = at;
  while (*at != nullptr && (*at)->id != id) {
    at = &(*at)->next;
    last = at;
  }
  if (link != nullptr) *link = last;
  if (*at == nullptr) {
    SetModuleErrorNo(PORDU_ERR_NOID);
    return nullptr;
  }
  return *at;
}

}  // namespace rimla::csv

namespace rimla::csv {

int RefuseNestedCall() {
  SetModuleErrorNo(PORDU_ERR_NESTED);
  return -1;
}

int NewContext() {
  plat::LockHold hold(RegistryLock());
  if (!g_registry.initialised) {
    g_registry.initialised = true;
    g_registry.head = nullptr;
  }
  std::int32_t largest = 0;
  CsvContext** tail = &g_registry.head;
  for (; *tail != nullptr; tail = &(*tail)->next)
    if ((*tail)->id > largest) largest = (*tail)->id;
  CsvContext* context = new (std::nothrow) CsvContext{};
  if (context != nullptr) {
    context->delimiter = rimla::csv::CopyText(",");
    context->quote = rimla::csv::CopyText("\"");
    context->escape = rimla::csv::CopyText("\"");
  }
  if (context == nullptr || context->delimiter == nullptr ||
      context->quote == nullptr || context->escape == nullptr || largest == INT32_MAX) {
    if (context != nullptr) rimla::csv::FreeContext(context);
    rimla::csv::SetModuleErrorNo(PORDU_ERR_NOMEM);
    return -1;
  }
  context->id = largest + 1;
  MeasureSettings(context);
  if (!detail::g_contextIds.Insert(context->id, context)) {
    rimla::csv::FreeContext(context);
    rimla::csv::SetModuleErrorNo(PORDU_ERR_NOMEM);
    return -1;
  }
  *tail = context;
  return context->id;
}

int DeleteContext(std::int32_t id) {
  plat::LockHold hold(RegistryLock());
  CsvContext** link = nullptr;
  CsvContext* context = FindCsvContext(id, &link);
  if (context == nullptr) return -1;
  detail::g_contextIds.Erase(id);
  *link = context->next;
  FreeContext(context);
  g_settingsStamps.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

int SetDelimiterOf(std::int32_t id, const char* delimiter) {
  CsvContext* context = FindCsvContext(id, nullptr);
  if (context == nullptr) return -1;
  if (delimiter == nullptr) return Fail(context, PORDU_ERR_DELIMNULL);
  if (*delimiter == '\0') return Fail(context, PORDU_ERR_DELIMEMPTY);
  return ReplaceSettingOf(context, &context->delimiter, delimiter);
}

int SetQuoteOf(std::int32_t id, const char* quote) {
  CsvContext* context = FindCsvContext(id, nullptr);
  if (context == nullptr) return -1;
  return ReplaceSettingOf(context, &context->quote, quote != nullptr ? quote : "");
}

}  // namespace rimla::csv

using rimla::csv::CsvContext;
using rimla::csv::FindCsvContext;
using rimla::platform::CallScope;
using rimla::platform::QuickCallScope;

extern "C" {

int RIMLA_STDCALL PORDU_GetID(void) {
  CallScope call;
  if (call.Nested()) return rimla::csv::RefuseNestedCall();
  return rimla::csv::NewContext();
}

int RIMLA_STDCALL PORDU_FreeID(int id) {
  CallScope call;
  if (call.Nested()) return rimla::csv::RefuseNestedCall();
  return rimla::csv::DeleteContext(id);
}

int RIMLA_STDCALL PORDU_GetErrorNo(int id) {
  QuickCallScope call;
  if (call.Nested()) {
    rimla::csv::RefuseNestedCall();
    return PORDU_ERR_NESTED;
  }
  if (id <= 0) return rimla::csv::ModuleErrorNo();
  CsvContext* context = FindCsvContext(id, nullptr);
  if (context == nullptr) return rimla::csv::ModuleErrorNo();
  return context->errorNo.load(std::memory_order_relaxed);
}

int RIMLA_STDCALL PORDU_SetDelimiter(int id, const char* delimiter) {
  CallScope call;
  if (call.Nested()) return rimla::csv::RefuseNestedCall();
  return rimla::csv::SetDelimiterOf(id, delimiter);
}

int RIMLA_STDCALL PORDU_SetQuot(int id, const char* quote) {
  CallScope call;
  if (call.Nested()) return rimla::csv::RefuseNestedCall();
  return rimla::csv::SetQuoteOf(id, quote);
}

int RIMLA_STDCALL PORDU_SetEscape(int id, const char* escape) {
  CallScope call;
  if (call.Nested()) return rimla::csv::RefuseNestedCall();
  CsvContext* context = FindCsvContext(id, nullptr);
  if (context == nullptr) return -1;
  if (escape == nullptr) return rimla::csv::Fail(context, PORDU_ERR_ESCNULL);
  return rimla::csv::ReplaceSettingOf(context, &context->escape, escape);
}

int RIMLA_STDCALL PORDU_SetOption(int id, int option, int /*reserved*/) {
  QuickCallScope call;
  if (call.Nested()) return rimla::csv::RefuseNestedCall();
  CsvContext* context = FindCsvContext(id, nullptr);
  if (context == nullptr) return -1;
  std::uint32_t bits = static_cast<std::uint32_t>(option);
  if (bits & 0x80000000u)
    context->options &= ~bits;
  else
    context->options |= bits;
  rimla::csv::StampSettings(context);
  return 0;
}

}  // extern "C"
