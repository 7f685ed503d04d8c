#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Rebuilds the committed seed corpora: records real conversations with the
# reference peers (fuzz_record_seeds of a test build), adds what is already
# committed and any grown corpora (run.sh -o DIR), and keeps the smallest
# set of inputs that reaches the same coverage (libFuzzer's merge).
#   tests/fuzz/make-corpus.sh BUILD_DIR FUZZ_BUILD_DIR [GROWN_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ "$#" -ge 2 ] || { echo "usage: $0 BUILD_DIR FUZZ_BUILD_DIR [GROWN_DIR]" >&2; exit 2; }
build=$(cd "$1" && pwd)
fuzz_build=$(cd "$2" && pwd)
grown=${3:+$(cd "$3" && pwd)}
sandbox=$here/../sandbox/sandbox.sh

work=$(mktemp -d /tmp/yakv2-corpus.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds"
"$sandbox" "$build/tests/fuzz_record_seeds" "$work/seeds"
# The server's seeds are the committed ones and what a run grew: nothing
# records conversations for it.
for t in yak_client yak_server lux_recv file_endpoints text; do
    mkdir -p "$work/merged/$t" "$here/corpus/$t" "$work/seeds/$t"
    inputs=("$work/seeds/$t" "$here/corpus/$t")
    [ -z "$grown" ] || [ ! -d "$grown/$t" ] || inputs+=("$grown/$t")
    "$sandbox" bash -c 'mount --bind /dev/null /dev/console && exec "$@"' _ \
        "$fuzz_build/tests/fuzz/fuzz_$t" -merge=1 -max_len=24576 "$work/merged/$t" "${inputs[@]}" \
        >"$work/$t.log" 2>&1 || { tail -20 "$work/$t.log"; exit 1; }
    rm -rf "$here/corpus/$t"
    mv "$work/merged/$t" "$here/corpus/$t"
    echo "$t: $(ls "$here/corpus/$t" | wc -l) inputs"
done
