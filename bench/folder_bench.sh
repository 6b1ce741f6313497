#!/usr/bin/env bash
# A whole folder downloaded through two pt-node-harness processes beside
# rsync -a and scp -r over ssh through a private sshd on loopback (see
# bench/folder_bench.py): 10,000 small files and 100 files of 10 MiB, on a
# tmpfs and on the disk. rsync comes from scripts/install-deps.sh --bench,
# run here when it is missing. The figures go to
# <build-dir>/bench-results/folder.json for the summary table.
# Usage: folder_bench.sh <build-dir>
#   PT_BENCH_FOLDER_SETS    sets, of "small large" (both)
#   PT_BENCH_FOLDER_PLACES  places, of "tmpfs disk" (both)
#   PT_BENCH_FOLDER_FILES   files of the small set (10000)
#   PT_BENCH_DISK_DIR       the disk folder (/var/tmp)
#   PT_BENCH_ROUNDS         rounds per tool (1)
#   PT_BENCH_FOLDER_PERF    set: each node's system calls and context switches per file (perf)
# Alone, in the benchmark build:
#   cmake --build build-bench --target pt-node-harness && bash bench/folder_bench.sh build-bench
set -euo pipefail
build=${1:-build-bench}
here=$(dirname "$0")
if ! command -v rsync >/dev/null || [[ ! -x /usr/sbin/sshd ]]; then
  "$here/../scripts/install-deps.sh" --bench || echo "folder: could not install rsync and openssh-server"
fi
exec python3 "$here/folder_bench.py" "$build" \
  --sets "${PT_BENCH_FOLDER_SETS:-small large}" --places "${PT_BENCH_FOLDER_PLACES:-tmpfs disk}" \
  --files "${PT_BENCH_FOLDER_FILES:-10000}" --disk-dir "${PT_BENCH_DISK_DIR:-/var/tmp}" \
  --rounds "${PT_BENCH_ROUNDS:-1}" ${PT_BENCH_FOLDER_PERF:+--perf}
