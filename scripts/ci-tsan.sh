#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI stage: clients on eight threads at once (tests/threads_test.cc), while
# the logging signals arrive and another thread switches the trace and the
# message handler, in a clang ThreadSanitizer build; any data race TSan
# reports fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DYAKV2_WERROR=ON -DYAKV2_SANITIZE=ON -DYAKV2_SANITIZERS=thread \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-tsan -j "$(nproc)" --target threads_sandbox_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -R '^threads_sandbox_test$' --output-on-failure
