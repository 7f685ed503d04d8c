#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the example program in its three modes against the reference peers on
# 127.0.0.1:20002: a file copy through the endpoints, one YAK conversation
# and one LUX exchange. The example's output goes to standard output, the
# library's log lines to DIR/example.log.
#   run-with-peers.sh EXAMPLE YAK_PEER LUX_PEER DIR [--check [TRACE]]
# --check also verifies what each mode delivered, and that the library's
# info lines are in the log, or, with TRACE OFF (a library built with
# YAKV2_TRACE=OFF), that they are not. The port is fixed, so run
# it where 127.0.0.1:20002 is free (as root: inside tests/sandbox/sandbox.sh).
set -euo pipefail
[ "$#" -ge 4 ] || { echo "usage: $0 EXAMPLE YAK_PEER LUX_PEER DIR [--check [TRACE]]" >&2; exit 2; }
example=$1 yak_peer=$2 lux_peer=$3 dir=$4 check=${5:-} trace=${6:-ON}
# A cross build's programs run under its emulator (qemu-ARCH-static -L SYSROOT).
# shellcheck disable=SC2206 # a command and its arguments
run=(${YAKV2_EMULATOR:-})
mkdir -p "$dir"
: >"$dir/example.log"

pids=()
# shellcheck disable=SC2154 # p is the trap's own loop variable
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# shellcheck source=../scripts/start-peer.sh
source "$(dirname "$0")/../scripts/start-peer.sh"
start_peer "$dir/yak-peer.out" "$dir/yak-peer.out" "${run[@]}" "$yak_peer" -H 127.0.0.1 -p 20002 --echo
start_peer "$dir/lux-peer.out" "$dir/lux-peer.out" "${run[@]}" "$lux_peer" -H 127.0.0.1 -p 20002 -q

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
if [ "$trace" = OFF ]; then
    ! grep -q 'assoc successfully' "$dir/example.log" ||
        { echo "info lines in $dir/example.log from a library built without trace" >&2; rc=1; }
else
    grep -q 'assoc successfully' "$dir/example.log" || { echo "no log lines in $dir/example.log" >&2; rc=1; }
fi
exit "$rc"
