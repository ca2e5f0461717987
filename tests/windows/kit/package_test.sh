#!/bin/sh
# package_test.sh ZIP WINE_RUN OBJDUMP MINGW_GCC SOURCE_DIR
#
# Does with the Windows kit what its user does: unpacks it into an empty
# folder, checks what is in it, builds kit_host.c against it with mingw-w64
# (libRimla.dll.a) and with clang and lld-link (Rimla.lib, no C runtime),
# runs both under Wine on one log, and reads that log with the kit's
# rimla.exe.  The programs run from the kit's folder, so Windows loads the
# kit's DLLs, not the build's.
set -eu
zip=$1 wine_run=$2 objdump=$3 gcc=$4 source=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kit=$work/kit
mkdir "$kit"
unzip -q "$zip" -d "$kit"

expected="Rimla.bas Rimla.dll Rimla.lib RimlaReader.dll README.txt libRimla.dll.a rimla.exe rimla.h rimla-ship.cmd "
found=$(cd "$kit" && LC_ALL=C ls | LC_ALL=C sort | tr '\n' ' ')
[ "$found" = "$(printf '%s\n' $expected | LC_ALL=C sort | tr '\n' ' ')" ] ||
  { echo "the kit holds: $found"; exit 1; }
# README.txt has Windows line ends, every line of it.
cr=$(printf '\r')
[ "$(grep -c "$cr\$" "$kit/README.txt")" = "$(wc -l <"$kit/README.txt" | tr -d ' ')" ] ||
  { echo "README.txt has lines without CR LF"; exit 1; }
# Stripped, and still exactly the export table and imports of the build.
if "$objdump" -h "$kit/Rimla.dll" | grep -q '\.debug_'; then echo "Rimla.dll is not stripped"; exit 1; fi
sh "$source/tests/windows/check_exports.sh" "$objdump" "$kit/Rimla.dll" \
  "$source/tests/windows/exports.txt"
imports=$("$objdump" -p "$kit/rimla.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | LC_ALL=C sort | tr '\n' ' ')
# ADVAPI32, CRYPT32 and Secur32: Schannel and the client key, the TLS of
# rimla.exe ship.
[ "$imports" = "ADVAPI32.dll CRYPT32.dll KERNEL32.dll Rimla.dll RimlaReader.dll Secur32.dll WS2_32.dll msvcrt.dll " ] ||
  { echo "rimla.exe imports: $imports"; exit 1; }

host=$source/tests/windows/kit/kit_host.c
"$gcc" -Wall -Wextra -Werror -I"$kit" '-DRIMLA_KIT_HOST="mingw host"' -o "$kit/mingw_host.exe" \
  "$host" "$kit/libRimla.dll.a"

# The few KERNEL32 functions of the host without a C runtime, as an import
# library of the same format as Rimla.lib; Windows exports them undecorated.
printf 'LIBRARY KERNEL32.dll\nEXPORTS\n  ExitProcess@4\n  GetCommandLineA@0\n  GetStdHandle@4\n  WriteFile@20\n' \
  >"$work/kernel32.def"
llvm-dlltool -m i386 -k -d "$work/kernel32.def" -l "$work/kernel32.lib"
clang --target=i686-pc-windows-msvc -O1 -ffreestanding -fno-builtin -Werror -DRIMLA_KIT_NO_CRT \
  '-DRIMLA_KIT_HOST="lld-link host"' -I"$kit" -c "$host" -o "$work/kit_host.obj"
lld-link /nologo /subsystem:console /entry:KitStart /nodefaultlib /safeseh:no \
  "/out:$kit/lld_host.exe" "$work/kit_host.obj" "$kit/Rimla.lib" "$work/kernel32.lib"

log='Z:'$(printf '%s' "$work/kit.log" | tr / '\\')
cd "$kit"
"$wine_run" ./rimla.exe create "$log" Hex=0 Time=0
"$wine_run" ./mingw_host.exe "$log"
"$wine_run" ./lld_host.exe "$log"
shown=$("$wine_run" ./rimla.exe show "$log" | tr -d '\r')
wanted=$(printf '%s\n' "mingw host 1" "mingw host 2 %d" "lld-link host 1" "lld-link host 2 %d")
[ "$shown" = "$wanted" ] || { echo "rimla.exe show printed:"; echo "$shown"; exit 1; }

# The scheduled task's wrapper: the instance's settings from its folder; a
# bad setting (exit 2) ends it at once rather than being tried again.
mkdir "$work/ship"
printf 'log = %s\ntarget = ftp://nowhere:1\n' "$log" >"$work/ship/demo.conf"
status=0
RIMLA_SHIP_DIR="Z:$(printf '%s' "$work/ship" | tr / '\\')" \
  "$wine_run" cmd /c rimla-ship.cmd demo 2>"$work/ship/err" || status=$?
[ $status -eq 2 ] && grep -q "unknown scheme 'ftp'" "$work/ship/err" ||
  { echo "rimla-ship.cmd: status $status:"; cat "$work/ship/err"; exit 1; }
echo "the kit builds and runs both hosts; rimla.exe reads their log; rimla-ship.cmd runs ship"
