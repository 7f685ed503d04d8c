#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the library, its tests and its programs for each ARCH with
# cmake/toolchains/ARCH.cmake (warnings are errors), then runs the suite under
# qemu-user: every target program is started as qemu-ARCH-static -L SYSROOT,
# so the machine needs no binfmt_misc registration.
#   cross-test.sh [ARCH...]   (ARCH: armhf, arm64, mipsel, s390x, the default
#                              being all four; builds in build-ARCH)
# The library is built as a device gets it (YAKV2_DEVICE: -Os, no unwind
# tables, unused sections dropped; the build also compiles in some 60% of
# RelWithDebInfo's time), with the static library beside it, and its
# stripped size is printed. The builds run one after another, each on every
# core; the emulated suites then run side by side, since most of their time
# is spent waiting on the emulated peers and time-outs, and each suite's
# output is printed whole when it ends. Two cases are left out under the
# emulator, where they would show nothing of the target: SshTiming prints
# figures and checks nothing, and SignalStorm's signal every millisecond
# interrupts qemu's emulation of the system calls rather than the target's;
# both native builds run them. A skipped test makes the run end with 77
# (scripts/run-ctest.sh), as the native suites do.
# As root on Debian, installs what is missing first: the cross compilers,
# qemu-user-static (scripts/install-deps.sh cross) and the targets' sysroots
# (scripts/cross-sysroot.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=cross-targets.sh
source scripts/cross-targets.sh
[ "$#" -ge 1 ] || set -- "${cross_targets[@]}"

for arch in "$@"; do
    triple_of "$arch" >/dev/null
done
bash scripts/install-deps.sh cross
# Without the servers the SSH tests report themselves skipped.
bash tests/ssh/fetch-servers.sh || echo "cross-test: no SSH servers" >&2
jobs=$(nproc)

for arch in "$@"; do
    triple=$(triple_of "$arch")
    build=build-$arch
    echo "== $arch cross build"
    bash scripts/cross-sysroot.sh "$arch"
    cmake -S . -B "$build" -G Ninja -DYAKV2_WERROR=ON -DYAKV2_DEVICE=ON -DYAKV2_STATIC=ON \
        -DYAKV2_BUILD_TESTS=ON -DYAKV2_BUILD_EXAMPLES=ON \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch.cmake" >/dev/null
    cmake --build "$build" -j "$jobs"
    lib=$(readlink -f "$build/libyakv2.so")
    "$triple-strip" --strip-unneeded -o "$build/libyakv2.stripped.so" "$lib"
    echo "cross-test: $arch: stripped $(basename "$lib") is $(stat -c %s "$build/libyakv2.stripped.so") bytes;" \
        "NEEDED: $("$triple-readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
done

echo "== the suites under qemu-user: $*"
pids=()
for arch in "$@"; do
    GTEST_FILTER='-SshTiming.*:SignalStorm.*' bash scripts/run-ctest.sh "build-$arch" -j "$jobs" \
        >"build-$arch/cross-test.log" 2>&1 &
    pids+=($!)
done
failed=()
incomplete=0
i=0
for arch in "$@"; do
    status=0
    wait "${pids[$i]}" || status=$?
    i=$((i + 1))
    echo "== $arch suite under qemu-user (status $status)"
    cat "build-$arch/cross-test.log"
    # 77: everything that ran passed, and the skipped tests' reasons are in
    # YAKV2_SKIP_LOG for the caller's summary (scripts/run-ctest.sh).
    [ "$status" = 0 ] || [ "$status" = 77 ] || failed+=("$arch")
    if [ "$status" = 77 ]; then incomplete=1; fi
done
if [ "${#failed[@]}" -gt 0 ]; then
    echo "cross-test: the suite failed on ${failed[*]}" >&2
    exit 1
fi
[ "$incomplete" = 0 ] || exit 77
