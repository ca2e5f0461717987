#!/bin/sh
# setup.sh -- what the 32-bit Windows build and its tests under Wine need on
# a Debian or Ubuntu machine: the mingw-w64 cross compiler, Wine with its
# 32-bit part, GoogleTest's sources, the two locales whose ANSI code pages
# the tests run under (ja_JP.SJIS gives 932, en_US.UTF-8 1252), and what the
# Windows kit is made and tried with: llvm-dlltool (Rimla.lib), clang and
# lld-link (a Visual C++ style host), zip and unzip, Python for the tests.
#
#   setup.sh           installs whatever is missing (as root; ~90 s)
#   setup.sh --check   exits 0 when all is there, else names what is missing
set -eu

packages=""
locales=""
have() { command -v "$1" >/dev/null 2>&1; }
has_locale() {
  wanted=$(printf '%s' "$1" | tr 'A-Z' 'a-z' | tr -d '-')
  locale -a 2>/dev/null | tr 'A-Z' 'a-z' | tr -d '-' | grep -qx "$wanted"
}

have i686-w64-mingw32-g++-posix || have i686-w64-mingw32-g++ ||
  packages="$packages g++-mingw-w64-i686"
# wine alone may bring only the 64-bit loader, which cannot run a PE32 file.
have wine || packages="$packages wine"
dpkg-query -W -f '${Status}\n' wine32:i386 2>/dev/null | grep -q 'ok installed' ||
  packages="$packages wine32:i386"
[ -f /usr/src/googletest/CMakeLists.txt ] || packages="$packages googletest"
have llvm-dlltool || packages="$packages llvm"
have lld-link || packages="$packages lld"
have clang || packages="$packages clang"
have zip || packages="$packages zip"
have unzip || packages="$packages unzip"
have python3 || packages="$packages python3"
has_locale ja_JP.SJIS || locales="$locales ja_JP.SJIS"
has_locale en_US.UTF-8 || locales="$locales en_US.UTF-8"
if [ -n "$locales" ] && [ ! -f /usr/share/i18n/locales/ja_JP ]; then packages="$packages locales"; fi

if [ "${1:-}" = "--check" ]; then
  [ -z "$packages$locales" ] && exit 0
  echo "missing:${packages}${locales:+ (locales$locales)}"
  exit 1
fi

if [ "$(id -u)" != 0 ]; then
  [ -z "$packages$locales" ] && exit 0
  echo "setup.sh: run as root to install:${packages}${locales:+ (locales$locales)}" >&2
  exit 1
fi

if [ -n "$packages" ]; then
  case "$packages" in *:i386*) dpkg --add-architecture i386 ;; esac
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $packages
fi
for name in $locales; do
  case "$name" in
    ja_JP.SJIS) localedef --no-warnings=ascii -f SHIFT_JIS -i ja_JP ja_JP.SJIS ;;
    en_US.UTF-8) localedef -f UTF-8 -i en_US en_US.UTF-8 ;;
  esac
done
