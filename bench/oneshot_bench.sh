#!/usr/bin/env bash
# plumtrove send and get of one 1 GiB random file on loopback (--offline, a
# data folder each), the sender answering "y" through a pipe. Prints the time
# from get's start to "Saved to", the time from its first progress line to its
# end, the rate, whether the copy is equal, and the ratio to a bare QUIC
# stream of the same size measured in this run by bench_net. The figures
# also go to <build-dir>/bench-results/oneshot.json for the summary table.
# Usage: oneshot_bench.sh <build-dir>   (PT_BENCH_MIB sets the size)
set -euo pipefail
build=${1:-build-bench}
exe="$build/plumtrove/plumtrove"
[[ -x "$exe" ]] || { echo "oneshot: $exe not built"; exit 0; }
mib=${PT_BENCH_MIB:-1024}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
wait_for() {  # file pattern seconds
  local until=$(( $(date +%s) + $3 ))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    (( $(date +%s) < until )) || { echo "oneshot: no \"$2\" in $1 within $3 s"; cat "$1"; exit 1; }
    sleep 0.02
  done
}

mkdir -p "$tmp/home" "$tmp/out"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$tmp/file.bin"
cat "$tmp/file.bin" >/dev/null
mkfifo "$tmp/answer"

export HOME="$tmp/home"
"$exe" send "$tmp/file.bin" --offline --data-dir "$tmp/send-data" --config-dir "$tmp/send-cfg" \
  <"$tmp/answer" >"$tmp/send.out" 2>&1 &
pids+=($!)
exec 3>"$tmp/answer"
wait_for "$tmp/send.out" "pt1:" 60
code=$(grep -o 'pt1:[^[:space:]]*' "$tmp/send.out" | head -1)

start=$(now)
"$exe" get "$code" --offline --out "$tmp/out" --data-dir "$tmp/get-data" \
  --config-dir "$tmp/get-cfg" >"$tmp/get.out" 2>&1 &
get_pid=$!
pids+=("$get_pid")
wait_for "$tmp/send.out" "Accept? \[y/N\]" 120
echo y >&3
# The first progress line of a redirected get is its first line with a "%".
first=""
while kill -0 "$get_pid" 2>/dev/null; do
  if [[ -z "$first" ]] && grep -q '%' "$tmp/get.out"; then first=$(now); fi
  grep -q "Saved to" "$tmp/get.out" && break
  sleep 0.01
done
saved=$(now)
wait "$get_pid" || { echo "oneshot: get failed"; cat "$tmp/get.out"; exit 1; }
[[ -n "$first" ]] || first=$start
end=$(now)
equal=no
cmp -s "$tmp/file.bin" "$tmp/out/file.bin" && equal=yes

quic=""
if [[ -x "$build/bench/bench_net" ]]; then
  quic=$("$build/bench/bench_net" --benchmark_filter='BM_QuicLoopback1GiB' \
    --benchmark_format=csv 2>/dev/null | awk -F, '/BM_QuicLoopback1GiB/ { print $3; exit }')
fi
mkdir -p "$build/bench-results"
awk -v s="$start" -v f="$first" -v v="$saved" -v e="$end" -v m="$mib" -v q="$quic" -v eq="$equal" \
  -v out="$build/bench-results/oneshot.json" 'BEGIN {
  total = v - s; data = e - f; rate = m * 1.048576 / total
  printf "oneshot %d MiB: start to \"Saved to\" %.2f s, first progress line to end %.2f s, %.1f MB/s, equal=%s\n", m, total, data, rate, eq
  if (q != "") {
    qrate = 1073.741824 / (q / 1000)
    printf "oneshot vs bare QUIC stream (1 GiB, %.1f MB/s): %.2fx (goal 0.80x and 250 MB/s)\n", qrate, rate / qrate
  }
  printf "{\"mib\": %d, \"seconds\": %.3f, \"data_seconds\": %.3f, \"mbps\": %.1f, \"equal\": %s, \"quic_mbps\": %s}\n", \
    m, total, data, rate, (eq == "yes" ? "true" : "false"), (q == "" ? "null" : sprintf("%.1f", qrate)) > out
}'
