#!/usr/bin/env bash
# One room of pt-node-harness processes on loopback, 50 and then 100 of
# them: joins by invite, a member's first chat line to everyone, memory and
# idle CPU per node, a leave and a kick seen by all (room_members_bench.py
# says how each is measured). Each figure is printed beside its goal, with
# the load average; the last run's figures go to
# <build-dir>/bench-results/room_members.json for the summary table.
# Usage: bash bench/room_members_bench.sh [build-dir]   (default: build)
#   PT_BENCH_NODES="50 100" sets the room sizes, one run each.
# Builds the harness in that folder first (nothing to do when it is built).
set -euo pipefail
build=${1:-build}
cmake --build "$build" -j 6 --target pt-node-harness >/dev/null
status=0
for n in ${PT_BENCH_NODES:-50 100}; do
    echo "room_members: $n members; $(uptime)"
    python3 "$(dirname "$0")/room_members_bench.py" "$build" --nodes "$n" || status=1
done
exit $status
