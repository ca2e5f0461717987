#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a copy of its seed corpus and
# fails on the first finding.  Usage: fuzz/run.sh BUILD_DIR [SECONDS_EACH]
set -euo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_EACH]}
seconds=${2:-15}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in field_reader line_builder header_write hex_row reader; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp -n "$here/corpus/$target/"* "$corpus/" 2>/dev/null || true
  log="$build/$target.log"
  # -close_fd_mask=1: a header with StdO set echoes every record.
  # -handle_xfsz=0: header_write sets a file size limit and ignores SIGXFSZ.
  if "$build/fuzz_$target" "$corpus" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len=4096 -close_fd_mask=1 -handle_xfsz=0 -print_final_stats=1 \
      -artifact_prefix="$findings/" >"$log" 2>&1; then
    result="no findings"
  else
    result="FINDING (see $log and $findings)"
    status=1
    tail -n 30 "$log" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf 'fuzz %-13s %10s executions in %ss: %s\n' "$target" "${execs:-?}" "$seconds" "$result"
done
exit $status
