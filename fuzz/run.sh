#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, all at once, each from
# a scratch copy of its committed seed corpus (fuzz/corpus/<what>/) with its
# dictionary (fuzz/dict/). First each target replays the inputs kept under
# fuzz/regressions/<what>/ (findings that were fixed). Any crash, leak,
# timeout or memory limit fails the run; the input is left in
# <build>/fuzz-artifacts/<what>/. Prints executions, speed and corpus size.
#   fuzz/run.sh [build-dir] [seconds]      (default: build-fuzz 30)
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build-fuzz}" && pwd)"
seconds="${2:-30}"
targets=(decode streamfile lumacorde module_real tonivale deint)
# The dictionaries of each target (libFuzzer takes one: several are joined).
declare -A dict=([lumacorde]="h264 h265" [module_real]="h264 h265" [streamfile]=h264 [tonivale]=adts)

work="$build/fuzz-work"
rm -rf "$work" "$build/fuzz-artifacts"
mkdir -p "$work"
pids=()
for t in "${targets[@]}"; do
  bin="$build/bin/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin is missing" >&2
    exit 1
  fi
  mkdir -p "$work/$t/corpus" "$build/fuzz-artifacts/$t"
  cp "$here/corpus/$t/"* "$work/$t/corpus/"
  opts=(-rss_limit_mb=2048 -malloc_limit_mb=4096 -timeout=10 -max_total_time="$seconds" -print_final_stats=1
        -artifact_prefix="$build/fuzz-artifacts/$t/")
  if [ -n "${dict[$t]:-}" ]; then
    for d in ${dict[$t]}; do cat "$here/dict/$d.dict"; done >"$work/$t/dict"
    opts+=(-dict="$work/$t/dict")
  fi
  (
    cd "$work/$t" || exit 1
    if compgen -G "$here/regressions/$t/*" >/dev/null; then
      "$bin" -rss_limit_mb=2048 -timeout=10 "$here/regressions/$t/"* >regressions.log 2>&1 || exit 1
    fi
    exec "$bin" "${opts[@]}" corpus >fuzz.log 2>&1
  ) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/fuzz.log" 2>/dev/null)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t/fuzz.log" 2>/dev/null)
  seeds=$(ls "$here/corpus/$t" | wc -l)
  corpus=$(ls "$work/$t/corpus" | wc -l)
  printf 'fuzz_%-12s %-6s %9s executions %7s exec/s  corpus %3s seeds -> %4s inputs\n' \
    "$t" "$status" "${runs:-?}" "${speed:-?}" "$seeds" "$corpus"
  if [ "$status" = FAILED ]; then
    tail -n 40 "$work/$t/regressions.log" "$work/$t/fuzz.log" 2>/dev/null >&2
  fi
done
exit $failed
