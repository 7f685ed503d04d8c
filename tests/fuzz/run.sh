#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the fuzz targets of a YAKV2_FUZZ build, each for a bounded time inside
# the test sandbox (its own network namespace, /dev/console bound to
# /dev/null), from the committed corpus and the protocol dictionary, and
# prints one line per target: executions, edges reached, findings.
#   tests/fuzz/run.sh [-t SECONDS] [-j PARALLEL] [-o DIR] BUILD_DIR [TARGET...]
# Targets default to all five; -o keeps each target's grown corpus under
# DIR/TARGET (merge it into tests/fuzz/corpus with make-corpus.sh). The
# corpus in the tree is never written. Exits non-zero when any target finds
# something; its input is left in BUILD_DIR/fuzz-findings/TARGET/.
# The long form is the same script with a long time, e.g. -t 3600.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

seconds=60 parallel=2 keep=
while getopts t:j:o: opt; do
    case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    o) keep=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ "$#" -ge 1 ] || { echo "usage: $0 [-t SECONDS] [-j PARALLEL] [-o DIR] BUILD_DIR [TARGET...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(yak_client yak_server lux_recv file_endpoints text)

# Inputs the formats need: a YAK conversation spans packets of 8 KiB.
max_len() {
    case $1 in
    yak_client | yak_server) echo 24576 ;;
    lux_recv) echo 8192 ;;
    *) echo 4096 ;;
    esac
}

work=$(mktemp -d /tmp/yakv2-fuzz-run.XXXXXX)
trap 'rm -rf "$work"' EXIT

run_one() {
    local t=$1 bin=$build/tests/fuzz/fuzz_$1
    local corpus=$work/corpus/$t findings=$build/fuzz-findings/$t
    rm -rf "$findings"
    mkdir -p "$corpus" "$findings"
    cp -r "$here/corpus/$t/." "$corpus/" 2>/dev/null || true
    local rc=0
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$here/../sandbox/sandbox.sh" bash -c 'mount --bind /dev/null /dev/console && exec "$@"' _ \
        "$bin" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -dict="$here/protocol.dict" \
        -artifact_prefix="$findings/" "$corpus" >"$work/$t.log" 2>&1 || rc=$?
    local execs edges found
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1) || true
    edges=$( (grep -o 'cov: [0-9]*' "$work/$t.log" || true) | tail -1 | cut -d' ' -f2)
    found=$(find "$findings" -type f | wc -l)
    echo "fuzz_$t: ${execs:-0} executions in ${seconds} s, ${edges:-0} edges, $found findings (exit $rc)" \
        >"$work/$t.summary"
    if [ "$rc" != 0 ]; then
        grep -v '^"' "$work/$t.log" | tail -40 >"$work/$t.failure"
    fi
    if [ -n "$keep" ]; then
        mkdir -p "$keep/$t"
        cp -r "$corpus/." "$keep/$t/"
    fi
    return "$rc"
}

status=0
pids=()
names=()
for t in "${targets[@]}"; do
    [ -x "$build/tests/fuzz/fuzz_$t" ] || { echo "no fuzz target fuzz_$t in $build" >&2; exit 2; }
    run_one "$t" &
    pids+=($!)
    names+=("$t")
    if [ "${#pids[@]}" -ge "$parallel" ]; then
        wait "${pids[0]}" || status=1
        pids=("${pids[@]:1}")
    fi
done
for p in "${pids[@]}"; do
    wait "$p" || status=1
done
for t in "${names[@]}"; do
    cat "$work/$t.summary"
    [ ! -f "$work/$t.failure" ] || { echo "--- fuzz_$t:"; cat "$work/$t.failure"; }
done
exit "$status"
