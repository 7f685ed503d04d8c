#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every benchmark of bench/ and writes their tables, each under the
# command that gives it, to OUT/tables.md; with --write also into
# BENCHMARKS.md, between its "tables: begin" and "tables: end" lines (the
# text around them is written by hand). As root on Debian.
#
#   bench/tables.sh [--write] [--out DIR] [--quick | --reuse]
#
# --quick  the smoke sizes of every benchmark: checks that they run
# --reuse  runs nothing: writes OUT/tables.md of an earlier run
# Runs: bench/run.sh (its tables, then the many-conversations benchmark),
# bench/python_request.py and bench/python_aio.py on the untraced build.
set -euo pipefail
cd "$(dirname "$0")/.."

write=0
quick=0
reuse=0
out=build-bench
while [ "$#" -gt 0 ]; do
    case "$1" in
    --write) write=1 ;;
    --quick) quick=1 ;;
    --reuse) reuse=1 ;;
    --out) out=$2; shift ;;
    *) echo "tables.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
mkdir -p "$out"
untraced=build-bench/untraced

run=(bash bench/run.sh --out "$out")
request=(/usr/bin/python3 bench/python_request.py --build "$untraced")
aio=(/usr/bin/python3 bench/python_aio.py --build "$untraced")
if [ "$quick" = 1 ]; then
    run+=(--quick)
    # shellcheck disable=SC2054 # the commas are inside the options' values
    request+=(--sizes 0,1K --rounds 1 --min-time 0.005)
    aio+=(--clients 10 --rounds 1 --seconds 0.1 --warmup 0.05)
fi

tables=$out/tables.md
if [ "$reuse" = 0 ]; then
    "${run[@]}" >/dev/null
    cmake --build "$untraced" -j 6 --target yak-peer >/dev/null
    {
        cat "$out/results.md"
        echo
        echo "### Python, blocking requests"
        echo
        echo "- command: \`${request[*]}\`"
        echo
        "${request[@]}"
        echo
        echo "### Python, yakv2.aio"
        echo
        echo "- command: \`${aio[*]}\`"
        echo
        "${aio[@]}"
    } >"$tables"
fi
echo "tables: $tables"

if [ "$write" = 1 ]; then
    grep -q '^<!-- tables: begin -->$' BENCHMARKS.md && grep -q '^<!-- tables: end -->$' BENCHMARKS.md ||
        { echo "tables.sh: BENCHMARKS.md has no tables: begin/end lines" >&2; exit 1; }
    tmp=$(mktemp)
    awk -v tables="$tables" '
        # One heading level down: the tables sit under "The run".
        /^<!-- tables: begin -->$/ {
            print
            while ((getline line < tables) > 0) print (line ~ /^#+ / ? "#" line : line)
            skip = 1
            next
        }
        /^<!-- tables: end -->$/ { skip = 0 }
        !skip { print }
    ' BENCHMARKS.md >"$tmp"
    mv "$tmp" BENCHMARKS.md
    echo "BENCHMARKS.md: tables replaced"
fi
