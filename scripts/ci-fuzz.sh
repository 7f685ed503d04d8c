#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI stage: the fuzz targets, built with clang 14 under AddressSanitizer and
# UndefinedBehaviorSanitizer, each run from its committed corpus for a
# bounded time (YAKV2_FUZZ_SECONDS, 30 by default), as many at once as there
# are cores. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${YAKV2_FUZZ_SECONDS:-30}
cmake -S . -B build-fuzz -G Ninja -DYAKV2_WERROR=ON -DYAKV2_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-fuzz -j "$(nproc)" \
    --target fuzz_yak_client fuzz_yak_server fuzz_lux_recv fuzz_file_endpoints fuzz_text
bash tests/fuzz/run.sh -t "$seconds" -j "$(nproc)" build-fuzz
