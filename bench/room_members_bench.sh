#!/usr/bin/env bash
# One room of 50 pt-node-harness processes on loopback: 49 joins by invite,
# a member's first chat line to everyone, a leave and a kick seen by all
# (bench/room_members_bench.py says how each is measured). The figures go to
# <build-dir>/bench-results/room_members.json for the summary table.
# Usage: room_members_bench.sh <build-dir>   (PT_BENCH_NODES sets the nodes)
# Alone, in the benchmark build:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPT_BENCH=ON
#   cmake --build build-bench --target pt-node-harness
#   bash bench/room_members_bench.sh build-bench
set -euo pipefail
build=${1:-build-bench}
exec python3 "$(dirname "$0")/room_members_bench.py" "$build" --nodes "${PT_BENCH_NODES:-50}"
