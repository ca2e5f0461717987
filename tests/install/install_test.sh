#!/bin/sh
# Installs the build tree into a fresh prefix and builds a host against it
# twice: with find_package(Rimla) and with pkg-config.  Then runs the
# installed tool and imports the installed Python module, from the moved
# tree and from a venv installed into.  Exit status 77: pkg-config is
# missing, half skipped.
#   install_test.sh CMAKE BUILD_DIR WORK_DIR C_COMPILER [PYTHON]
set -eu
cmake=$1 build=$2 work=$3 cc=$4 python=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

for f in include/rimla.h lib/librimla.so lib/cmake/Rimla/RimlaConfig.cmake \
         lib/cmake/Rimla/RimlaConfigVersion.cmake lib/pkgconfig/rimla.pc bin/rimla \
         share/man/man1/rimla.1; do
  test -e "$prefix/$f" || { echo "missing $f"; exit 1; }
done
soname=$(readelf -d "$prefix/lib/librimla.so" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
test "$soname" = librimla.so.1 || { echo "SONAME is '$soname'"; exit 1; }
test -e "$prefix/lib/$soname" || { echo "no $soname link"; exit 1; }

# One version everywhere: the tool, the CMake package, the manual page (the
# pkg-config file and the Python module below), all the build's VERSION.
version=$(cat "$here/../../VERSION")
test "$("$prefix/bin/rimla" --version)" = "rimla $version" ||
  { echo "rimla --version: $("$prefix/bin/rimla" --version), not $version"; exit 1; }
grep -q "^set(PACKAGE_VERSION \"$version\")" "$prefix/lib/cmake/Rimla/RimlaConfigVersion.cmake" ||
  { echo "the CMake package's version is not $version"; exit 1; }
grep -q "^\.TH RIMLA 1 .*\"rimla $version\"" "$prefix/share/man/man1/rimla.1" ||
  { echo "the manual page's version is not $version"; exit 1; }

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

# The Python module, away from the source tree and with nothing pointing at
# a build: it finds the installed librimla and librimla_reader itself.
if [ -n "$python" ]; then
  use_module() {  # PYTHON [PYTHONPATH]
    (cd "$work" && env -u RIMLA_LIBRARY -u RIMLA_READER_LIBRARY PYTHONPATH="${2:-}" "$1" -c '
import os, sys, rimla
assert os.path.realpath(rimla.__file__).startswith(os.path.realpath(sys.argv[1])), rimla.__file__
path = os.path.join(sys.argv[1], "py.log")
rimla.create(path, force=True, Time=0)
with rimla.Log(path) as log:
    log.write("from python")
assert [r.text for r in rimla.records(path)] == ["from python"]
assert rimla.__version__ == sys.argv[2], rimla.__version__
' "$3" "$version")
  }
  module=$(find "$prefix" -name rimla.py)
  test -n "$module" || { echo "rimla.py not installed"; exit 1; }
  use_module "$python" "$(dirname "$module")" "$prefix"
  # A venv is a prefix with a Python of its own: installed there, its
  # python3 imports the module without being told where.
  if "$python" -m venv --without-pip "$work/venv" >/dev/null 2>&1; then
    "$cmake" --install "$build" --prefix "$work/venv" >/dev/null
    use_module "$work/venv/bin/python3" "" "$work/venv"
  else
    echo "no venv module: the install into a venv was not tried"
  fi
fi

# pkg-config; without it that half is skipped, and ctest says so.
if ! command -v pkg-config >/dev/null; then
  echo "pkg-config not found: the pkg-config build was skipped"
  exit 77
fi
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs rimla)
test "$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --modversion rimla)" = "$version"
# shellcheck disable=SC2086
"$cc" -o "$work/pc-consumer" "$here/consumer/consumer.c" $flags -Wl,-rpath,"$prefix/lib"
"$work/pc-consumer" "$work/b.log"
grep -q installed "$work/b.log"

# The README's C example builds as it stands, linked as the README says.
awk '/^## Using it from C$/ {on = 1} on && /^```c$/ {take = 1; next} take && /^```$/ {exit} take' \
  "$here/../../README.md" > "$work/readme.c"
test -s "$work/readme.c" || { echo "no C example in the README"; exit 1; }
# shellcheck disable=SC2086
"$cc" -Wall -Werror -o "$work/readme" "$work/readme.c" $flags -Wl,-rpath,"$prefix/lib"
echo "install tree: ok"
