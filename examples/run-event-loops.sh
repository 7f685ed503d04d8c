#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the two event-loop examples against the reference peers on
# 127.0.0.1:20002 and checks that every conversation echoed and that the
# LUX reply came back; then the libevent one again, started before its YAK
# peer on 127.0.0.1:20005, which it must reach by connecting again.
#   run-event-loops.sh POLL_EXAMPLE LIBEVENT_EXAMPLE YAK_PEER LUX_PEER DIR [COUNT [SERVICE]]
# LIBEVENT_EXAMPLE may be "-" where the libevent example was not built. With
# SERVICE (examples/yakv2-service), that one program answers both protocols
# in place of the two reference peers, on the library's server. The ports
# are fixed, so run it where 127.0.0.1:20002 and 20005 are free (as root:
# inside tests/sandbox/sandbox.sh).
set -euo pipefail
[ "$#" -ge 5 ] || {
    echo "usage: $0 POLL_EXAMPLE LIBEVENT_EXAMPLE YAK_PEER LUX_PEER DIR [COUNT [SERVICE]]" >&2
    exit 2
}
poll_example=$1 libevent_example=$2 yak_peer=$3 lux_peer=$4 dir=$5 count=${6:-32} service=${7:-}
# shellcheck disable=SC2206 # a command and its arguments
run=(${YAKV2_EMULATOR:-})
mkdir -p "$dir"

pids=()
# shellcheck disable=SC2154 # p is the trap's own loop variable
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# shellcheck source=../scripts/start-peer.sh
source "$(dirname "$0")/../scripts/start-peer.sh"
# Every answer 50 ms late: the conversations overlap, or the run takes seconds.
if [ -n "$service" ]; then
    start_peer "$dir/service.out" "$dir/service.out" "${run[@]}" "$service" 50 127.0.0.1 20002
else
    start_peer "$dir/yak-peer.out" "$dir/yak-peer.out" "${run[@]}" "$yak_peer" -H 127.0.0.1 -p 20002 \
        --echo --delay 50
    start_peer "$dir/lux-peer.out" "$dir/lux-peer.out" "${run[@]}" "$lux_peer" -H 127.0.0.1 -p 20002 -q
fi

rc=0
check() { # NAME OUTPUT
    local name=$1 out=$2
    grep -qxF "example $name: ok" "$out" || { echo "$name: not ok" >&2; rc=1; }
    local echoed
    echoed=$(grep -c ': echoed$' "$out" || true)
    [ "$echoed" = "$count" ] || { echo "$name: $echoed of $count conversations echoed" >&2; rc=1; }
}
"${run[@]}" "$poll_example" "$count" 2>"$dir/poll.log" | tee "$dir/poll.txt" || rc=1
check poll "$dir/poll.txt"
if [ "$libevent_example" = - ]; then
    echo "the libevent example was not built (no libevent-dev)"
else
    "${run[@]}" "$libevent_example" "$count" 2>"$dir/libevent.log" | tee "$dir/libevent.txt" || rc=1
    check libevent "$dir/libevent.txt"
    grep -qxF "lux: reply of 14 bytes: hello over LUX" "$dir/libevent.txt" ||
        { echo "libevent: no LUX reply" >&2; rc=1; }
fi
# Started before its YAK peer: every conversation connects again, with
# back-off, until the peer listens (with the reference peers only).
if [ "$libevent_example" != - ] && [ -z "$service" ]; then
    start_peer "$dir/lux-peer-late.out" "$dir/lux-peer-late.out" "${run[@]}" "$lux_peer" \
        -H 127.0.0.1 -p 20005 -q
    "${run[@]}" "$libevent_example" 4 127.0.0.1 20005 2>"$dir/libevent-late.log" \
        >"$dir/libevent-late.txt" &
    late=$!
    sleep 0.3
    start_peer "$dir/yak-peer-late.out" "$dir/yak-peer-late.out" "${run[@]}" "$yak_peer" \
        -H 127.0.0.1 -p 20005 --echo
    wait "$late" || rc=1
    cat "$dir/libevent-late.txt"
    count=4 check libevent "$dir/libevent-late.txt"
    grep -qE '^connects tried again: [1-9]' "$dir/libevent-late.txt" ||
        { echo "libevent: started before its peer, it never connected again" >&2; rc=1; }
fi
exit "$rc"
