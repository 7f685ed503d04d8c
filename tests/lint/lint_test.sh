#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/lint.sh on a small tree of its own, with no program on its PATH but
# those of a fresh Debian root (its required packages) and of what
# `scripts/install-deps.sh lint` installs, with their dependencies:
#   clean tree    every check says clean with a time, and lint says clean
#   one fault     a new, not yet committed file with a fault for each check
#                 (format, tidy, shell, spelling, licence, types): every check finds
#                 its own, and lint fails
# Neither may print "command not found": lint needs nothing else.
#   lint_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The programs of those packages, and what the alternatives point to among them.
mapfile -t base < <(dpkg-query -W -f='${Package} ${Priority} ${Essential}\n' |
    awk '$2 == "required" || $3 == "yes" { print $1 }')
mapfile -t lint < <(bash "$src/scripts/install-deps.sh" --list lint)
for p in "${lint[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        { echo "SKIPPED: $p is not installed (bash scripts/install-deps.sh lint)" >&2; exit 77; }
done
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${base[@]}" "${lint[@]}" 2>/dev/null |
    sed -n 's/^\([a-z0-9][^ :]*\)\(:[a-z0-9]*\)\?$/\1/p' | sort -u >"$work/packages"
mkdir "$work/bin"
# (dpkg -L fails for the virtual packages among them, which have no files.)
{ xargs dpkg -L <"$work/packages" 2>/dev/null || true; } | grep -E '^(/usr)?/s?bin/[^/]+$' | sort -u |
    while read -r f; do
        [ -x "$f" ] && ln -sf "$f" "$work/bin/${f##*/}"
    done
for f in /usr/bin/* /usr/sbin/*; do
    case $(readlink "$f") in /etc/alternatives/*) ;; *) continue ;; esac
    [ -e "$work/bin/$(basename "$(readlink -f "$f")")" ] && ln -sf "$f" "$work/bin/${f##*/}"
done
[ -e "$work/bin/bash" ] && [ -e "$work/bin/git" ] || fail "no bash or git among $work/bin"

# The tree: the lint settings of this checkout, one clean source, script and
# text, committed.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/src" "$tree/python/yakv2"
cp "$src/scripts/lint.sh" "$tree/scripts/"
for f in .clang-format .clang-tidy .shellcheckrc .codespell-ignore-words .gitignore; do
    cp "$src/$f" "$tree/"
done
cat >"$tree/CMakeLists.txt" <<'EOF'
# SPDX-License-Identifier: MIT
cmake_minimum_required(VERSION 3.16)
project(lint_fixture CXX)
option(BUILD_TESTING "Build the tests (none here)" ON)
add_library(fixture STATIC src/answer.cc)
EOF
cat >"$tree/src/answer.cc" <<'EOF'
// SPDX-License-Identifier: MIT
int answer(int a, int b)
{
    return a + b;
}
EOF
cat >"$tree/scripts/greet.sh" <<'EOF'
#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
name=${1:-world}
echo "hello, $name"
EOF
printf '# SPDX-License-Identifier: MIT\ndef answer(a: int, b: int) -> int:\n    return a + b\n' \
    >"$tree/python/yakv2/__init__.py"
echo 'The answer is received in one piece.' >"$tree/NOTES"
git -C "$tree" init -q
git -C "$tree" add -A
git -C "$tree" -c user.name=lint -c user.email=lint@localhost commit -qm fixture

run_lint() {
    local rc=0
    (cd "$tree" && env -i HOME="$work" PATH="$work/bin" bash scripts/lint.sh) \
        >"$work/out" 2>"$work/err" || rc=$?
    if grep -q 'command not found' "$work/err"; then
        fail "lint.sh runs a program nothing installs: $(grep 'command not found' "$work/err")"
    fi
    return "$rc"
}

run_lint || fail "lint.sh on the clean tree: $(cat "$work/out" "$work/err")"
[ "$(grep -cE '^   clean, [0-9]+\.[0-9] s$' "$work/out")" = 6 ] ||
    fail "not six checks clean with their times: $(cat "$work/out")"
tail -n 1 "$work/out" | grep -qx 'lint: clean' || fail "no 'lint: clean': $(cat "$work/out")"

# One fault of each kind, in files git has not yet been told of.
printf '// SPDX-License-Identifier: MIT\nint  twice( int a ){return 2*a;}\n' >"$tree/src/format.cc"
printf '// SPDX-License-Identifier: MIT\nint ratio(int a)\n{\n    int zero = 0;\n    return a / zero;\n}\n' \
    >"$tree/src/divide.cc"
printf '#!/usr/bin/env bash\n# SPDX-License-Identifier: MIT\nunused=1\n' >"$tree/scripts/unused.sh"
# (Spelt in two pieces, so that this file itself passes the spelling check.)
typo=rec"ieved"
echo "The answer is $typo in one piece." >"$tree/MORE-NOTES"
printf '#!/usr/bin/env bash\necho unlicensed\n' >"$tree/scripts/unlicensed.sh"
printf '# SPDX-License-Identifier: MIT\ndef untyped(a):\n    return a\n' >"$tree/python/yakv2/loose.py"
rc=0
run_lint || rc=$?
[ "$rc" = 1 ] || fail "lint.sh on six faults exited $rc, not 1: $(cat "$work/out" "$work/err")"
[ "$(grep -cE '^   findings, [0-9]+\.[0-9] s$' "$work/out")" = 6 ] ||
    fail "not six checks with findings: $(cat "$work/out")"
for want in 'src/format.cc:2' 'divide.cc:5:.*clang-analyzer-core.DivideZero' 'SC2034' \
    "MORE-NOTES:1: $typo" 'scripts/unlicensed.sh: no SPDX' 'loose.py:2: error: Function is missing'; do
    grep -qE "$want" "$work/out" "$work/err" || fail "lint.sh did not report $want: $(cat "$work/out" "$work/err")"
done
grep -q 'lint: findings in 6 check(s)' "$work/err" || fail "no count of the checks: $(cat "$work/err")"
echo "lint_test: the clean tree passes, each fault is found, with no program missing"
