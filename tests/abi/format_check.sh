#!/bin/sh
# format_check.sh COMPILER INCLUDE_DIR C|CXX
# The header makes the compiler check the formatting writers like printf:
# format_calls.c compiles cleanly under -Werror=format, and each of its
# mismatched calls fails to, with a complaint about the format.
set -eu
compiler=$1 include=$2 language=$3
here=$(cd "$(dirname "$0")" && pwd)
case $language in C) lang=c ;; CXX) lang=c++ ;; *) echo "language: $language"; exit 2 ;; esac
compile() { "$compiler" -x "$lang" -fsyntax-only -Wall -Werror=format -I"$include" "$@" "$here/format_calls.c"; }

compile || { echo "the matching calls do not compile"; exit 1; }
for call in 1 2 3 4; do
  if out=$(compile -DRIMLA_BAD_CALL=$call 2>&1); then
    echo "mismatched call $call compiled without a format error"; exit 1
  fi
  case $out in *format*) ;; *) echo "mismatched call $call failed otherwise:"; echo "$out"; exit 1 ;; esac
done
echo "$language: matching calls compile; 4 mismatched calls are format errors"
