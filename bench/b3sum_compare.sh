#!/usr/bin/env bash
# b3sum on the same sizes as bench_blake3, single-threaded and with all cores,
# from a file in the page cache. bench_hashstream runs b3sum itself beside the
# outboard computation on one shared file (PT_BENCH_MIB, 1024 by default).
set -euo pipefail
command -v b3sum >/dev/null || { echo "b3sum not installed"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size_mib in 1 1024; do
  f="$tmp/data-$size_mib"
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$f"
  cat "$f" >/dev/null
  for threads in 1 all; do
    args=()
    [[ $threads == 1 ]] && args=(--num-threads 1)
    start=$(date +%s.%N)
    reps=$(( size_mib == 1 ? 200 : 3 ))
    for ((i = 0; i < reps; i++)); do b3sum "${args[@]}" "$f" >/dev/null; done
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v m="$size_mib" -v r="$reps" -v t="$threads" \
      'BEGIN { printf "b3sum %5d MiB threads=%-3s %8.1f MiB/s\n", m, t, m * r / (e - s) }'
  done
done
