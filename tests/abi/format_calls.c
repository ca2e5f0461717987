/*
 * Calls of the formatting writers, compiled by format_check.sh: with no
 * RIMLA_BAD_CALL every call matches its format and must compile under
 * -Werror=format; each RIMLA_BAD_CALL picks one call that must not.
 */
#include <stddef.h>

#include "rimla.h"

void calls(int log, const char *name, size_t size) {
#if !defined(RIMLA_BAD_CALL)
  RIMLA_Write(log, "%s and %d", name, 42);
  RIMLA_Write2(log, "%zu bytes, %lld in all", size, (long long)size * 2);
  RIMLA_Write3(log, "no values, 100%% plain");
  RIMLA_WriteHex(log, name, 4, "%u bytes of %s", 4u, name);
#elif RIMLA_BAD_CALL == 1
  RIMLA_Write(log, "%s and %d", 42);
#elif RIMLA_BAD_CALL == 2
  RIMLA_Write2(log, "%d workers", name);
#elif RIMLA_BAD_CALL == 3
  RIMLA_Write3(log, "%s");
#elif RIMLA_BAD_CALL == 4
  RIMLA_WriteHex(log, name, 4, "%u bytes", name);
#endif
  (void)log, (void)name, (void)size;
}
