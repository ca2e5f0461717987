// registry.cpp -- log IDs: creating and freeing them, their error numbers.
//
// One list per process, changed under the registry lock, named after the
// host executable's path with slashes for backslashes: on Windows the named
// mutex that every process of the same executable shares, on Linux this
// process's own lock (see OpenRegistryLock).  Look-ups read a table of the
// IDs without the lock, unless the platform says they must wait for it.
// The lock guards the list only; a record is used after its look-up
// without it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "csv/csv.h"
#include "log/log.h"
#include "platform/id_table.h"
#include "rimla.h"

namespace rimla::log {
namespace {

struct LogRegistry {
  LogContext* head;
  bool initialised;
  std::atomic<std::int32_t> errorNo;
  // Opened with the name at the first RIMLA_GetID and kept for the life of
  // the process: the name cannot change, and a kept handle makes each
  // look-up cost no more than the wait itself.
  std::atomic<plat::NamedLock*> lock;
  char lockName[kPathBuffer];
  plat::IdTable<LogContext> ids;
};

LogRegistry g_registry{};
const bool g_lookupsLock = plat::RegistryLookupsLock();

plat::NamedLock* RegistryLock() { return g_registry.lock.load(std::memory_order_acquire); }

// Obtains the host path (4206 when it cannot be had) and, once per process,
// sets the list up and stores the lock name.
int InitLogRegistry() {
  char name[kPathBuffer] = {};
  if (plat::HostPath(name, sizeof name) == 0) {
    SetModuleErrorNo(RIMLA_ERR_HOSTPATH);
    return -1;
  }
  BackslashesToSlashes(name);
  plat::NamedLock* lock = RegistryLock();
  bool opened = false;
  if (lock == nullptr) {
    lock = plat::OpenRegistryLock(name);
    opened = true;
  }
  {
    plat::LockHold hold(lock);
    if (!g_registry.initialised) {
      g_registry.initialised = true;
      g_registry.head = nullptr;
      std::memcpy(g_registry.lockName, name, sizeof name);
    }
  }
  if (opened && lock != nullptr) {
    plat::NamedLock* expected = nullptr;
    if (!g_registry.lock.compare_exchange_strong(expected, lock, std::memory_order_acq_rel))
      plat::CloseNamedLock(lock);
  }
  return 0;
}

// A CSV context that splits header text at `delimiter`, with quoting off.
int CreateHeaderCsvContext(const char* delimiter) {
  int id = csv::NewContext();
  if (id < 0) {
    SetModuleErrorNo(RIMLA_ERR_CSVID);
    return -1;
  }
  if (csv::SetDelimiterOf(id, delimiter) != 0) {
    csv::DeleteContext(id);
    SetModuleErrorNo(RIMLA_ERR_CSVDELIM);
    return -1;
  }
  if (csv::SetQuoteOf(id, nullptr) != 0) {
    csv::DeleteContext(id);
    SetModuleErrorNo(RIMLA_ERR_CSVQUOTE);
    return -1;
  }
  return id;
}

}  // namespace

std::int32_t ModuleErrorNo() { return g_registry.errorNo.load(std::memory_order_relaxed); }

int RefuseNestedCall() {
  SetModuleErrorNo(RIMLA_ERR_NESTED);
  return -1;
}

void SetModuleErrorNo(std::int32_t number) {
  g_registry.errorNo.store(number, std::memory_order_relaxed);
}

void SetErrorNo(LogContext* context, std::int32_t number) {
  context->errorNo.store(number, std::memory_order_relaxed);
}

void BackslashesToSlashes(char* text) {
  char* end = text + std::strlen(text);
  for (const char* p = plat::FindText(text, end, "\\", 1); p != nullptr;
       p = plat::FindText(p + 1, end, "\\", 1))
    *const_cast<char*>(p) = '/';
}

namespace {

LogContext* LookUp(std::int32_t id) {
  LogContext* context = g_registry.ids.Find(id);
  if (context == nullptr) SetModuleErrorNo(RIMLA_ERR_NOID);
  return context;
}

}  // namespace

LogContext* FindLogContext(std::int32_t id, LogContext*** link) {
  if (link == nullptr) {
    if (!g_lookupsLock) return LookUp(id);
    plat::LockHold hold(RegistryLock());
    return LookUp(id);
  }
  // The link is asked for by FreeID, which holds the lock: the list's walk.
  plat::LockHold hold(RegistryLock());
  LogContext** at = &g_registry.head;
  while (*at != nullptr && (*at)->id != id) at = &(*at)->next;
  if (link != nullptr) *link = at;
  if (*at == nullptr) {
    SetModuleErrorNo(RIMLA_ERR_NOID);
    return nullptr;
  }
  return *at;
}

}  // namespace rimla::log

using rimla::log::LogContext;
using rimla::log::g_registry;

extern "C" {

int RIMLA_CDECL RIMLA_GetID(void) {
  rimla::platform::CallScope call;
  if (call.Nested()) return rimla::log::RefuseNestedCall();
  if (rimla::log::InitLogRegistry() != 0) return -1;
  rimla::platform::LockHold hold(rimla::log::RegistryLock());
  std::int32_t largest = 0;
  LogContext** tail = &g_registry.head;
  for (; *tail != nullptr; tail = &(*tail)->next)
    if ((*tail)->id > largest) largest = (*tail)->id;
  LogContext* context = largest < INT32_MAX ? new (std::nothrow) LogContext{} : nullptr;
  if (context == nullptr) {
    rimla::log::SetModuleErrorNo(RIMLA_ERR_NOMEM);
    return -1;
  }
  context->id = largest + 1;
  context->itemCsvId = rimla::log::CreateHeaderCsvContext(",");
  if (context->itemCsvId < 0) {
    delete context;
    return -1;
  }
  context->pairCsvId = rimla::log::CreateHeaderCsvContext("=");
  if (context->pairCsvId < 0) {
    rimla::csv::DeleteContext(context->itemCsvId);
    delete context;
    return -1;
  }
  if (!g_registry.ids.Insert(context->id, context)) {
    rimla::csv::DeleteContext(context->pairCsvId);
    rimla::csv::DeleteContext(context->itemCsvId);
    delete context;
    rimla::log::SetModuleErrorNo(RIMLA_ERR_NOMEM);
    return -1;
  }
  *tail = context;
  return context->id;
}

int RIMLA_STDCALL RIMLA_FreeID(int id) {
  rimla::platform::CallScope call;
  if (call.Nested()) return rimla::log::RefuseNestedCall();
  rimla::platform::LockHold hold(rimla::log::RegistryLock());
  LogContext** link = nullptr;
  LogContext* context = rimla::log::FindLogContext(id, &link);
  if (context == nullptr) return -1;
  g_registry.ids.Erase(id);
  *link = context->next;
  std::free(context->path);
  rimla::csv::DeleteContext(context->itemCsvId);
  rimla::csv::DeleteContext(context->pairCsvId);
  rimla::platform::CloseNamedLock(context->logLock);
  delete context;
  return 0;
}

int RIMLA_STDCALL RIMLA_GetErrorNo(int id) {
  rimla::platform::QuickCallScope call;
  if (call.Nested()) {
    rimla::log::RefuseNestedCall();
    return RIMLA_ERR_NESTED;
  }
  if (id <= 0) return rimla::log::ModuleErrorNo();
  LogContext* context = rimla::log::FindLogContext(id, nullptr);
  if (context == nullptr) return rimla::log::ModuleErrorNo();
  return context->errorNo.load(std::memory_order_relaxed);
}

}  // extern "C"
