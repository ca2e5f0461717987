#!/bin/sh
# demo.sh BUILD_DIR -- the ring log through the rimla tool, in one screen.
set -eu
rimla="$1/tools/rimla"
log="$1/demo/demo.log"
mkdir -p "$1/demo"
export RIMLA_CODEPAGE=932   # Shift-JIS: the library keeps double-byte characters whole
run() {
  printf '$ rimla'
  for a in "$@"; do case $a in *[!A-Za-z0-9/._=-]*) printf " '%s'" "$a" ;; *) printf ' %s' "$a" ;; esac; done
  echo
  "$rimla" "$@"
}
# Logs hold code page 932 bytes; the terminal wants UTF-8.
to_terminal() { if command -v iconv >/dev/null; then iconv -c -f CP932 -t UTF-8; else cat; fi; }

run create --force "$log" Lvl=2 Max=12    # a ring of 12 slots of 79 characters
run write "$log" "level 1: service started"
run write --level 2 "$log" "level 2: 3 workers, 100% ready (%s is text, not a format)"
run write --level 3 "$log" "level 3: above Lvl=2, so it is dropped" || true
run write "$log" "a record longer than a slot goes on in the next slots, each indented" \
  "by the width of the time stamp; show joins the pieces back into one record"
# 日本語 in Shift-JIS, then ASCII: the dump's right column shows the characters.
printf '\223\372\226\173\214\352 text' | run dump --title "Shift-JIS bytes" "$log"
for i in 1 2 3 4 5; do "$rimla" write "$log" "filler $i"; done
echo "(5 more records: the ring wraps over its oldest slot)"
printf '$ rimla config %s | paste -sd" "\n' "$log"
"$rimla" config "$log" | paste -sd" " -
run show "$log" | to_terminal
