#!/usr/bin/env bash
# Runs every benchmark binary in <build>/bench, then the outside tools they are
# compared with, then prints one summary table (scripts/bench-summary.py).
# Everything printed also goes to <build>/bench.log; the binaries' figures go
# to <build>/bench-results/<binary>.json. A benchmark that fails does not stop
# the others; the script then exits non-zero after the summary.
# Usage: run-benchmarks.sh <build-dir> [benchmark filter]
set -euo pipefail
build=${1:-build-bench}
filter=${2:-}
here=$(dirname "$0")
results="$build/bench-results"
# Results of an earlier run would pass for this run's in the summary.
rm -rf "$results"
mkdir -p "$results"

run_all() {
  local failed=0
  for b in "$build"/bench/bench_*; do
    [[ -x "$b" ]] || continue
    local name
    name=$(basename "$b")
    echo "== $name"
    local args=(--benchmark_out="$results/$name.json" --benchmark_out_format=json)
    [[ -n "$filter" ]] && args+=(--benchmark_filter="$filter")
    "$b" "${args[@]}" || { echo "== $name failed"; failed=1; }
  done
  for s in "$here"/../bench/*.sh; do
    [[ -f "$s" ]] || continue
    # Scripts that build networks of their own are run by hand, as root.
    grep -q '^# by hand:' "$s" && continue
    echo "== $(basename "$s")"
    bash "$s" "$build" || { echo "== $(basename "$s") failed"; failed=1; }
  done
  return "$failed"
}

status=0
run_all 2>&1 | tee "$build/bench.log" || status=1
python3 "$here/bench-summary.py" "$build" 2>&1 | tee -a "$build/bench.log"
exit "$status"
