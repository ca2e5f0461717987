#!/bin/sh
# check_exports.sh OBJDUMP DLL EXPECTED
#
# Reads Rimla.dll's headers as the loader does and checks that it is a
# 32-bit i386 DLL whose export table holds exactly the names and ordinals of
# EXPECTED ("ordinal name" per line), every ordinal with an entry point, the
# name table in byte order (GetProcAddress searches it by halves, so one
# name out of order hides others), and that it imports KERNEL32.dll and
# msvcrt.dll only.
set -eu
objdump=$1 dll=$2 expected=$3
headers=$(mktemp)
trap 'rm -f "$headers" "$headers".*' EXIT
"$objdump" -p "$dll" >"$headers"
status=0

grep -q 'file format pei-i386' "$headers" ||
  { echo "not a PE32 file for i386:"; sed -n 2p "$headers"; status=1; }

base=$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p' "$headers")
[ -n "$base" ] || { echo "no export table"; exit 1; }

# [Ordinal/Name Pointer] Table: "[index] name", index + base = ordinal.
sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' "$headers" |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
  while read -r index name; do echo "$((index + base)) $name"; done >"$headers.table"
sort -n "$headers.table" >"$headers.names"

if ! diff -u "$expected" "$headers.names" >"$headers.diff"; then
  echo "export names and ordinals differ from $expected (- expected, + found):"
  cat "$headers.diff"
  status=1
fi

cut -d' ' -f2 "$headers.table" >"$headers.order"
LC_ALL=C sort "$headers.order" >"$headers.sorted"
cmp -s "$headers.order" "$headers.sorted" ||
  { echo "the export name table is not in byte order:"; cat "$headers.order"; status=1; }

# Every ordinal of the address table is one of ours and has code behind it.
sed -n '/^Export Address Table -- /,/^$/p' "$headers" |
  sed -n 's/.*+base\[ *\([0-9]*\)\] \([0-9a-f]*\) Export RVA.*/\1 \2/p' >"$headers.eat"
entries=$(wc -l <"$headers.eat")
wanted=$(wc -l <"$expected")
[ "$entries" -eq "$wanted" ] ||
  { echo "$entries entries in the export address table, $wanted expected"; status=1; }
if grep -q ' 0*$' "$headers.eat"; then
  echo "ordinals without an entry point:"; grep ' 0*$' "$headers.eat"; status=1
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$headers" | LC_ALL=C sort | tr '\n' ' ')
[ "$imports" = "KERNEL32.dll msvcrt.dll " ] ||
  { echo "imports other DLLs than KERNEL32.dll and msvcrt.dll: $imports"; status=1; }

[ $status -eq 0 ] && echo "$dll: $wanted exports as expected; imports $imports"
exit $status
