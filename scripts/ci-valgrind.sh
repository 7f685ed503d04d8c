#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# CI stage: the whole suite under valgrind memcheck. A plain build whose
# tests run with valgrind in front of the test binary (inside the sandbox
# for the sandboxed ones, so the namespaces' own programs are not traced).
# Any memory error, and any definitely or indirectly lost block, fails the
# test. No suppressions are needed.
#
# Allocation interposers in the test binaries stay in place
# (somalloc=nouserintercepts: valgrind replaces only the C library's
# allocator, which they forward to). Only the tests that run a test binary
# (label "binary") run here: the ABI checks inspect the built files, and the
# example and tool tests are shell scripts driving installed programs; they
# run in the plain and sanitizer stages.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher="valgrind;--quiet;--error-exitcode=99;--leak-check=full"
launcher+=";--show-leak-kinds=definite,indirect;--errors-for-leak-kinds=definite,indirect"
launcher+=";--soname-synonyms=somalloc=nouserintercepts;--num-callers=30"
cmake -S . -B build-valgrind -G Ninja -DYAKV2_WERROR=ON \
    "-DYAKV2_TEST_LAUNCHER=$launcher" -DYAKV2_TEST_TIMEOUT_FACTOR=10 >/dev/null
cmake --build build-valgrind -j "$(nproc)" --target test-binaries
ctest --test-dir build-valgrind -j "$(nproc)" -L '^binary$' --output-on-failure
