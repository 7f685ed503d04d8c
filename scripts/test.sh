#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI, as root on Debian: installs what is missing, then runs in turn
#   lint          scripts/lint.sh (format, clang-tidy, shellcheck, spelling, SPDX lines)
#   four builds   the suite under CTest as released (warnings are errors), under
#                 AddressSanitizer and UndefinedBehaviorSanitizer, built with
#                 YAKV2_TRACE=OFF, and the client alone (YAKV2_SSH=OFF and
#                 YAKV2_SERVER=OFF: a device that only talks, the smallest build)
#   then          the sandboxed tests and the demo from a copy of the tree under
#                 /root, a tiny run of the benchmark, the short soak, the 50-device
#                 segment, the Debian packages (build and install test), the fuzz
#                 targets half a minute each, the suite under valgrind, the threads under
#                 TSan, the device build's size, and the armhf, arm64, mipsel and s390x
#                 device builds with their suites under qemu.
# A skipped test is not a passed one: when any was skipped (or the soak), the
# last line says how many and why, "INCOMPLETE: N tests skipped because ...",
# and the status is 77. Without the test sandbox (tests/sandbox/sandbox.sh)
# it stops after the four builds so; in CI that is a failure at once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh tests lint
# Every skipped test's reason, a line each (scripts/run-ctest.sh).
YAKV2_SKIP_LOG=$(mktemp)
export YAKV2_SKIP_LOG
trap 'rm -f "$YAKV2_SKIP_LOG"' EXIT
sandbox_why=
if ! sandbox_why=$(bash tests/sandbox/sandbox.sh true 2>&1); then
    sandbox_why="the test sandbox cannot be made here: ${sandbox_why#SKIPPED: }"
    echo "test.sh: $sandbox_why" >&2
    [ "${CI:-}" = true ] && exit 1
else
    sandbox_why=
fi
echo "== lint"
bash scripts/lint.sh
# The SSH tests need real servers; in CI their absence is a failure, not a skip.
fetched=0
for attempt in 1 2 3; do
    if bash tests/ssh/fetch-servers.sh; then
        fetched=1
        break
    fi
    sleep $((attempt * 5))
done
if [ "$fetched" = 0 ]; then
    [ "${CI:-}" = true ] && { echo "test.sh: cannot fetch the SSH servers" >&2; exit 1; }
    echo "test.sh: no SSH servers; the SSH tests will report themselves skipped" >&2
fi
jobs=$(nproc)

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DYAKV2_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    may_skip bash scripts/run-ctest.sh "$dir" -j "$jobs"
}
# Runs a stage that exits 77 when some of it was skipped (and has said why).
may_skip() {
    local rc=0
    "$@" || rc=$?
    [ "$rc" = 0 ] || [ "$rc" = 77 ] || exit "$rc"
}

echo "== release build"
run_suite build
echo "== sanitizer build"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DYAKV2_SANITIZE=ON
echo "== release build without trace"
run_suite build-notrace -DYAKV2_TRACE=OFF
echo "== release build of the client alone, without SSH"
run_suite build-client -DYAKV2_SSH=OFF -DYAKV2_SERVER=OFF
if [ -n "$sandbox_why" ]; then
    echo "test.sh: the stages after the four builds need the test sandbox and did not run" >&2
    bash scripts/run-ctest.sh --summary "$YAKV2_SKIP_LOG" || true
    exit 77
fi
may_skip bash scripts/ci-root-checkout.sh
echo "== benchmark smoke run (tiny sizes; the figures are not checked)"
bash bench/run.sh --quick --builds build build-notrace --out build-notrace/bench >/dev/null
bash scripts/ci-soak.sh build
[ "$fetched" = 1 ] || echo "the soak needs the SSH servers, which could not be fetched" >>"$YAKV2_SKIP_LOG"
bash scripts/ci-segment.sh build
echo "== Debian packages"
bash scripts/ci-deb.sh
echo "== fuzzing"
bash scripts/ci-fuzz.sh
echo "== valgrind"
bash scripts/ci-valgrind.sh
echo "== thread sanitizer"
bash scripts/ci-tsan.sh
bash scripts/sizes.sh --device
# The device targets: 32-bit MIPS and ARM, 64-bit ARM and big-endian, cross-built, run under qemu-user.
bash scripts/cross-test.sh armhf arm64 mipsel s390x
bash scripts/run-ctest.sh --summary "$YAKV2_SKIP_LOG"
