#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The soak: every kind of conversation repeated, with the client's open
# descriptors and resident memory sampled after every tenth of each run;
# nothing may grow past the first sample.
#   ci-soak.sh [BUILD_DIR]        the short form CI runs (default: build)
#   ci-soak.sh BUILD_DIR long     100,000 YAK requests over one connection,
#                                 10,000 direct and 1,000 SSH connect/disconnect
#                                 cycles, 1,000,000 LUX exchanges
# Runs in the test sandbox (root); in CI its absence is a failure, not a skip.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== soak${2:+ ($2 form)}"
build=${1:-build}
if [ "${2:-}" = long ]; then
    export YAKV2_SOAK_YAK_REQUESTS=100000 YAKV2_SOAK_DIRECT_CYCLES=10000
    export YAKV2_SOAK_SSH_CYCLES=1000 YAKV2_SOAK_LUX_EXCHANGES=1000000
fi
rc=0
bash tests/sandbox/sandbox.sh "$build/tests/soak_test" || rc=$?
if [ "$rc" = 77 ] && [ "${CI:-}" != true ]; then
    echo "ci-soak: skipped (needs root and the SSH servers)" >&2
    exit 0
fi
exit "$rc"
