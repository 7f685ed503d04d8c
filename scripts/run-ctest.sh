#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs CTest in a build, where a skipped test counts as not run, not as
# passed:
#   run-ctest.sh BUILD_DIR [CTEST_ARG...]
# Exits with CTest's status when a test fails. When every test that ran
# passed but some were skipped, ends with the line
#   INCOMPLETE: N tests skipped because REASON (K tests)[, and because ...]
# (a reason is what a skipped test printed after "SKIPPED: ") and exits 77;
# 0 only when every test ran and passed. With YAKV2_SKIP_LOG=FILE it also
# appends each skipped test's reason to FILE, a line each, and
#   run-ctest.sh --summary FILE
# ends so for all the runs that did (nothing and 0 when none skipped).
set -uo pipefail
[ "$#" -ge 1 ] || { echo "usage: $0 BUILD_DIR [CTEST_ARG...] | --summary FILE" >&2; exit 2; }

summary() {
    local n
    n=$(wc -l <"$1")
    [ "$n" = 0 ] && return 0
    echo "INCOMPLETE: $n test$([ "$n" = 1 ] || echo s) skipped because $(sort "$1" | uniq -c | awk '{
        n = $1; sub(/^ *[0-9]+ /, "")
        printf "%s%s (%d test%s)", (NR > 1 ? ", and because " : ""), $0, n, (n > 1 ? "s" : "") }')"
    return 77
}
if [ "$1" = --summary ]; then
    summary "$2"
    exit
fi

dir=$1
shift
out=$(mktemp)
reasons=$(mktemp)
trap 'rm -f "$out" "$reasons"' EXIT
ctest --test-dir "$dir" --output-on-failure "$@" | tee "$out"
rc=${PIPESTATUS[0]}
[ "$rc" = 0 ] || exit "$rc"

# CTest lists them at the end, "  12 - name (Skipped)"; what each printed is
# in the log of the last run, where its first "SKIPPED: " line is its reason.
sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$out" | while IFS= read -r t; do
    awk -v t="$t" '/^[0-9]+\/[0-9]+ Test: / { here = ($3 == t) }
        here && /^SKIPPED: / { sub(/^SKIPPED: /, ""); print; found = 1; exit }
        END { if (!found) print "no reason given" }' "$dir/Testing/Temporary/LastTest.log"
done >"$reasons"
[ -n "${YAKV2_SKIP_LOG:-}" ] && cat "$reasons" >>"$YAKV2_SKIP_LOG"
summary "$reasons"
