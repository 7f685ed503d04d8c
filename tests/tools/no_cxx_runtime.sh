#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# no_cxx_runtime.sh SANITIZED PROGRAM...: fails when a program calls into a
# C++ runtime (glibc's own __cxa_finalize aside) or, unless SANITIZED is ON
# (the sanitizer runtimes bring libstdc++ along), needs libstdc++.
set -uo pipefail
sanitized=$1
shift
bad=0
for program in "$@"; do
    if [ "$sanitized" != ON ] && readelf -d "$program" | grep -q 'libstdc++'; then
        echo "$program: NEEDED libstdc++"
        bad=1
    fi
    cxx=$(nm -D --undefined-only "$program" | awk '{ print $NF }' |
        grep -E '^(_Z|__cxa_|__gxx_)' | grep -v '^__cxa_finalize')
    if [ -n "$cxx" ]; then
        echo "$program needs the C++ runtime: $cxx"
        bad=1
    fi
done
exit "$bad"
