// open.cpp -- RIMLA_Init: binding a log ID to its file and its lock.
//
// The path and the lock are stored before the file is touched, so they stay
// bound even when the file is missing: writes succeed once it exists.  The
// library never creates a missing log file here.
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "rimla.h"

namespace rimla::log {
namespace {

char* CopyText(const char* text) {
  const std::size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// The host executable's path with its last extension replaced by
// ".log.txt": /opt/app.bin gives /opt/app.log.txt, /opt/my.tool gives
// /opt/my.log.txt, and a dot in a directory name is not an extension.
// Returns a new text, or null when the host path cannot be had.
char* DefaultLogPath() {
  char host[kPathBuffer] = {};
  const std::size_t length = plat::HostPath(host, sizeof host);
  if (length == 0) return nullptr;
  const char* end = host + length;
  // The file name starts after the last separator, counted by characters.
  const char* name = host;
  for (const char* p = host; p < end; p += plat::CharacterLength(p, end))
    if (plat::IsPathSeparator(*p)) name = p + 1;
  const char* extension = end;
  for (const char* p = name; p < end; p += plat::CharacterLength(p, end))
    if (*p == '.') extension = p;
  static const char kSuffix[] = ".log.txt";
  const std::size_t stem = static_cast<std::size_t>(extension - host);
  char* path = static_cast<char*>(std::malloc(stem + sizeof kSuffix));
  if (path == nullptr) return nullptr;
  std::memcpy(path, host, stem);
  std::memcpy(path + stem, kSuffix, sizeof kSuffix);
  return path;
}

}  // namespace
}  // namespace rimla::log

using rimla::log::LogContext;

extern "C" int RIMLA_STDCALL RIMLA_Init(int id, const char* path, int lock) {
  namespace plat = rimla::platform;
  plat::CallScope call;
  if (call.Nested()) return rimla::log::RefuseNestedCall();
  LogContext* context = rimla::log::FindLogContext(id, nullptr);
  if (context == nullptr) return -1;

  char* chosen;
  if (path != nullptr && *path != '\0') {
    chosen = rimla::log::CopyText(path);
    if (chosen == nullptr) {
      rimla::log::SetModuleErrorNo(RIMLA_ERR_NOMEM);
      return -1;
    }
  } else {
    chosen = rimla::log::DefaultLogPath();
    if (chosen == nullptr) {
      rimla::log::SetErrorNo(context, RIMLA_ERR_DEFPATH);
      return -1;
    }
  }
  // A path that names no regular file is refused before anything opens it:
  // the per-log lock opens the file, and opening a device (a terminal
  // multiplexer allocates a terminal) or a FIFO has effects of its own.
  if (plat::IsNotAFile(chosen)) {
    std::free(context->path);
    context->path = chosen;
    rimla::log::SetErrorNo(context, RIMLA_ERR_OPEN);
    return -1;
  }
  if (lock != 0) {
    char* lockName = rimla::log::CopyText(chosen);
    if (lockName == nullptr) {
      std::free(chosen);
      rimla::log::SetModuleErrorNo(RIMLA_ERR_NOMEM);
      return -1;
    }
    rimla::log::BackslashesToSlashes(lockName);
    plat::NamedLock* opened = plat::OpenLogLock(lockName, chosen);
    std::free(lockName);
    // A lock that was asked for and cannot be had is never silently none:
    // the ID keeps what it had, and the host learns why.
    if (opened == nullptr) {
      std::free(chosen);
      rimla::log::SetErrorNo(context, RIMLA_ERR_NOLOCK);
      return -1;
    }
    plat::CloseNamedLock(context->logLock);
    context->logLock = opened;
  }
  std::free(context->path);
  context->path = chosen;

  plat::LockHold hold(context->logLock);
  // Anything but a regular file is no log (a FIFO would be read as empty
  // and then wait for a reader when emptied).
  if (!plat::IsRegularFile(context->path)) {
    rimla::log::SetErrorNo(context, RIMLA_ERR_OPEN);
    return -1;
  }
  plat::TextFile* stream = nullptr;
  rimla::log::LogSettings settings;
  if (rimla::log::LoadSettings(context, &stream, &settings) != 0) return -1;
  if ((settings.OverW != 0 || settings.Init != 0) &&
      rimla::log::RecreateLog(context, &stream, &settings) != 0) {
    plat::CloseTextFile(stream);
    return -1;
  }
  plat::CloseTextFile(stream);
  return 0;
}
