#!/bin/sh
# wine-session.sh PREFIX COMMAND... -- runs COMMAND (the Windows suite) with
# one wineserver for the prefix kept up from start to end.  Without it the
# server quits a few seconds after its last program, and a test that starts
# in that moment loses its connection ("recvmsg: Connection reset by peer")
# on a slow machine.  Only this prefix's server is started and stopped.
set -u
WINEPREFIX="$1"
shift
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$(dirname "$WINEPREFIX")"
# A new prefix is made first, as wine-run would make it (which waits for
# the server to end: it must not be the session's).
if [ ! -f "$WINEPREFIX/.rimla-ready" ]; then
  wineboot -i >/dev/null 2>&1 </dev/null || true
  wineserver -w
  touch "$WINEPREFIX/.rimla-ready"
fi
wineserver -p
# The prefix's own programs (services.exe and the rest) start with the first
# program of a session and live as long as the server: started here, with
# nothing of the tests' output, they hold no test's pipe open.
wine wineboot >/dev/null 2>&1 </dev/null || true
status=0
"$@" || status=$?
wineserver -k 2>/dev/null || true
# A server that died under its programs (Wine 8.0's can abort on a socket
# poll) leaves the prefix's own programs behind, waiting for ever: end
# whatever Wine program still runs in this prefix.  Only Wine's own
# programs are ended, never this script or what started it (a shell that
# exported the same WINEPREFIX, say).
ancestors=" "
pid=$$
while [ "$pid" -gt 1 ] 2>/dev/null; do
  ancestors="$ancestors$pid "
  pid=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f2) || break
done
for proc in /proc/[0-9]*; do
  pid=${proc#/proc/}
  case "$ancestors" in *" $pid "*) continue ;; esac
  case "$(readlink "$proc/exe" 2>/dev/null)" in *wine*) ;; *) continue ;; esac
  if { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
    kill -9 "$pid" 2>/dev/null || true
  fi
done
exit $status
