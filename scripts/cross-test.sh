#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the library, its tests and its programs for each ARCH with
# cmake/toolchains/ARCH.cmake (warnings are errors), then runs the suite under
# qemu-user: every target program is started as qemu-ARCH-static -L SYSROOT,
# so the machine needs no binfmt_misc registration.
#   cross-test.sh ARCH...      (ARCH: armhf, s390x; builds in build-ARCH)
# The build is MinSizeRel, as a firmware image is built (without debug
# information it also compiles in some 60% of RelWithDebInfo's time). Two
# cases are left out under the emulator, where they would show nothing of
# the target: SshTiming prints figures and checks nothing, and SignalStorm's
# signal every millisecond interrupts qemu's emulation of the system calls
# rather than the target's; both native builds run them.
# As root on Debian, installs what is missing first: the cross compiler,
# qemu-user-static and the target's sysroot (scripts/cross-sysroot.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$#" -ge 1 ] || { echo "usage: $0 armhf|s390x..." >&2; exit 2; }

triple_of() {
    case $1 in
    armhf) echo arm-linux-gnueabihf ;;
    s390x) echo s390x-linux-gnu ;;
    *) echo "cross-test: no toolchain file for $1" >&2; return 1 ;;
    esac
}

compilers=()
for arch in "$@"; do
    compilers+=("g++-$(triple_of "$arch")")
done
bash scripts/install-deps.sh cross "${compilers[@]}"
# Without the servers the SSH tests report themselves skipped.
bash tests/ssh/fetch-servers.sh || echo "cross-test: no SSH servers" >&2
jobs=$(nproc)

for arch in "$@"; do
    triple=$(triple_of "$arch")
    build=build-$arch
    echo "== $arch cross build, tests under qemu-user"
    bash scripts/cross-sysroot.sh "$arch"
    cmake -S . -B "$build" -G Ninja -DYAKV2_WERROR=ON -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$arch.cmake" >/dev/null
    cmake --build "$build" -j "$jobs"
    lib=$(readlink -f "$build/libyakv2.so")
    "$triple-strip" --strip-unneeded -o "$build/libyakv2.stripped.so" "$lib"
    echo "cross-test: $arch: stripped $(basename "$lib") is $(stat -c %s "$build/libyakv2.stripped.so") bytes;" \
        "NEEDED: $("$triple-readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
    GTEST_FILTER='-SshTiming.*:SignalStorm.*' ctest --test-dir "$build" -j "$jobs" --output-on-failure
done
