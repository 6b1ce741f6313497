#!/usr/bin/env bash
# plumtrove send and get --offline between two network namespaces joined by
# a link with delay, random loss or a bandwidth cap, beside the TCP tools a
# user would pick on the same link, in alternating rounds: nc and scp
# (aes128-gcm, through a private sshd) with the sender's TCP set to CUBIC and
# to BBR (a per-route congestion control in the sending namespace, so no
# system setting changes). Every completed copy is checked byte-identical.
#
# The link: a vde_switch hub in each namespace (its tap is the namespace's
# interface) and a wirefilter between the two, since the kernel may lack
# netem. Per tool and case: MB/s (median, min-max of the rounds), the CPU
# seconds of each side per GiB moved (median), and the pings (20 a second,
# sender to receiver, so they queue behind the data) lost during the
# transfers and their RTT p50/p90. The fairness case starts one plumtrove
# transfer and one nc over TCP CUBIC together through the capped link and
# counts each one's bytes arriving in the first 30 s.
#
# by hand: root, network namespaces, about 30 minutes; make bench skips it.
# Never part of the tests. Installs vde2, openssh-server,
# netcat-openbsd and iputils-ping when missing, and removes every namespace,
# process and file it made when it ends, fails or is interrupted.
#
# Usage: link_bench.sh <build-dir>
#   PT_LINK_CASES   cases, of "loss20 loss80 cap20 clean80 clean20 fair" (all)
#   PT_LINK_TOOLS   of "plumtrove base nc-cubic nc-bbr scp-cubic scp-bbr"
#                   (all); "base" is the plumtrove of PT_LINK_BASE
#   PT_LINK_BASE    another build folder (say, of an older main) whose
#                   plumtrove runs as "base" in the same alternation
#   PT_LINK_ROUNDS  rounds per tool and case (3)
#   PT_LINK_MIB     file size in MiB (256)
#   PT_LINK_LIMIT   seconds a transfer may take before it is stopped and its
#                   rate taken from the bytes that arrived (40)
#   PT_LINK_FAIR_S  seconds counted in the fairness case (30)
set -euo pipefail
build=${1:-build-bench}
exe="$build/plumtrove/plumtrove"
cases=${PT_LINK_CASES:-loss20 loss80 cap20 clean80 clean20 fair}
tools=${PT_LINK_TOOLS:-plumtrove base nc-cubic nc-bbr scp-cubic scp-bbr}
rounds=${PT_LINK_ROUNDS:-3}
mib=${PT_LINK_MIB:-256}
limit=${PT_LINK_LIMIT:-40}
fair_s=${PT_LINK_FAIR_S:-30}
base_exe=""
[[ -n "${PT_LINK_BASE:-}" ]] && base_exe="$PT_LINK_BASE/plumtrove/plumtrove"

fail() { echo "link_bench: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || fail "needs root (network namespaces)"
[[ -x "$exe" ]] || fail "$exe not built"
[[ -z "$base_exe" || -x "$base_exe" ]] || fail "$base_exe not built"

need=()
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || need+=(vde2)
[[ -x /usr/sbin/sshd ]] && command -v scp >/dev/null || need+=(openssh-server openssh-client)
nc -h 2>&1 | grep -q -i openbsd || need+=(netcat-openbsd)
command -v ping >/dev/null || need+=(iputils-ping)
command -v nft >/dev/null || need+=(nftables)
if ((${#need[@]})); then
  echo "link_bench: installing ${need[*]}"
  apt-get install -y -q "${need[@]}" >/dev/null ||
    { apt-get update -q >/dev/null && apt-get install -y -q "${need[@]}" >/dev/null; } ||
    fail "could not install ${need[*]}"
fi

tmp=$(mktemp -d)
P=ptlb$$
NA=${P}a NB=${P}b
A=10.77.0.1 B=10.77.0.2
pids=()
cleanup() {
  set +e
  local p n
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [[ -f "$tmp/wf.pid" ]] && kill "$(cat "$tmp/wf.pid")" 2>/dev/null
  # Whatever still runs inside the namespaces was started here.
  for n in "$NA" "$NB"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill "$p" 2>/dev/null; done
  done
  sleep 0.2
  for n in "$NA" "$NB"; do
    for p in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$n" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Commands, not functions, so that a command started in the background is
# itself the process that $! names.
in_a=(ip netns exec "$NA")
in_b=(ip netns exec "$NB")
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }

# ---- the link ----

lab_up() {
  local n side
  for side in a b; do
    n=${P}$side
    ip netns add "$n"
    ip -n "$n" link set lo up
    # The tap is made inside the namespace; the switch's control socket is
    # a path that wirefilter reaches from here.
    ip netns exec "$n" vde_switch --hub -s "$tmp/sw$side" -t "${P}t$side" \
      --daemon --pidfile "$tmp/sw$side.pid"
  done
  # The daemons make their taps and control sockets after they detached.
  local i
  for i in $(seq 100); do
    ip -n "$NA" link show "${P}ta" >/dev/null 2>&1 && ip -n "$NB" link show "${P}tb" >/dev/null 2>&1 &&
      [[ -S "$tmp/swa/ctl" && -S "$tmp/swb/ctl" ]] && break
    sleep 0.05
  done
  ip -n "$NA" addr add "$A/24" dev "${P}ta"
  ip -n "$NB" addr add "$B/24" dev "${P}tb"
  ip -n "$NA" link set "${P}ta" up
  ip -n "$NB" link set "${P}tb" up
  # Bytes arriving at the receiver, by protocol: the fairness shares and
  # the rate of a transfer stopped at the time limit.
  "${in_b[@]}" nft -f - <<EOF
table inet ptlb {
  counter udp_in {}
  counter tcp_in {}
  chain input {
    type filter hook input priority 0;
    meta l4proto udp counter name "udp_in"
    meta l4proto tcp counter name "tcp_in"
  }
}
EOF
}

# wirefilter options for a case, each way.
case_opts() {
  case $1 in
    loss20) echo "-d 10 -l 1" ;;
    loss80) echo "-d 40 -l 1" ;;
    cap20 | fair) echo "-d 10 -b 12500000 -c 500000" ;;
    clean80) echo "-d 40" ;;
    clean20) echo "-d 10" ;;
    *) fail "unknown case $1" ;;
  esac
}
case_text() {
  case $1 in
    loss20) echo "RTT 20 ms, 1% loss each way" ;;
    loss80) echo "RTT 80 ms, 1% loss each way" ;;
    cap20) echo "RTT 20 ms, 100 Mbit/s cap, 500 kB queue" ;;
    fair) echo "fairness: plumtrove and nc TCP CUBIC together, RTT 20 ms, 100 Mbit/s cap, 500 kB queue" ;;
    clean80) echo "RTT 80 ms, no loss" ;;
    clean20) echo "RTT 20 ms, no loss" ;;
  esac
}

link_set() {  # case
  if [[ -f "$tmp/wf.pid" ]]; then
    kill "$(cat "$tmp/wf.pid")" 2>/dev/null || true
    rm -f "$tmp/wf.pid"
    sleep 0.3
  fi
  # shellcheck disable=SC2046
  wirefilter -v "$tmp/swa:$tmp/swb" $(case_opts "$1") --daemon --pidfile "$tmp/wf.pid"
  local i
  for i in $(seq 100); do
    "${in_a[@]}" ping -c 1 -W 1 "$B" >/dev/null 2>&1 && return
  done
  fail "no ping through the link"
}

link_rtt() {
  "${in_a[@]}" ping -c 20 -i 0.05 -q "$B" 2>/dev/null | awk -F/ '/^rtt/ { printf "%.1f", $5 }'
}

tcp_cc() { ip -n "$NA" route replace 10.77.0.0/24 dev "${P}ta" congctl "$1"; }

counter() {  # udp_in | tcp_in
  "${in_b[@]}" nft list counter inet ptlb "$1" | awk '/bytes/ { for (i = 1; i <= NF; i++) if ($i == "bytes") print $(i + 1) }'
}

# ---- measuring ----

# Runs a command with its output in <name>.out and, once it ended, its CPU
# seconds (user + system, its children included) in <name>.cpu. The subshell
# has no other child, so its children's times are the command's.
timed() {  # name command...
  local name=$1
  shift
  (
    "$@" <&0 >"$tmp/$name.out" 2>&1 &
    echo "$!" >"$tmp/$name.pid"
    wait "$!" || exit_code=$?
    times >"$tmp/$name.times"
    exit "${exit_code:-0}"
  ) || return $?
}
cpu_of() {  # name
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f\n", u[1] * 60 + u[2] + s[1] * 60 + s[2]
  }' "$tmp/$1.times"
}
# The CPU seconds of every reaped descendant of a process, for the sshd
# whose session processes are its children.
child_cpu() {  # pid
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($14 + $15) / hz }' "/proc/$1/stat"
}
wait_for() {  # file pattern seconds
  local until=$(($(date +%s) + $3))
  until grep -q -- "$2" "$1" 2>/dev/null; do
    (($(date +%s) < until)) || { cat "$1" >&2; fail "no \"$2\" in $1 within $3 s"; }
    sleep 0.02
  done
}
wait_listen() {  # port
  local i
  for i in $(seq 500); do
    "${in_b[@]}" ss -Hltn "sport = :$1" | grep -q . && return
    sleep 0.02
  done
  fail "nothing listens on port $1"
}
# Waits for process $1 until the time limit from $2 on; then stops the
# commands that timed ran as the names that follow, and returns 1.
wait_limit() {  # pid start name...
  local pid=$1 start=$2 name
  shift 2
  while kill -0 "$pid" 2>/dev/null; do
    if awk -v a="$start" -v b="$(now)" -v l="$limit" 'BEGIN { exit !(b - a > l) }'; then
      for name in "$@"; do kill "$(cat "$tmp/$name.pid")" 2>/dev/null || true; done
      return 1
    fi
    sleep 0.05
  done
}

ping_start() {
  "${in_a[@]}" ping -i 0.05 -W 2 "$B" >"$tmp/ping.out" 2>&1 &
  ping_pid=$!
  pids+=("$ping_pid")
}
# Appends the pings of the transfer to <tag>.rtt (one RTT a line) and its
# lost and sent counts to <tag>.lost. The pings of the last second may still
# be on their way: they count neither way.
ping_stop() {  # tag
  kill -INT "$ping_pid" 2>/dev/null || true
  wait "$ping_pid" 2>/dev/null || true
  awk -v rtt="$tmp/$1.rtt" -v lost="$tmp/$1.lost" '
    /icmp_seq=/ { match($0, /icmp_seq=[0-9]+/); s = substr($0, RSTART + 9, RLENGTH - 9) + 0
                  match($0, /time=[0-9.]+/); t = substr($0, RSTART + 5, RLENGTH - 5); got[s] = t }
    / packets transmitted/ { sent = $1 }
    END { n = sent - 20; l = 0
          for (s = 1; s <= n; s++) { if (s in got) print got[s] >> rtt; else l++ }
          if (n > 0) print l, n >> lost }' "$tmp/ping.out"
}

# One round's figures: case tool seconds bytes send_cpu recv_cpu cut
record() { echo "$*" >>"$tmp/rounds"; }

check_copy() {  # tool copy
  cmp -s "$tmp/file.bin" "$2" || fail "$1: the copy differs from the file"
  rm -f "$2"
}

# ---- the tools ----

pt_start() {  # exe dir file: starts send in A and get in B, up to the prompt
  local x=$1 d=$2 file=$3
  rm -rf "$d"
  rm -f "$tmp"/pt-send.* "$tmp"/pt-get.*
  mkdir -p "$d/home" "$d/out"
  mkfifo "$d/answer"
  HOME="$d/home" timed pt-send "${in_a[@]}" "$x" send "$file" --offline --data-dir "$d/send-data" \
    --config-dir "$d/send-cfg" <"$d/answer" &
  send_wrap=$!
  pids+=("$send_wrap")
  exec 3>"$d/answer"
  wait_for "$tmp/pt-send.out" "pt1:" 300
  local code
  code=$(grep -o 'pt1:[^[:space:]]*' "$tmp/pt-send.out" | head -1)
  HOME="$d/home" timed pt-get "${in_b[@]}" "$x" get "$code" --offline --out "$d/out" \
    --data-dir "$d/get-data" --config-dir "$d/get-cfg" &
  get_wrap=$!
  pids+=("$get_wrap")
  wait_for "$tmp/pt-send.out" "Accept? \[y/N\]" 120
}

round_plumtrove() {  # case tool exe
  local d="$tmp/pt" cut=0 start secs bytes
  pt_start "$3" "$d" "$tmp/file.bin"
  local before
  before=$(counter udp_in)
  ping_start
  start=$(now)
  echo y >&3
  wait_limit "$get_wrap" "$start" pt-get pt-send || cut=1
  secs=$(since "$start")
  wait "$get_wrap" || ((cut)) || { cat "$tmp/pt-get.out"; fail "plumtrove get failed"; }
  wait "$send_wrap" || ((cut)) || { cat "$tmp/pt-send.out"; fail "plumtrove send failed"; }
  exec 3>&-
  ping_stop "$1-$2"
  if ((cut)); then
    bytes=$(($(counter udp_in) - before))
  else
    grep -q "Saved to" "$tmp/pt-get.out" || fail "plumtrove get did not save the file"
    check_copy "$2" "$d/out/file.bin"
    bytes=$((mib * 1048576))
  fi
  record "$1" "$2" "$secs" "$bytes" "$(cpu_of pt-send)" "$(cpu_of pt-get)" "$cut"
  rm -rf "$d"
}

round_nc() {  # case tool cc
  local port=$((20000 + RANDOM % 20000)) cut=0 start secs bytes
  tcp_cc "$3"
  rm -f "$tmp/nc-copy.bin"
  timed nc-recv "${in_b[@]}" sh -c 'exec nc -l "$0" "$1" >"$2" </dev/null' "$B" "$port" "$tmp/nc-copy.bin" &
  local recv_wrap=$!
  pids+=("$recv_wrap")
  wait_listen "$port"
  ping_start
  start=$(now)
  timed nc-send "${in_a[@]}" nc -N "$B" "$port" <"$tmp/file.bin" &
  local send_wrap=$!
  pids+=("$send_wrap")
  wait_limit "$recv_wrap" "$start" nc-recv nc-send || cut=1
  secs=$(since "$start")
  wait "$send_wrap" || ((cut)) || fail "nc send failed"
  wait "$recv_wrap" || ((cut)) || fail "nc receive failed"
  ping_stop "$1-$2"
  if ((cut)); then
    bytes=$(stat -c %s "$tmp/nc-copy.bin")
    rm -f "$tmp/nc-copy.bin"
  else
    check_copy "$2" "$tmp/nc-copy.bin"
    bytes=$((mib * 1048576))
  fi
  record "$1" "$2" "$secs" "$bytes" "$(cpu_of nc-send)" "$(cpu_of nc-recv)" "$cut"
}

sshd_pid=""
start_sshd() {
  local s="$tmp/ssh"
  mkdir -p "$s"
  ssh-keygen -q -t ed25519 -N '' -f "$s/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$s/user_key"
  cp "$s/user_key.pub" "$s/authorized_keys"
  chmod 600 "$s/authorized_keys"
  cat >"$s/sshd_config" <<EOF
ListenAddress $B:22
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
  [[ -d /run/sshd ]] || mkdir -m 0755 /run/sshd
  "${in_b[@]}" /usr/sbin/sshd -D -e -f "$s/sshd_config" 2>"$s/sshd.log" &
  sshd_pid=$!
  pids+=("$sshd_pid")
  wait_listen 22
}

round_scp() {  # case tool cc
  local s="$tmp/ssh" cut=0 start secs bytes before after i
  tcp_cc "$3"
  rm -f "$tmp/scp-copy.bin"
  before=$(child_cpu "$sshd_pid")
  ping_start
  start=$(now)
  timed scp-send "${in_a[@]}" scp -q -F /dev/null -c aes128-gcm@openssh.com -i "$s/user_key" \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
    "$tmp/file.bin" "$(id -un)@$B:$tmp/scp-copy.bin" &
  local send_wrap=$!
  pids+=("$send_wrap")
  wait_limit "$send_wrap" "$start" scp-send || cut=1
  secs=$(since "$start")
  wait "$send_wrap" || ((cut)) || { cat "$tmp/scp-send.out"; fail "scp failed"; }
  ping_stop "$1-$2"
  # The session processes are reaped by the listener just after the client
  # ends: their CPU shows in its children's figure then.
  after=$before
  for i in $(seq 300); do
    after=$(child_cpu "$sshd_pid")
    [[ "$after" != "$before" ]] && break
    sleep 0.01
  done
  if ((cut)); then
    bytes=$(stat -c %s "$tmp/scp-copy.bin" 2>/dev/null || echo 0)
    rm -f "$tmp/scp-copy.bin"
  else
    check_copy "$2" "$tmp/scp-copy.bin"
    bytes=$((mib * 1048576))
  fi
  record "$1" "$2" "$secs" "$bytes" "$(cpu_of scp-send)" \
    "$(awk -v a="$before" -v b="$after" 'BEGIN { print b - a }')" "$cut"
}

run_tool() {  # case tool
  case $2 in
    plumtrove) round_plumtrove "$1" "$2" "$exe" ;;
    base) round_plumtrove "$1" "$2" "$base_exe" ;;
    nc-cubic) round_nc "$1" "$2" cubic ;;
    nc-bbr) round_nc "$1" "$2" bbr ;;
    scp-cubic) round_scp "$1" "$2" cubic ;;
    scp-bbr) round_scp "$1" "$2" bbr ;;
    *) fail "unknown tool $2" ;;
  esac
}

# One plumtrove transfer and one nc over TCP CUBIC, started together; each
# one's share of the bytes that arrived in the first fair_s seconds.
round_fair() {  # tool exe
  local d="$tmp/pt" port=$((20000 + RANDOM % 20000)) u0 t0 u1 t1
  tcp_cc cubic
  pt_start "$2" "$d" "$tmp/fair.bin"
  "${in_b[@]}" sh -c 'exec nc -l "$0" "$1" >/dev/null </dev/null' "$B" "$port" &
  local nc_recv=$!
  pids+=("$nc_recv")
  wait_listen "$port"
  u0=$(counter udp_in)
  t0=$(counter tcp_in)
  ping_start
  echo y >&3
  "${in_a[@]}" sh -c 'exec nc -N "$0" "$1" </dev/zero >/dev/null' "$B" "$port" &
  local nc_send=$!
  pids+=("$nc_send")
  sleep "$fair_s"
  u1=$(counter udp_in)
  t1=$(counter tcp_in)
  ping_stop "fair-$1"
  kill "$nc_send" "$nc_recv" "$get_wrap" "$send_wrap" 2>/dev/null || true
  # vde_switch and sshd are the only processes that stay between rounds.
  # A stopped plumtrove still writes its data folder while it shuts down:
  # the folder goes once they all ended.
  local p i left
  for i in $(seq 100); do
    left=0
    for p in $(ip netns pids "$NA") $(ip netns pids "$NB"); do
      [[ "$p" == "$(cat "$tmp/swa.pid")" || "$p" == "$(cat "$tmp/swb.pid")" || "$p" == "$sshd_pid" ]] && continue
      left=1
      ((i == 1)) && { kill "$p" 2>/dev/null || true; }
      ((i == 100)) && { kill -9 "$p" 2>/dev/null || true; }
    done
    ((left)) || break
    sleep 0.05
  done
  wait "$nc_send" "$nc_recv" "$get_wrap" "$send_wrap" 2>/dev/null || true
  exec 3>&-
  echo "fair $1 $((u1 - u0)) $((t1 - t0)) $fair_s" >>"$tmp/fair"
  rm -rf "$d"
}

# ---- the run ----

lab_up
head -c $((mib * 1048576)) /dev/urandom >"$tmp/file.bin"
run=()
for t in $tools; do
  case $t in
    base) [[ -n "$base_exe" ]] && run+=(base) ;;
    *) run+=("$t") ;;
  esac
done
if [[ " ${run[*]} " == *" scp-"* ]]; then start_sshd; fi
: >"$tmp/rounds"
: >"$tmp/fair"
loads=()
for c in $cases; do
  link_set "$c"
  rtt=$(link_rtt)
  echo "$c: $(case_text "$c"); idle RTT $rtt ms; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$c $rtt" >>"$tmp/rtts"
  if [[ $c == fair ]]; then
    # Big enough to outlast the count at the whole link's rate; sparse, so
    # that making it costs nothing.
    [[ -f "$tmp/fair.bin" ]] || truncate -s $((fair_s * 13 + 200))M "$tmp/fair.bin"
    for r in $(seq "$rounds"); do
      for t in plumtrove base; do
        [[ " ${run[*]} " == *" $t "* ]] || continue
        round_fair "$t" "$([[ $t == base ]] && echo "$base_exe" || echo "$exe")"
      done
    done
    continue
  fi
  for r in $(seq "$rounds"); do
    for t in "${run[@]}"; do run_tool "$c" "$t"; done
  done
done
loads+=("$(cut -d' ' -f1-3 /proc/loadavg)")

mkdir -p "$build/bench-results"
# Pooled ping figures per case and tool: lost sent p50 p90.
for f in "$tmp"/*.lost; do
  [[ -e "$f" ]] || continue
  tag=$(basename "$f" .lost)
  sort -n "$tmp/$tag.rtt" 2>/dev/null | awk -v tag="$tag" -v lf="$f" '
    { r[++n] = $1 }
    END { while ((getline line < lf) > 0) { split(line, a, " "); l += a[1]; s += a[2] }
          p50 = n ? r[int((n - 1) * 0.5) + 1] : 0; p90 = n ? r[int((n - 1) * 0.9) + 1] : 0
          print tag, l, s, p50, p90 }'
done >"$tmp/pings"

awk -v mib="$mib" -v rounds="$rounds" -v load="${loads[*]}" -v limit="$limit" \
  -v out="$build/bench-results/link.json" -v pings="$tmp/pings" -v fairf="$tmp/fair" \
  -v rtts="$tmp/rtts" '
function median(a, n,   i, j, t) {
  for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
BEGIN {
  while ((getline line < pings) > 0) { split(line, p, " "); pl[p[1]] = p[2]; ps[p[1]] = p[3]; p50[p[1]] = p[4]; p90[p[1]] = p[5] }
  while ((getline line < rtts) > 0) { split(line, p, " "); idle[p[1]] = p[2] }
}
{
  c = $1; t = $2; k = ++n[c, t]
  if (!((c, t) in seen)) { seen[c, t] = 1; order[c] = order[c] " " t }
  if (!(c in cseen)) { cseen[c] = 1; corder[++nc] = c }
  gib = $4 / 1073741824
  rate[c, t, k] = $4 / 1e6 / $3; scpu[c, t, k] = $5 / gib; rcpu[c, t, k] = $6 / gib
  if ($7) cut[c, t]++
}
END {
  printf "link bench, %d MiB, %d rounds, load average at the end %s\n", mib, rounds, load
  printf "(MB/s median (min-max); CPU s per GiB moved, median; pings lost/sent during the transfers, RTT p50/p90 ms)\n"
  json = sprintf("{\"mib\": %d, \"rounds\": %d, \"load\": \"%s\", \"cases\": {", mib, rounds, load)
  for (ci = 1; ci <= nc; ci++) {
    c = corder[ci]
    printf "%s (idle RTT %s ms)\n", c, idle[c]
    json = json (ci > 1 ? ", " : "") sprintf("\"%s\": {", c)
    m = split(order[c], ts, " ")
    for (ti = 1; ti <= m; ti++) {
      t = ts[ti]; cnt = n[c, t]
      delete r; delete s; delete g
      lo = hi = rate[c, t, 1]
      for (k = 1; k <= cnt; k++) {
        r[k] = rate[c, t, k]; s[k] = scpu[c, t, k]; g[k] = rcpu[c, t, k]
        if (r[k] < lo) lo = r[k]; if (r[k] > hi) hi = r[k]
      }
      mr = median(r, cnt); ms = median(s, cnt); mg = median(g, cnt)
      med[c, t] = mr; mcs[c, t] = ms; mcg[c, t] = mg
      tag = c "-" t
      note = cut[c, t] ? sprintf("  (%d of %d stopped at %d s)", cut[c, t], cnt, limit) : ""
      printf "  %-10s %7.2f MB/s (%.2f-%.2f)  CPU send %.2f, receive %.2f  pings lost %d/%d, RTT %.1f/%.1f%s\n",
        t, mr, lo, hi, ms, mg, pl[tag], ps[tag], p50[tag], p90[tag], note
      json = json (ti > 1 ? ", " : "") sprintf("\"%s\": {\"mbps\": %.2f, \"mbps_min\": %.2f, \"mbps_max\": %.2f, \"send_cpu_per_gib\": %.2f, \"recv_cpu_per_gib\": %.2f, \"pings_lost\": %d, \"pings_sent\": %d, \"rtt_p50\": %.1f, \"rtt_p90\": %.1f, \"stopped\": %d}",
        t, mr, lo, hi, ms, mg, pl[tag], ps[tag], p50[tag], p90[tag], cut[c, t] + 0)
      p90v[c, t] = p90[tag]
    }
    json = json "}"
    if ((c, "plumtrove") in med) {
      pt = med[c, "plumtrove"]
      if (c ~ /^loss/ && (c, "nc-bbr") in med)
        printf "  plumtrove vs nc TCP BBR: %.2fx (goal at least 1x)\n", pt / med[c, "nc-bbr"]
      if (c == "cap20") {
        if ((c, "nc-cubic") in med)
          printf "  plumtrove vs nc TCP CUBIC: %.2fx (goal at least 0.95x); RTT p90 %.2fx (goal at most 1.2x)\n",
            pt / med[c, "nc-cubic"], p90v[c, "nc-cubic"] ? p90v[c, "plumtrove"] / p90v[c, "nc-cubic"] : 0
        if ((c, "scp-cubic") in med)
          printf "  plumtrove vs scp TCP CUBIC: %.2fx; CPU per byte send %.2fx, receive %.2fx (goal at most 1.5x)\n",
            pt / med[c, "scp-cubic"], mcs[c, "plumtrove"] / mcs[c, "scp-cubic"], mcg[c, "plumtrove"] / mcg[c, "scp-cubic"]
      }
      if ((c, "base") in med)
        printf "  plumtrove vs base: %.2fx\n", pt / med[c, "base"]
    }
  }
  while ((getline line < fairf) > 0) {
    split(line, f, " "); t = f[2]; k = ++fn[t]
    share[t, k] = f[3] / (f[3] + f[4]); fu[t, k] = f[3] / 1e6 / f[5]; ft[t, k] = f[4] / 1e6 / f[5]
    if (!(t in fseen)) { fseen[t] = 1; forder[++nf] = t }
  }
  if (nf) printf "fair (idle RTT %s ms): share of the bytes that arrived, per round (goal 40-60%%)\n", idle["fair"]
  json = json "}, \"fair\": {"
  for (i = 1; i <= nf; i++) {
    t = forder[i]; line = ""; delete a
    for (k = 1; k <= fn[t]; k++) {
      a[k] = share[t, k]
      line = line sprintf("  %.0f%% (%.1f vs %.1f MB/s)", 100 * share[t, k], fu[t, k], ft[t, k])
    }
    tag = "fair-" t
    printf "  %-10s%s  pings lost %d/%d, RTT %.1f/%.1f\n", t, line, pl[tag], ps[tag], p50[tag], p90[tag]
    json = json (i > 1 ? ", " : "") sprintf("\"%s\": {\"share_median\": %.3f}", t, median(a, fn[t]))
  }
  print json "}}" > out
}' "$tmp/rounds"
