#!/usr/bin/env bash
# Runs every benchmark binary in <build>/bench, then the outside tools they are
# compared with. Usage: run-benchmarks.sh <build-dir> [benchmark filter]
set -euo pipefail
build=${1:-build-bench}
filter=${2:-}
for b in "$build"/bench/bench_*; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  if [[ -n "$filter" ]]; then "$b" --benchmark_filter="$filter"; else "$b"; fi
done
for s in "$(dirname "$0")"/../bench/*.sh; do
  [[ -f "$s" ]] || continue
  echo "== $(basename "$s")"
  bash "$s" "$build"
done
