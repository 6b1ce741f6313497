#!/usr/bin/env bash
# The NAT lab: a small internet in network namespaces, for the tests that
# run the real programs across routers (tests/e2e/nat_test.cpp).
#
#   ptlab-pub    the public network 203.0.113.0/24 (a bridge); the server
#                runs here at 203.0.113.10
#   ptlab-ra     home A's router: outside 203.0.113.1, inside 10.1.0.1
#   ptlab-a      home A's host, 10.1.0.10
#   ptlab-rb     home B's router: outside 203.0.113.2, inside 10.2.0.1
#   ptlab-b      home B's host, 10.2.0.10
#
# Router modes:
#   port-keeping  an inside socket keeps its port outside, whatever it
#                 talks to, so two homes can open a direct path
#   random-port   every new destination gets a random outside port, so a
#                 direct path cannot be opened and traffic stays relayed
# Both routers let in only answers to what went out from inside.
#
# Usage: nat_lab.sh up [port-keeping|random-port] | down | run pub|a|b COMMAND...
# Needs root, ip (iproute2) and nft. Only one lab can exist on a machine.
set -Eeuo pipefail

readonly PREFIX=ptlab
readonly SPACES=(pub ra rb a b)

ns() { echo "$PREFIX-$1"; }
in_ns() {
    local n=$1
    shift
    ip netns exec "$(ns "$n")" "$@"
}

down() {
    local n
    for n in "${SPACES[@]}"; do
        ip netns del "$(ns "$n")" 2>/dev/null || true
    done
    # A veth end left in the root namespace by an interrupted start.
    for n in pa oa ia ha pb ob ib hb; do
        ip link del "$PREFIX-$n" 2>/dev/null || true
    done
}

# A veth pair from namespace $1 (end $2) to namespace $3 (end $4).
wire() {
    ip link add "$2" type veth peer name "$4"
    ip link set "$2" netns "$(ns "$1")"
    ip link set "$4" netns "$(ns "$3")"
}

# The NAT and filter rules of router $1 whose outside link is $2.
router_rules() {
    local router=$1 outside=$2 mode=$3 nat
    case $mode in
        port-keeping) nat="masquerade" ;;
        random-port) nat="masquerade fully-random" ;;
    esac
    # /proc/sys/net is the namespace's own; no sysctl tool needed.
    in_ns "$router" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
    in_ns "$router" nft -f - <<EOF
table ip home_nat {
    chain out {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "$outside" $nat
    }
}
table ip home_filter {
    chain through {
        type filter hook forward priority filter; policy drop;
        ct state established,related accept
        iifname != "$outside" accept
    }
    # A packet from outside that answers nothing is dropped here, before
    # its connection entry is confirmed: otherwise that entry would hold
    # the outside port that an inside host's mapping is about to need,
    # and the router would move the host to another port.
    chain to_router {
        type filter hook input priority filter; policy accept;
        iifname "$outside" ct state new drop
    }
}
EOF
}

# Home $1 (a or b) with router r$1: outside address $2, inside net $3 (the
# first three parts of a /24).
home() {
    local h=$1 outside_addr=$2 net=$3 mode=$4
    local router="r$h" up_link="$PREFIX-p$h" out_link="$PREFIX-o$h" in_link="$PREFIX-i$h"
    local host_link="$PREFIX-h$h"
    wire pub "$up_link" "$router" "$out_link"
    wire "$router" "$in_link" "$h" "$host_link"

    ip -n "$(ns pub)" link set "$up_link" master br0 up
    ip -n "$(ns "$router")" addr add "$outside_addr/24" dev "$out_link"
    ip -n "$(ns "$router")" link set "$out_link" up
    ip -n "$(ns "$router")" addr add "$net.1/24" dev "$in_link"
    ip -n "$(ns "$router")" link set "$in_link" up
    ip -n "$(ns "$h")" addr add "$net.10/24" dev "$host_link"
    ip -n "$(ns "$h")" link set "$host_link" up
    ip -n "$(ns "$h")" route add default via "$net.1"
    router_rules "$router" "$out_link" "$mode"
}

up() {
    local mode=${1:-port-keeping}
    case $mode in
        port-keeping | random-port) ;;
        *)
            echo "unknown mode: $mode (port-keeping or random-port)" >&2
            return 2
            ;;
    esac
    local tool
    for tool in ip nft; do
        command -v "$tool" >/dev/null || {
            echo "$tool is not installed" >&2
            return 1
        }
    done
    down
    # Half a lab is no lab: take down what was made when a step fails.
    trap 'down' ERR
    local n
    for n in "${SPACES[@]}"; do
        ip netns add "$(ns "$n")"
        ip -n "$(ns "$n")" link set lo up
    done
    ip -n "$(ns pub)" link add br0 type bridge
    ip -n "$(ns pub)" addr add 203.0.113.10/24 dev br0
    ip -n "$(ns pub)" link set br0 up
    home a 203.0.113.1 10.1.0 "$mode"
    home b 203.0.113.2 10.2.0 "$mode"
    trap - ERR
    echo "lab up ($mode): server 203.0.113.10; A 10.1.0.10 behind 203.0.113.1;" \
        "B 10.2.0.10 behind 203.0.113.2"
}

case ${1:-} in
    up)
        shift
        up "$@"
        ;;
    down) down ;;
    run)
        [ $# -ge 3 ] || {
            echo "usage: $0 run pub|a|b COMMAND..." >&2
            exit 2
        }
        n=$2
        shift 2
        exec ip netns exec "$(ns "$n")" "$@"
        ;;
    *)
        echo "usage: $0 up [port-keeping|random-port] | down | run pub|a|b COMMAND..." >&2
        exit 2
        ;;
esac
