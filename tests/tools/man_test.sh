#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders each installed manual page with man(1), as a reader would, and
# fails on any warning from the formatter; the tools' pages name in their
# footers the version the tools' --version says.
#   man_test.sh PREFIX VERSION [PAGE...]    (more pages, such as man1/yak-peer.1)
set -uo pipefail
prefix=$1
version=$2
shift 2
command -v man >/dev/null || { echo "SKIPPED: man (man-db) is not installed" >&2; exit 77; }
failures=0
for page in man1/yak.1 man1/lux.1 man3/libyakv2.3 \
    man3/yak_client_step.3 man3/yak_client_set_timeout.3 "$@"; do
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
    footer=$(sed -n '1s/^\.TH [^"]*"\([^"]*\)".*/\1/p' "$file")
    case $page in
    man1/*)
        if [ "$footer" != "libyakv2 $version" ]; then
            echo "FAIL: $page says '$footer' in its footer; the tools are $version" >&2
            failures=$((failures + 1))
        fi
        ;;
    esac
done
[ "$failures" = 0 ]
