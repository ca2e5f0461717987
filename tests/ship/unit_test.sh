#!/bin/sh
# unit_test.sh CMAKE BUILD_DIR WORK_DIR -- the systemd unit as cmake
# --install writes it: systemd-analyze verify finds nothing to say of an
# instance, and its ExecStart line, run with the unit's specifiers filled in
# (%E /etc, %S /var/lib, %i the instance), ships the log its instance file
# names and keeps the state where the unit says.  Exit 77 when
# systemd-analyze is missing (the rest still runs).
set -eu
cmake=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
template=$work/prefix/lib/systemd/system/rimla-ship@.service
test -f "$template" || { echo "no rimla-ship@.service installed"; exit 1; }

# The specifiers filled in as systemd would for instance "demo", under
# $work instead of / (a space in an option value is not used).
exec_start=$(sed -n 's/^ExecStart=//p' "$template" |
  sed -e "s|%E|$work/etc|g" -e "s|%S|$work/var/lib|g" -e "s|%i|demo|g")
mkdir -p "$work/etc/rimla/ship" "$work/var/lib/rimla-ship"
tool=$work/prefix/bin/rimla
"$tool" create "$work/app.log" Max=10
"$tool" write "$work/app.log" "first record"
cat >"$work/etc/rimla/ship/demo.conf" <<CONF
# what rimla-ship@demo ships
log = $work/app.log
target = -
interval = 20
CONF
$exec_start >"$work/out" 2>"$work/err" &
ship=$!
i=0
until grep -q '"first record"' "$work/out"; do
  i=$((i + 1))
  if [ $i -gt 300 ] || ! kill -0 $ship 2>/dev/null; then
    echo "the unit's command shipped nothing:"; cat "$work/err"; kill $ship 2>/dev/null; exit 1
  fi
  sleep 0.05
done
kill -TERM $ship
status=0
wait $ship || status=$?
test $status -eq 0 || { echo "stopped with status $status:"; cat "$work/err"; exit 1; }
grep -q '^rimla-ship ' "$work/var/lib/rimla-ship/demo.state" ||
  { echo "no state kept where the unit says"; exit 1; }

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is missing: the unit file was not verified"
  exit 77
fi
mkdir -p "$work/units"
cp "$template" "$work/units/rimla-ship@demo.service"
# verify says "Unknown key ..., ignoring" and exits 0: any word is a fault.
if ! systemd-analyze verify "$work/units/rimla-ship@demo.service" >"$work/verify" 2>&1 ||
   [ -s "$work/verify" ]; then
  echo "systemd-analyze verify:"; cat "$work/verify"; exit 1
fi
echo "rimla-ship@.service: verified; its command ships and keeps the state"
