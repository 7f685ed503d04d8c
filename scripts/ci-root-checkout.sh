#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI stage: the tree as a checkout under /root, where a clone made as root
# lands. Copies what git tracks (and new files it has not been told to
# ignore) and the unpacked SSH servers to a fresh directory under /root,
# builds it there, runs its sandboxed tests (the SSH servers, the tools, the
# Python package, the example) and the demo (scripts/run-example.sh) from
# it, then removes it. The tests are stopped after YAKV2_ROOT_CHECKOUT_MINUTES
# (10 by default). Exits 77 when some of the tests were skipped (see
# scripts/run-ctest.sh). Needs root; in CI its absence is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== a checkout under /root"
if [ "$(id -u)" != 0 ]; then
    [ "${CI:-}" = true ] && { echo "ci-root-checkout: needs root" >&2; exit 1; }
    echo "ci-root-checkout: skipped (needs root, to write under /root)" >&2
    exit 77
fi
minutes=${YAKV2_ROOT_CHECKOUT_MINUTES:-10}
jobs=$(nproc)

copy=$(mktemp -d /root/yakv2-checkout.XXXXXX)
trap 'rm -rf "$copy"' EXIT
git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
        # A file deleted but not yet staged is not part of the tree.
        if [ -e "$f" ] || [ -L "$f" ]; then
            printf '%s\0' "$f"
        fi
    done |
    tar --null -T - -cf - | tar -C "$copy" -xf -
if [ -f tests/.cache/ssh-servers/ok ]; then
    mkdir -p "$copy/tests/.cache"
    cp -a tests/.cache/ssh-servers "$copy/tests/.cache/"
fi
echo "ci-root-checkout: the tree is copied to $copy"

cd "$copy"
cmake -S . -B build -G Ninja -DYAKV2_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
rc=0
bash scripts/run-ctest.sh build -j "$jobs" -L sandbox \
    --stop-time "$(date -d "+$minutes min" +%H:%M:%S)" || rc=$?
[ "$rc" = 0 ] || [ "$rc" = 77 ] || exit "$rc"
bash scripts/run-example.sh >build/demo.out 2>&1 || {
    cat build/demo.out >&2
    echo "ci-root-checkout: the demo failed under /root" >&2
    exit 1
}
echo "ci-root-checkout: the demo ran from $copy"
exit "$rc"
