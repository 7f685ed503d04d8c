#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The lint stage: prints every finding of every check, and fails when there
# is any.
#   lint.sh [--fix] [BUILD_DIR]
#   format    clang-format (the committed .clang-format) over src/ include/
#             tools/ tests/ bench/ examples/
#   tidy      clang-tidy (the committed .clang-tidy) over the sources of src/
#             and tools/, with BUILD_DIR's compile_commands.json (default
#             build-lint, configured here without the tests when it has
#             none)
#   shell     shellcheck over every shell script
#   spelling  codespell over the tracked text, but for the words in
#             .codespell-ignore-words: log texts that keep their spelling
#   licence   an "SPDX-License-Identifier: MIT" line near the top of every
#             source, header, script and CMake file
#   types     mypy --strict over the Python package (it ships py.typed)
# --fix rewrites what is mechanical (clang-format -i, the missing SPDX
# lines, each in its file's comment syntax), then checks as usual.
# scripts/install-deps.sh lint installs the tools.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

fix=0
if [ "${1:-}" = --fix ]; then
    fix=1
    shift
fi
build=${1:-build-lint}
clang_format=$(command -v clang-format-14 || command -v clang-format || true)
clang_tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
jobs=$(nproc)

findings=0
# The time in microseconds, from bash itself (its decimal point is the
# locale's, hence the digits only).
now_us() {
    echo "${EPOCHREALTIME//[!0-9]/}"
}
stage() {
    printf '== lint: %s\n' "$1"
    stage_start=$(now_us)
}
stage_end() {
    local status=$1 took=$(($(now_us) - stage_start))
    printf '   %s, %d.%d s\n' "$([ "$status" = 0 ] && echo clean || echo findings)" \
        $((took / 1000000)) $((took / 100000 % 10))
    [ "$status" = 0 ] || findings=$((findings + 1))
}
need() {
    [ -n "$1" ] || {
        echo "lint: $2 is not installed (bash scripts/install-deps.sh lint)" >&2
        exit 2
    }
}
need "$clang_format" clang-format
need "$clang_tidy" clang-tidy
need "$(command -v shellcheck)" shellcheck
need "$(command -v codespell)" codespell
/usr/bin/python3 -m mypy --version >/dev/null 2>&1 || need "" mypy

# What git tracks, and what it has not been told to ignore (new files).
tracked() {
    git ls-files --cached --others --exclude-standard -- "$@" | while read -r f; do
        [ -f "$f" ] && printf '%s\n' "$f"
    done
}

stage format
mapfile -t cxx < <(tracked 'src/*.c' 'src/*.cc' 'src/*.h' 'include/*.h' 'tools/*.c' 'tools/*.cc' \
    'tools/*.h' 'tests/*.c' 'tests/*.cc' 'tests/*.h' 'bench/*.c' 'bench/*.cc' 'bench/*.h' \
    'examples/*.c' 'examples/*.h')
[ "$fix" = 1 ] && "$clang_format" -i --style=file "${cxx[@]}"
"$clang_format" --dry-run -Werror --style=file "${cxx[@]}"
stage_end $?

stage tidy
if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null ||
        { echo "lint: cannot configure $build" >&2; exit 2; }
fi
mapfile -t tidy < <(tracked 'src/*.cc' 'tools/*.cc')
# g++'s options that clang does not know are no finding of the code. One
# file a run: clang-tidy 14 carries the va_list checker's state from one file
# into the next of the same run, and then reports a va_start'ed list in the
# second as uninitialised, so what it found depended on how files were grouped.
printf '%s\n' "${tidy[@]}" |
    xargs -P "$jobs" -n 1 "$clang_tidy" -p "$build" --quiet --warnings-as-errors='*' \
        --extra-arg=-Wno-unknown-warning-option 2> >(grep -v '^[0-9]* warnings\? generated\.$' >&2)
stage_end $?

stage shell
mapfile -t shells < <(tracked '*.sh')
# Warnings and errors: the info and style notes are taste, not faults.
shellcheck -x -P SCRIPTDIR --severity=warning "${shells[@]}"
stage_end $?

stage spelling
mapfile -t texts < <(tracked | grep -v -e '^tests/fuzz/corpus/' -e '\.pcapng$' -e '\.png$' \
    -e '^\.codespell-ignore-words$')
codespell --ignore-words .codespell-ignore-words "${texts[@]}"
stage_end $?

stage licence
# The comment that carries the line in each kind of file, by its name.
comment_of() {
    case $1 in
    include/*.h | *.c) echo '/* SPDX-License-Identifier: MIT */' ;;
    *.cc | *.h) echo '// SPDX-License-Identifier: MIT' ;;
    *.lua) echo '-- SPDX-License-Identifier: MIT' ;;
    *) echo '# SPDX-License-Identifier: MIT' ;;
    esac
}
mapfile -t licensed < <(tracked '*.c' '*.cc' '*.h' '*.sh' '*.lua' '*.py' '*.toml' '*.cmake' '*.cmake.in' \
    '*CMakeLists.txt' 'debian/rules')
missing=0
for f in "${licensed[@]}"; do
    head -n 5 "$f" | grep -q 'SPDX-License-Identifier: MIT' && continue
    if [ "$fix" = 1 ]; then
        line=$(comment_of "$f")
        if head -n 1 "$f" | grep -q '^#!'; then
            sed -i "1a $line" "$f"
        else
            sed -i "1i $line" "$f"
        fi
        echo "$f: SPDX line added"
    else
        echo "$f: no SPDX-License-Identifier: MIT line in its first five lines"
        missing=1
    fi
done
stage_end "$missing"

stage types
(cd python && /usr/bin/python3 -m mypy --strict --cache-dir=/dev/null yakv2)
stage_end $?

if [ "$findings" != 0 ]; then
    hint="; bash scripts/lint.sh --fix rewrites what is mechanical"
    [ "$fix" = 1 ] && hint=
    echo "lint: findings in $findings check(s)$hint" >&2
    exit 1
fi
echo "lint: clean"
