#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when the library's code casts a co_await to void, which g++ 12
# miscompiles (void_co_await.cc beside this shows it): the result is named
# instead.
#   no_void_co_await.sh SRC_DIR
set -euo pipefail
found=$(grep -rnE '^[[:space:]]*\(void\)[[:space:]]*co_await' --include='*.cc' --include='*.h' "$1" || true)
if [ -n "$found" ]; then
    echo "co_await cast to void (name the result; see tests/compiler/void_co_await.cc):"
    echo "$found"
    exit 1
fi
echo "no co_await cast to void in $1"
