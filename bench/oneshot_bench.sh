#!/usr/bin/env bash
# plumtrove send and get --offline of one random file (1 GiB) on loopback,
# beside the tools a user would compare it with, in alternating rounds on the
# same file: plain nc file to file always, and scp with aes128-gcm through a
# private sshd on 127.0.0.1 when openssh-server is installed (it is no build
# dependency; nothing of the system's own ssh set-up is used or changed).
# Every copy is checked byte-identical. Per tool: MB/s (median, min-max of the
# rounds, from the receiver's start to its end), and the CPU seconds of the
# sending and the receiving side (median), with their context switches when
# perf can count them. Also the ratio to a bare QUIC
# stream of the same size measured in this run by bench_net. The figures go
# to <build-dir>/bench-results/oneshot.json for the summary table.
#
# Usage: oneshot_bench.sh <build-dir>
#   PT_BENCH_MIB     file size in MiB (1024)
#   PT_BENCH_ROUNDS  rounds per tool (3)
#   PT_BENCH_TOOLS   tools to run, of "plumtrove nc scp" (all)
set -euo pipefail
build=${1:-build-bench}
exe="$build/plumtrove/plumtrove"
mib=${PT_BENCH_MIB:-1024}
rounds=${PT_BENCH_ROUNDS:-3}
tools=${PT_BENCH_TOOLS:-plumtrove nc scp}
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
fail() { echo "oneshot: $*"; exit 1; }
wait_for() {  # file pattern seconds
  local until=$(( $(date +%s) + $3 ))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    (( $(date +%s) < until )) || { echo "oneshot: no \"$2\" in $1 within $3 s"; cat "$1"; exit 1; }
    sleep 0.01
  done
}
# Context switches are counted by perf where it may count a process's events.
perf_stat=()
if command -v perf >/dev/null && perf stat -x, -e context-switches -o /dev/null -- true 2>/dev/null; then
  perf_stat=(perf stat -x, -e context-switches --inherit)
fi
# Runs a command with its output in <name>.out and, once it ended, its CPU
# seconds (user + system, its children included) in <name>.cpu and its
# context switches (all threads) in <name>.cs ("-" when not counted). The
# subshell has no other child, so its children's times are the command's.
timed() {  # name command...
  local name=$1; shift
  local rc=0
  local wrap=()
  [[ ${#perf_stat[@]} -gt 0 ]] && wrap=("${perf_stat[@]}" -o "$tmp/$name.perf" --)
  rm -f "$tmp/$name.perf"
  (
    # The explicit stdin keeps it: a background command would get /dev/null.
    "${wrap[@]}" "$@" <&0 >"$tmp/$name.out" 2>&1 &
    echo "$!" >"$tmp/$name.pid"
    wait "$!" || exit_code=$?
    times >"$tmp/$name.times"
    exit "${exit_code:-0}"
  ) || rc=$?
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2]
  }' "$tmp/$name.times" >"$tmp/$name.cpu"
  awk -F, '$3 == "context-switches" && $1 ~ /^[0-9]+$/ { n = $1 } END { print n == "" ? "-" : n }' \
    "$tmp/$name.perf" >"$tmp/$name.cs" 2>/dev/null || echo - >"$tmp/$name.cs"
  return "$rc"
}
# The CPU seconds of every reaped descendant of a process (its cutime and
# cstime), for a server whose session processes are its children.
child_cpu() {  # pid
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($14 + $15) / hz }' "/proc/$1/stat"
}
# A free TCP port on 127.0.0.1, and a wait for a listener on it.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_listen() {  # port seconds
  local hex until=$(( $(date +%s) + $2 ))
  hex=$(printf '%04X' "$1")
  until grep -qi "^ *[0-9]*: 0100007F:$hex 00000000:0000 0A" /proc/net/tcp; do
    (( $(date +%s) < until )) || fail "nothing listens on port $1 within $2 s"
    sleep 0.01
  done
}
# Appends one round's figures: tool seconds send_cpu get_cpu send_cs get_cs
# (a context switch count is "-" when not known).
record() { echo "$1 $2 $3 $4 ${5:--} ${6:--}" >>"$tmp/rounds"; }
check_copy() {  # tool file
  cmp -s "$tmp/file.bin" "$2" || fail "$1: the copy differs from the file"
  rm -f "$2"
}

round_plumtrove() {
  local d="$tmp/pt"
  rm -rf "$d"
  # The last round's output would answer the waits below before this
  # round's processes have written a line.
  rm -f "$tmp"/pt-send.* "$tmp"/pt-get.*
  mkdir -p "$d/home" "$d/out"
  mkfifo "$d/answer"
  HOME="$d/home" timed pt-send "$exe" send "$tmp/file.bin" --offline --data-dir "$d/send-data" \
    --config-dir "$d/send-cfg" <"$d/answer" &
  local send_wrap=$!
  pids+=("$send_wrap")
  exec 3>"$d/answer"
  wait_for "$tmp/pt-send.out" "pt1:" 120
  wait_for "$tmp/pt-send.pid" "[0-9]" 10
  pids+=("$(cat "$tmp/pt-send.pid")")
  local code
  code=$(grep -o 'pt1:[^[:space:]]*' "$tmp/pt-send.out" | head -1)
  local start
  start=$(now)
  HOME="$d/home" timed pt-get "$exe" get "$code" --offline --out "$d/out" --data-dir "$d/get-data" \
    --config-dir "$d/get-cfg" &
  local get_wrap=$!
  pids+=("$get_wrap")
  wait_for "$tmp/pt-send.out" "Accept? \[y/N\]" 120
  echo y >&3
  wait "$get_wrap" || { cat "$tmp/pt-get.out"; fail "plumtrove get failed"; }
  local end
  end=$(now)
  wait "$send_wrap" || { cat "$tmp/pt-send.out"; fail "plumtrove send failed"; }
  exec 3>&-
  grep -q "Saved to" "$tmp/pt-get.out" || fail "plumtrove get did not save the file"
  check_copy plumtrove "$d/out/file.bin"
  record plumtrove "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    "$(cat "$tmp/pt-send.cpu")" "$(cat "$tmp/pt-get.cpu")" "$(cat "$tmp/pt-send.cs")" "$(cat "$tmp/pt-get.cs")"
  rm -rf "$d"
}

round_nc() {
  local port
  port=$(free_port)
  local start
  start=$(now)
  # The listener's output is the copy.
  timed nc-recv sh -c 'exec nc -l 127.0.0.1 "$0" >"$1" </dev/null' "$port" "$tmp/nc-copy.bin" &
  local recv_wrap=$!
  pids+=("$recv_wrap")
  wait_listen "$port" 10
  timed nc-send nc -N 127.0.0.1 "$port" <"$tmp/file.bin" || fail "nc send failed"
  wait "$recv_wrap" || fail "nc receive failed"
  local end
  end=$(now)
  check_copy nc "$tmp/nc-copy.bin"
  record nc "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    "$(cat "$tmp/nc-send.cpu")" "$(cat "$tmp/nc-recv.cpu")" "$(cat "$tmp/nc-send.cs")" "$(cat "$tmp/nc-recv.cs")"
}

sshd_pid=""
ssh_port=""
start_sshd() {
  local s="$tmp/ssh"
  mkdir -p "$s"
  ssh-keygen -q -t ed25519 -N '' -f "$s/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$s/user_key"
  cp "$s/user_key.pub" "$s/authorized_keys"
  chmod 600 "$s/authorized_keys"
  ssh_port=$(free_port)
  cat >"$s/sshd_config" <<EOF
ListenAddress 127.0.0.1:$ssh_port
HostKey $s/host_key
AuthorizedKeysFile $s/authorized_keys
PidFile $s/sshd.pid
AllowUsers $(id -un)
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Ciphers aes128-gcm@openssh.com
Subsystem sftp internal-sftp
EOF
  # Run as root, sshd wants its privilege separation folder, which the
  # package's service creates at boot.
  if [[ $(id -u) == 0 && ! -d /run/sshd ]]; then mkdir -m 0755 /run/sshd; fi
  /usr/sbin/sshd -D -e -f "$s/sshd_config" 2>"$s/sshd.log" &
  sshd_pid=$!
  pids+=("$sshd_pid")
  wait_listen "$ssh_port" 10
}

round_scp() {
  local s="$tmp/ssh"
  local before
  before=$(child_cpu "$sshd_pid")
  local start
  start=$(now)
  timed scp-send scp -q -F /dev/null -c aes128-gcm@openssh.com -i "$s/user_key" -P "$ssh_port" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    "$tmp/file.bin" "$(id -un)@127.0.0.1:$tmp/scp-copy.bin" || { cat "$tmp/scp-send.out"; fail "scp failed"; }
  local end
  end=$(now)
  # The session processes are reaped by the listener just after the client
  # ends: their CPU shows in its children's figure then.
  local after="$before" i
  for i in $(seq 200); do
    after=$(child_cpu "$sshd_pid")
    [[ "$after" != "$before" ]] && break
    sleep 0.01
  done
  check_copy scp "$tmp/scp-copy.bin"
  record scp "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    "$(cat "$tmp/scp-send.cpu")" "$(awk -v a="$before" -v b="$after" 'BEGIN { print b - a }')"
}

head -c $((mib * 1024 * 1024)) /dev/urandom >"$tmp/file.bin"
cat "$tmp/file.bin" >/dev/null
run=()
for t in $tools; do
  case $t in
    plumtrove) [[ -x "$exe" ]] && run+=(plumtrove) || echo "oneshot: $exe not built, skipped" ;;
    nc) command -v nc >/dev/null && run+=(nc) || echo "oneshot: nc not installed, skipped" ;;
    scp)
      if [[ -x /usr/sbin/sshd ]] && command -v scp >/dev/null && command -v ssh-keygen >/dev/null; then
        start_sshd
        run+=(scp)
      else
        echo "oneshot: openssh-server not installed, scp skipped"
      fi
      ;;
  esac
done
: >"$tmp/rounds"
for r in $(seq "$rounds"); do
  for t in "${run[@]}"; do "round_$t"; done
done

quic=""
if [[ -x "$build/bench/bench_net" && " ${run[*]} " == *" plumtrove "* ]]; then
  quic=$("$build/bench/bench_net" --benchmark_filter='BM_QuicLoopback1GiB' \
    --benchmark_format=csv 2>/dev/null | awk -F, '/BM_QuicLoopback1GiB/ { print $3; exit }')
fi
mkdir -p "$build/bench-results"
load=$(cut -d' ' -f1-3 /proc/loadavg)
sort -k1,1 -k2,2n "$tmp/rounds" | awk -v m="$mib" -v q="$quic" -v load="$load" -v rounds="$rounds" \
  -v out="$build/bench-results/oneshot.json" '
function median(a, n,   i, j, t) {
  for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
  n[$1]++; k = n[$1]
  rate[$1, k] = m * 1.048576 / $2; sc[$1, k] = $3; gc[$1, k] = $4
  if ($5 != "-" && $6 != "-") { nx[$1]++; sx[$1, nx[$1]] = $5; gx[$1, nx[$1]] = $6 }
  if (!($1 in seen)) { seen[$1] = 1; order[++tools] = $1 }
}
END {
  gib = m / 1024
  printf "oneshot %d MiB, %d rounds, load average %s (MB/s median (min-max); CPU s per GiB, median)\n", m, rounds, load
  json = sprintf("{\"mib\": %d, \"rounds\": %d, \"load\": \"%s\", \"equal\": true", m, rounds, load)
  for (i = 1; i <= tools; i++) {
    t = order[i]; c = n[t]
    delete r; delete s; delete g
    lo = hi = rate[t, 1]
    for (k = 1; k <= c; k++) {
      r[k] = rate[t, k]; s[k] = sc[t, k]; g[k] = gc[t, k]
      if (r[k] < lo) lo = r[k]; if (r[k] > hi) hi = r[k]
    }
    mr = median(r, c); ms = median(s, c) / gib; mg = median(g, c) / gib
    med[t] = mr
    if (t == "plumtrove")
      json = json sprintf(", \"mbps\": %.1f, \"send_cpu_per_gib\": %.2f, \"recv_cpu_per_gib\": %.2f", mr, ms, mg)
    cs = ""; csj = ""
    if (nx[t] == c) {
      delete a; delete b
      for (k = 1; k <= c; k++) { a[k] = sx[t, k]; b[k] = gx[t, k] }
      cs = sprintf("   context switches per GiB send %d, receive %d", median(a, c) / gib, median(b, c) / gib)
      csj = sprintf(", \"send_cs_per_gib\": %d, \"recv_cs_per_gib\": %d", median(a, c) / gib, median(b, c) / gib)
    }
    printf "  %-10s %7.1f MB/s (%.1f-%.1f)   CPU send %.2f s, receive %.2f s%s\n", t, mr, lo, hi, ms, mg, cs
    json = json sprintf(", \"%s\": {\"mbps\": %.1f, \"mbps_min\": %.1f, \"mbps_max\": %.1f, \"send_cpu_per_gib\": %.2f, \"recv_cpu_per_gib\": %.2f%s}", t, mr, lo, hi, ms, mg, csj)
  }
  if ("plumtrove" in med) {
    if ("scp" in med) printf "  plumtrove vs scp aes128-gcm: %.2fx (goal at least 1x)\n", med["plumtrove"] / med["scp"]
    if ("nc" in med) printf "  plumtrove vs nc: %.2fx\n", med["plumtrove"] / med["nc"]
    if (q != "") {
      qrate = 1073.741824 / (q / 1000)
      printf "  plumtrove vs bare QUIC stream (1 GiB, %.1f MB/s): %.2fx\n", qrate, med["plumtrove"] / qrate
      json = json sprintf(", \"quic_mbps\": %.1f", qrate)
    }
  }
  print json "}" > out
}'
