#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI stage: a segment of 50 responders on one bridge, full-size replies,
# three broadcasts; every reply must arrive. The bed needs root (it builds
# network namespaces); in CI its absence is a failure, not a skip.
#   ci-segment.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== segment of 50 devices"
rc=0
bash tests/segment/segment-bed.sh -a -n 50 -s 1008 -r 3 "${1:-build}" || rc=$?
if [ "$rc" = 77 ] && [ "${CI:-}" != true ]; then
    echo "ci-segment: skipped (needs root for network namespaces)" >&2
    exit 0
fi
exit "$rc"
