#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The programs of a manual page's EXAMPLES section compile, as C11 with
# every warning an error, against the built headers and link against the
# built library.
#   man_examples.sh PAGE INCLUDE_DIR LIBRARY CC
# A program is a no-fill block (.nf to .fi) of EXAMPLES that begins with
# "#include"; the roff escapes the page uses in code (\- \e \\ \(aq) are
# undone. Fails when the page holds no such program.
set -euo pipefail
page=$1
include=$2
library=$3
cc=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

awk -v dir="$tmp" '
    /^\.SH/ { in_examples = ($2 == "EXAMPLES"); next }
    !in_examples { next }
    /^\.nf/ { block = ""; in_block = 1; next }
    /^\.fi/ {
        if (in_block && block ~ /^#include/) {
            n++
            file = dir "/example" n ".c"
            printf "%s", block > file
            close(file)
        }
        in_block = 0
        next
    }
    in_block { block = block $0 "\n" }
' "$page"

# Undoes the roff escapes; a doubled backslash is held aside first.
sed -i -e 's/\\\\/\x01/g' -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g' \
    -e 's/\x01/\\/g' "$tmp"/example*.c 2>/dev/null || true

shopt -s nullglob
programs=("$tmp"/example*.c)
if [ "${#programs[@]}" -eq 0 ]; then
    echo "FAIL: no program in the EXAMPLES of $page" >&2
    exit 1
fi
failed=0
for program in "${programs[@]}"; do
    name=$(basename "$program" .c)
    # The library's own dependencies (libssh, libz) need not be found: only
    # the program's calls into the library are resolved.
    if "$cc" -std=c11 -Wall -Wextra -Werror -pedantic -I "$include" -o "$tmp/$name" "$program" \
        "$library" -Wl,--allow-shlib-undefined 2>"$tmp/$name.err"; then
        echo "ok: $name of $(basename "$page") ($(grep -c '' "$program") lines)"
    else
        echo "FAIL: $name of $(basename "$page") does not compile:" >&2
        cat -n "$program" >&2
        cat "$tmp/$name.err" >&2
        failed=1
    fi
done
exit "$failed"
