#!/usr/bin/env bash
# Runs the example program in its three modes against the reference peers on
# 127.0.0.1:20002: a file copy through the endpoints, one YAK conversation
# and one LUX exchange. The example's output goes to standard output, the
# library's log lines to DIR/example.log.
#   run-with-peers.sh EXAMPLE YAK_PEER LUX_RESPONDER DIR [--check]
# --check also verifies what each mode delivered. The port is fixed, so run
# it where 127.0.0.1:20002 is free (as root: inside tests/sandbox/sandbox.sh).
set -euo pipefail
[ "$#" -ge 4 ] || { echo "usage: $0 EXAMPLE YAK_PEER LUX_RESPONDER DIR [--check]" >&2; exit 2; }
example=$1 yak_peer=$2 lux_responder=$3 dir=$4 check=${5:-}
# A cross build's programs run under its emulator (qemu-ARCH-static -L SYSROOT).
# shellcheck disable=SC2206 # a command and its arguments
run=(${YAKV2_EMULATOR:-})
mkdir -p "$dir"
: >"$dir/example.log"

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# Starts a peer and waits (at most about ten seconds) until it says it listens.
start_peer() {
    local name=$1
    shift
    "$@" >"$dir/$name.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do
        grep -q 'listening on' "$dir/$name.out" && return 0
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.05
    done
    echo "$name did not start:" >&2
    cat "$dir/$name.out" >&2
    exit 1
}
start_peer yak-peer "${run[@]}" "$yak_peer" -H 127.0.0.1 -p 20002 -r echo
start_peer lux-responder "${run[@]}" "$lux_responder" -H 127.0.0.1 -p 20002 -q

rc=0
for mode in files yak lux; do
    args=()
    [ "$mode" = files ] && args=("$dir/example.out")
    "${run[@]}" "$example" "$mode" "${args[@]}" 2>>"$dir/example.log" | tee "$dir/$mode.txt" || rc=1
done
[ "$check" = --check ] || exit "$rc"

payload='hello from libyakv2'
expect() {
    grep -qxF -- "$2" "$dir/$1.txt" || { echo "$1: expected the line: $2" >&2; rc=1; }
}
expect yak "example yak: ok"
expect lux "example lux: ok"
expect lux "lux: reply of ${#payload} bytes: $payload"
expect files "example files: ok"
grep -qE "^yak: token [0-9a-f]{8}\.\.\., reply of ${#payload} bytes: $payload\$" "$dir/yak.txt" ||
    { echo "yak: no echoed reply" >&2; rc=1; }
[ "$(cat "$dir/example.out")" = "$payload" ] || { echo "files: $dir/example.out is not the payload" >&2; rc=1; }
grep -q 'assoc successfully' "$dir/example.log" || { echo "no log lines in $dir/example.log" >&2; rc=1; }
exit "$rc"
