#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's size, from real builds of the library alone (in
# build-sizes/NAME): stripped (--strip-unneeded) bytes, the code's share and
# the NEEDED entries of each build, natively and for every CI target.
#   sizes.sh            prints the table
#   sizes.sh --write    also writes it into BENCHMARKS.md, between its markers
#   sizes.sh --device   the device build on this machine only, in one line (CI)
# A device build's goal is at most 64 KiB (65536 bytes) on x86-64 and armhf.
# The cross targets need what scripts/cross-test.sh installs (as root this
# script installs it too).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=table
case ${1:-} in
"") ;;
--write) mode="write" ;;
--device) mode=device ;;
*) echo "usage: $0 [--write|--device]" >&2; exit 2 ;;
esac
jobs=$(nproc)
goal=65536
only_library=(-DYAKV2_BUILD_TESTS=OFF -DYAKV2_BUILD_TOOLS=OFF -DYAKV2_BUILD_EXAMPLES=OFF)
# A tree with the server of its own names it off, the client library's
# figure being the one the goal is for, and has a row with it on.
server=()
if grep -q '^option(YAKV2_SERVER' CMakeLists.txt; then
    server=(-DYAKV2_SERVER=OFF)
fi

# measure NAME TARGET PREFIX CMAKE_ARG...: builds and prints one row.
measure() {
    local name=$1 target=$2 prefix=$3
    shift 3
    local dir=build-sizes/${name// /_}-$target
    cmake -S . -B "$dir" -G Ninja -DYAKV2_WERROR=ON "${only_library[@]}" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    local lib
    lib=$(readlink -f "$dir/libyakv2.so")
    "${prefix}strip" --strip-unneeded -o "$dir/libyakv2.stripped.so" "$lib"
    local bytes text needed
    bytes=$(stat -c %s "$dir/libyakv2.stripped.so")
    text=$("${prefix}size" -A "$dir/libyakv2.stripped.so" | awk '$1 == ".text" { print $2 }')
    needed=$("${prefix}readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
    echo "| $name | $target | $bytes | $text | $needed |"
}

if [ "$mode" = device ]; then
    row=$(measure device x86-64 "" -DYAKV2_DEVICE=ON "${server[@]}")
    bytes=$(echo "$row" | awk -F' [|] ' '{ print $3 }')
    verdict="within the goal of $goal"
    [ "$bytes" -le "$goal" ] || verdict="over the goal of $goal by $((bytes - goal))"
    echo "sizes: device build (x86-64, -DYAKV2_DEVICE=ON): $bytes bytes stripped, $verdict"
    exit 0
fi

# shellcheck source=cross-targets.sh
source scripts/cross-targets.sh
bash scripts/install-deps.sh cross
rows=$(
    measure default x86-64 "" "${server[@]}"
    measure "YAKV2_TRACE=OFF" x86-64 "" -DYAKV2_TRACE=OFF "${server[@]}"
    measure "YAKV2_SSH=OFF" x86-64 "" -DYAKV2_SSH=OFF "${server[@]}"
    measure "YAKV2_DEVICE=ON" x86-64 "" -DYAKV2_DEVICE=ON "${server[@]}"
    measure "YAKV2_DEVICE=ON YAKV2_SSH=OFF" x86-64 "" -DYAKV2_DEVICE=ON -DYAKV2_SSH=OFF "${server[@]}"
    measure "YAKV2_DEVICE=ON YAKV2_TRACE=OFF" x86-64 "" -DYAKV2_DEVICE=ON -DYAKV2_TRACE=OFF "${server[@]}"
    if [ "${#server[@]}" -gt 0 ]; then
        measure "YAKV2_DEVICE=ON YAKV2_SERVER=ON" x86-64 "" -DYAKV2_DEVICE=ON -DYAKV2_SERVER=ON
    fi
    for arch in "${cross_targets[@]}"; do
        bash scripts/cross-sysroot.sh "$arch" >&2
        measure "YAKV2_DEVICE=ON" "$arch" "$(triple_of "$arch")-" -DYAKV2_DEVICE=ON "${server[@]}" \
            -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$arch.cmake"
        measure "YAKV2_DEVICE=ON YAKV2_SSH=OFF" "$arch" "$(triple_of "$arch")-" -DYAKV2_DEVICE=ON \
            -DYAKV2_SSH=OFF "${server[@]}" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$arch.cmake"
    done
)
table=$(
    echo "| build | target | stripped bytes | .text bytes | NEEDED |"
    echo "|---|---|---:|---:|---|"
    echo "$rows"
)
echo "$table"
[ "$mode" = write ] || exit 0

begin='<!-- sizes: written by scripts/sizes.sh --write; do not edit by hand -->'
end='<!-- end of sizes -->'
grep -qxF "$begin" BENCHMARKS.md && grep -qxF "$end" BENCHMARKS.md ||
    { echo "sizes: BENCHMARKS.md has no size markers" >&2; exit 1; }
compiler=$(g++ --version | head -1)
changed=""
git diff --quiet HEAD -- src include CMakeLists.txt || changed=" with changes"
block=$(
    echo
    echo "Built on $(date -u +%Y-%m-%d) with $compiler and Debian's cross"
    echo "compilers of the same version, from commit $(git rev-parse --short HEAD)$changed."
    echo
    echo "$table"
    echo
)
awk -v b="$begin" -v e="$end" -v block="$block" '
    $0 == b { print; print block; skip = 1; next }
    $0 == e { skip = 0 }
    !skip { print }' BENCHMARKS.md >BENCHMARKS.md.new
mv BENCHMARKS.md.new BENCHMARKS.md
echo "sizes: BENCHMARKS.md written"
