#!/bin/sh
# Installs the build tree into a fresh prefix and builds a host against it
# twice: with find_package(Rimla) and with pkg-config.  Then runs the
# installed tool.  Exit status 77: pkg-config is missing, half skipped.
#   install_test.sh CMAKE BUILD_DIR WORK_DIR C_COMPILER
set -eu
cmake=$1 build=$2 work=$3 cc=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for f in include/rimla.h lib/librimla.so lib/cmake/Rimla/RimlaConfig.cmake \
         lib/cmake/Rimla/RimlaConfigVersion.cmake lib/pkgconfig/rimla.pc bin/rimla; do
  test -e "$prefix/$f" || { echo "missing $f"; exit 1; }
done
soname=$(readelf -d "$prefix/lib/librimla.so" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
test "$soname" = librimla.so.1 || { echo "SONAME is '$soname'"; exit 1; }
test -e "$prefix/lib/$soname" || { echo "no $soname link"; exit 1; }

# find_package, from a copy of the tree moved elsewhere: nothing may point back.
mv "$prefix" "$work/moved"
prefix=$work/moved
"$cmake" -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$work/cmake-build/consumer" "$work/a.log"
grep -q installed "$work/a.log"

# The installed tool finds its library by its own relative run path.
"$prefix/bin/rimla" show "$work/a.log" | grep -q installed

# pkg-config; without it that half is skipped, and ctest says so.
if ! command -v pkg-config >/dev/null; then
  echo "pkg-config not found: the pkg-config build was skipped"
  exit 77
fi
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs rimla)
test "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion rimla)" = 1.0.0
# shellcheck disable=SC2086
"$cc" -o "$work/pc-consumer" "$here/consumer/consumer.c" $flags -Wl,-rpath,"$prefix/lib"
"$work/pc-consumer" "$work/b.log"
grep -q installed "$work/b.log"
echo "install tree: ok"
