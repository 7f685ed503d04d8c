#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library twice (traced, and with YAKV2_TRACE=OFF) and the
# benchmark, runs it once inside the test sandbox (the traced build also
# switched off at run time) and writes the tables to
# OUT/results.md and the plot to OUT/yak-mbps.png. As root on Debian.
#
#   bench/run.sh [--quick] [--builds TRACED_DIR UNTRACED_DIR] [--out DIR] [BENCH OPTION...]
#
# --quick    tiny sizes, one round, no plot: the smoke run of CI
# --builds   use these configured build directories instead of building
#            build-bench/traced and build-bench/untraced (their yakv2,
#            yakv2-bench and yakv2-many targets are built)
# Other options go to the benchmark program (see bench/bench.cc), e.g.
# --rounds 5, --traced-max 64M, --cpu none. The many-conversations benchmark
# (bench/many.cc, the untraced build) follows with its defaults, or with
# MANY_OPTIONS from the environment (e.g. MANY_OPTIONS="--rounds 5").
set -euo pipefail
cd "$(dirname "$0")/.."

command="bench/run.sh${*:+ $*}"
quick=0
out=build-bench
traced_dir=
untraced_dir=
extra=()
while [ "$#" -gt 0 ]; do
    case "$1" in
    --quick) quick=1 ;;
    --out) out=$2; shift ;;
    --builds) traced_dir=$2; untraced_dir=$3; shift 2 ;;
    *) extra+=("$1") ;;
    esac
    shift
done
mkdir -p "$out"

if [ "$quick" = 1 ]; then
    bash scripts/install-deps.sh
    # shellcheck disable=SC2054 # the commas are inside the options' values
    extra=(--sizes 0,1K,8156,64K --traced-max 8156 --rounds 1 --min-time 0.005 --loop-time 0.25
        "${extra[@]}")
    # shellcheck disable=SC2054 # the commas are inside the options' values
    many=(--conversations 20,100 --rounds 1 --seconds 0.1 --warmup 0.05)
else
    bash scripts/install-deps.sh --bench
    # shellcheck disable=SC2206 # the options are words
    many=(${MANY_OPTIONS:-})
fi

jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
build() {
    local dir=$1 trace=$2
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYAKV2_TRACE="$trace" \
            >/dev/null
    fi
    cmake --build "$dir" -j "$jobs" --target yakv2 yakv2-bench yakv2-many >/dev/null
}
traced_dir=${traced_dir:-build-bench/traced}
untraced_dir=${untraced_dir:-build-bench/untraced}
build "$traced_dir" ON
build "$untraced_dir" OFF
for d in "$traced_dir" "$untraced_dir"; do
    want=ON
    [ "$d" = "$untraced_dir" ] && want=OFF
    got=$(sed -n 's/^YAKV2_TRACE:BOOL=//p' "$d/CMakeCache.txt")
    [ "$got" = "$want" ] || { echo "run.sh: $d is built with YAKV2_TRACE=$got, not $want" >&2; exit 1; }
done

results=$out/results.md
{
    echo "## Run of $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo
    echo "- command: \`$command\`"
    echo "- library: yakv2 $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$traced_dir/CMakeCache.txt"), tree $(git describe --always --dirty 2>/dev/null || echo unknown), $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$traced_dir/CMakeCache.txt") build"
    echo "- library compiler: $("$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$traced_dir/CMakeCache.txt")" --version | head -1)"
    tests/sandbox/sandbox.sh "$traced_dir/bench/yakv2-bench" \
        --traced "$traced_dir/libyakv2.so" --untraced "$untraced_dir/libyakv2.so" \
        --data "$out/yak.dat" "${extra[@]}"
    echo
    echo "### Many conversations on epoll"
    echo
    echo "- command: \`$untraced_dir/bench/yakv2-many${many[*]:+ ${many[*]}}\` (in the sandbox)"
    echo
    tests/sandbox/sandbox.sh "$untraced_dir/bench/yakv2-many" "${many[@]}"
    echo
    echo "### Library size"
    echo
    echo "| build | stripped bytes | NEEDED |"
    echo "|---|---:|---|"
    for d in "$traced_dir" "$untraced_dir"; do
        tmp=$(mktemp)
        strip -o "$tmp" "$d/libyakv2.so"
        needed=$(readelf -d "$tmp" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | paste -sd ' ')
        echo "| YAKV2_TRACE=$(sed -n 's/^YAKV2_TRACE:BOOL=//p' "$d/CMakeCache.txt") | $(stat -c %s "$tmp") | $needed |"
        rm -f "$tmp"
    done
} | tee "$results"

if [ "$quick" = 0 ] && command -v gnuplot >/dev/null; then
    gnuplot <<EOF
set terminal pngcairo size 900,560 noenhanced
set output "$out/yak-mbps.png"
set title "YAKv1.1 on loopback, one CPU: payload MB/s (request + reply bytes per second)"
set xlabel "request + reply bytes"
set ylabel "MB/s"
set logscale xy
set key right bottom
set grid
set datafile missing "?"
plot "$out/yak.dat" using 1:2 with linespoints title "plain client", \
     "" using 1:3 with linespoints title "library without trace", \
     "" using 1:5 with linespoints title "library, traced build switched off", \
     "" using 1:4 with linespoints title "library, traced (syslog daemon)"
EOF
    echo "plot: $out/yak-mbps.png"
fi
