# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the scripts that run the reference peers (the demo, the
# example's run, the tool tests). Defines:
#   start_peer OUT ERR COMMAND...
# which runs COMMAND in the background with its standard output in OUT and
# its standard error in ERR (the same file is fine), adds its process ID to
# the array `pids`, and waits (about ten seconds at most) until the peer
# says on standard error that it listens. Returns 1, having shown why, when
# it does not.
start_peer() {
    local out=$1 err=$2
    shift 2
    # Emptied here, not only by the redirection below: that runs in the
    # background and may come after the first look, which would then find
    # the line of a peer that ran before under the same name.
    : >"$out"
    : >"$err"
    if [ "$out" = "$err" ]; then
        "$@" >"$out" 2>&1 &
    else
        "$@" >"$out" 2>"$err" &
    fi
    pids+=($!)
    for _ in $(seq 200); do
        grep -q 'listening on' "$err" 2>/dev/null && return 0
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.05
    done
    echo "$* did not start:" >&2
    cat "$err" >&2
    return 1
}
