#!/bin/sh
# wine_once_more.sh COMMAND... -- runs a shipping suite of rimla.exe under
# Wine, and once more when the first run fails.  Wine 8.0's server aborts
# when a timed socket poll's timer runs out after the poll was answered
# ("sock.c: complete_async_poll: Assertion ... failed"), which ends every
# Windows program of the session in the middle of a case.  rimla.exe makes
# no timed poll any more; the second run stays for any abort of that kind
# that is left.  A failure of the second run is the suite's.
# Exit status 77 (skipped) is passed on at once.
"$@"
status=$?
[ "$status" = 0 ] || [ "$status" = 77 ] && exit "$status"
echo "wine_once_more: the run failed (status $status); running it once more" >&2
exec "$@"
