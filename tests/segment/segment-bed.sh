#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The segment test bed: one bridge, N network namespaces with one LUX
# responder each, and the client in a namespace of its own, all on
# 10.77.0.0/16, by default with no explicit broadcast address (as
# `ip addr add` leaves it). One request to the subnet's broadcast address 10.77.255.255, then
# every reply drained with lux_client_recv_reply until the time-out.
#
#   segment-bed.sh [-n RESPONDERS] [-s SIZE[,SIZE...]] [-r RUNS] [-a] [-B] [-U] BUILD_DIR
#
#   -n  responders (default 50; at most 4000)
#   -s  reply payload sizes in bytes (default 1008, the largest)
#   -r  drains per size (default 1)
#   -a  fail unless every drain received every reply and refused none
#   -B  give each address its explicit broadcast address (brd +)
#   -U  run the client without CAP_NET_ADMIN
#
# Prints one line per drain: replies received, datagrams refused, the
# milliseconds from the request to the last reply, and how many datagrams
# the kernel dropped for want of room in the client's receive buffer (Udp
# RcvbufErrors of the client's namespace during the drain). Runs inside
# tests/sandbox/sandbox.sh, so every address lives in namespaces made here and
# goes away with them; exits 77 (skipped) where that sandbox cannot be built.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
args=("$@")

responders=50
sizes=1008
runs=1
require_all=0
brd=
as=()
while getopts "n:s:r:aBU" opt; do
    case $opt in
    n) responders=$OPTARG ;;
    s) sizes=$OPTARG ;;
    r) runs=$OPTARG ;;
    a) require_all=1 ;;
    B) brd="brd +" ;;
    U) as=(setpriv --bounding-set -net_admin) ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ "$#" = 1 ] || { echo "usage: $0 [-n N] [-s SIZES] [-r RUNS] [-a] [-B] [-U] BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
[[ "$responders" =~ ^[0-9]+$ ]] && [ "$responders" -ge 1 ] && [ "$responders" -le 4000 ] ||
    { echo "segment-bed: -n wants 1 to 4000" >&2; exit 2; }
drain=$build/tests/lux-drain
responder=$build/tools/lux-peer
for p in "$drain" "$responder"; do
    [ -x "$p" ] || { echo "segment-bed: $p is not built" >&2; exit 1; }
done

if [ "${YAKV2_SANDBOX:-}" != 1 ]; then
    exec bash "$here/../sandbox/sandbox.sh" bash "$0" "${args[@]}"
fi

# Inside the sandbox: /run is mounted afresh so that `ip netns` keeps its
# namespace files here, out of sight of the machine and of other sandboxes.
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/netns
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    for ((i = 1; i <= responders; i++)); do
        ip netns del "r$i" 2>/dev/null || true
    done
    ip netns del client 2>/dev/null || true
}
trap cleanup EXIT

# Namespaces are cheap; the limits that bind first are the per-user count of
# network namespaces and the neighbour tables, which hold one entry per
# responder in the client's namespace and one in each responder's.
raise() {
    local file=$1 want=$2
    [ -w "$file" ] && [ "$(cat "$file")" -lt "$want" ] && echo "$want" >"$file" || true
}
raise /proc/sys/user/max_net_namespaces $((responders + 64))

address_of() { # 1 -> 10.77.0.11: responder i at 10.77.0.0/16 from .11 on
    local n=$(($1 + 10))
    echo "10.77.$((n / 256)).$((n % 256))"
}
client_address=10.77.255.1
broadcast=10.77.255.255

# Every link is made from here in one batch; each namespace then gets its
# address in one call of its own.
{
    echo "link add br0 type bridge"
    echo "link set br0 up"
    echo "netns add client"
    echo "link add vc type veth peer name eth0 netns client"
    echo "link set vc master br0 up"
    for ((i = 1; i <= responders; i++)); do
        echo "netns add r$i"
        echo "link add v$i type veth peer name eth0 netns r$i"
        echo "link set v$i master br0 up"
    done
} | ip -batch -
configure() { # namespace address
    printf 'link set lo up\naddr add %s/16 %s dev eth0\nlink set eth0 up\n' "$2" "$brd" | ip -n "$1" -batch -
}
configure client "$client_address"
for ((i = 1; i <= responders; i++)); do
    configure "r$i" "$(address_of "$i")"
done

logs=/run/segment-logs
mkdir -p "$logs"
for ((i = 1; i <= responders; i++)); do
    ip netns exec "r$i" "$responder" -q -H "$(address_of "$i")" -b "$broadcast" \
        >/dev/null 2>"$logs/r$i" &
    pids+=($!)
done
# Each responder says so once both of its sockets are bound.
for ((tries = 0; ; tries++)); do
    ready=$(cat "$logs"/r* | grep -c "listening on" || true)
    [ "$ready" = "$responders" ] && break
    [ "$tries" -lt 600 ] || { echo "segment-bed: only $ready of $responders responders came up" >&2; cat "$logs"/r* >&2; exit 1; }
    sleep 0.1
done

rcvbuf_errors() {
    ip netns exec client awk '$1 == "Udp:" && !names { for (i = 1; i <= NF; i++) col[$i] = i; names = 1; next }
        $1 == "Udp:" { print $col["RcvbufErrors"] }' /proc/net/snmp
}

# One drain first, not counted, so that every neighbour entry is resolved and
# the measured drains see the replies at full speed.
ip netns exec client "$drain" "$broadcast" 10 1 >/dev/null 2>&1 || true

failed=0
IFS=, read -ra size_list <<<"$sizes"
for size in "${size_list[@]}"; do
    for ((run = 1; run <= runs; run++)); do
        before=$(rcvbuf_errors)
        line=$(ip netns exec client "${as[@]}" "$drain" "$broadcast" "$size" 1 2>/dev/null)
        after=$(rcvbuf_errors)
        read -r _ got _ refused _ ms <<<"$line"
        echo "responders $responders size $size run $run: replies $got of $responders refused $refused drain_ms $ms rcvbuf_errors $((after - before))"
        if [ "$got" != "$responders" ] || [ "$refused" != 0 ]; then
            failed=1
        fi
    done
done
if [ "$require_all" = 1 ] && [ "$failed" = 1 ]; then
    echo "segment-bed: a drain missed replies" >&2
    exit 1
fi
exit 0
