#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders each installed manual page with man(1), as a reader would, and
# fails on any warning from the formatter.
#   man_test.sh PREFIX [PAGE...]    (more pages, such as man3/yak_server.3)
set -uo pipefail
prefix=$1
shift
command -v man >/dev/null || { echo "SKIPPED: man (man-db) is not installed" >&2; exit 77; }
failures=0
for page in man1/yak.1 man1/lux.1 man1/yak-peer.1 man1/lux-peer.1 man3/libyakv2.3 \
    man3/yak_client_step.3 "$@"; do
    file=$prefix/share/man/$page
    if [ ! -s "$file" ]; then
        echo "FAIL: $page is not installed" >&2
        failures=$((failures + 1))
        continue
    fi
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
        man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$file" 2>/dev/null | wc -l)
    if [ -n "$warnings" ] || [ "$text" -lt 10 ]; then
        echo "FAIL: $page ($text lines): $warnings" >&2
        failures=$((failures + 1))
    else
        echo "ok: $page, $text lines"
    fi
done
[ "$failures" = 0 ]
