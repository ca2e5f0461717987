// write.cpp -- the text write entry points: RIMLA_Write, RIMLA_Write2,
// RIMLA_Write3 with a format, and their fixed-argument VB forms.
//
// The message is made here, in a 256-byte buffer, and handed to the writer
// as a finished text: a percent sign in it is never read a second time.
#include <cstring>

#include "log/log.h"
#include "rimla.h"

namespace rimla::log {
namespace {

// Writes one record at `level`: a format with values, or a finished text.
// With neither, nothing is written and the result is -1.  The per-log lock
// is held from the formatting to the close.
int WriteText(int id, std::int32_t level, const char* format, std::va_list* values,
              const char* text) {
  plat::CallScope call;
  if (call.Nested()) return RefuseNestedCall();
  LogContext* context = FindLogContext(id, nullptr);
  if (context == nullptr) return ModuleErrorNo();
  if (format == nullptr && text == nullptr) return -1;
  Echo echo;
  echo.wanted = false;
  int result;
  {
    plat::LockHold hold(context->logLock);
    char message[kLineBuffer] = {};
    if (format != nullptr)
      FormatCut(message, sizeof message, format, *values);
    else
      CopyCut(message, sizeof message, text);
    result = WriteRecord(context, level, 1, message, &echo) < 0 ? -1 : 0;
  }
  if (echo.wanted) plat::WriteStandardOutput(echo.text, echo.length);
  return result;
}

int WriteFormat(int id, std::int32_t level, const char* format, std::va_list values) {
  std::va_list copy;
  va_copy(copy, values);
  int result = WriteText(id, level, format, &copy, nullptr);
  va_end(copy);
  return result;
}

}  // namespace
}  // namespace rimla::log

extern "C" {

int RIMLA_CDECL RIMLA_Write(int id, const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  int result = rimla::log::WriteFormat(id, 1, format, values);
  va_end(values);
  return result;
}

int RIMLA_CDECL RIMLA_Write2(int id, const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  int result = rimla::log::WriteFormat(id, 2, format, values);
  va_end(values);
  return result;
}

int RIMLA_CDECL RIMLA_Write3(int id, const char* format, ...) {
  std::va_list values;
  va_start(values, format);
  int result = rimla::log::WriteFormat(id, 3, format, values);
  va_end(values);
  return result;
}

int RIMLA_STDCALL RIMLA_WriteVB(int id, const char* text) {
  return rimla::log::WriteText(id, 1, nullptr, nullptr, text);
}

int RIMLA_STDCALL RIMLA_WriteVB2(int id, const char* text) {
  return rimla::log::WriteText(id, 2, nullptr, nullptr, text);
}

int RIMLA_STDCALL RIMLA_WriteVB3(int id, const char* text) {
  return rimla::log::WriteText(id, 3, nullptr, nullptr, text);
}

}  // extern "C"
