#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of the built library as a caller sees it. Exit 77 means skipped.
#   check.sh symbols LIB MAP INCLUDE  the headers' export markers == the version script ==
#                                    the dynamic symbols, each in its node; no declaration unmarked
#   check.sh needed LIB SANITIZED   run-time needs: only libc, libz, libssh; no C++ runtime
#   check.sh layout C_PROG CXX_PROG the public records look the same from C and C++
#   check.sh install BUILD_DIR SRC_DIR SANITIZED TRACE VERSION   pkg-config and find_package work
#                                    for the whole interface; both tell TRACE and VERSION
#   check.sh subproject SRC_DIR     add_subdirectory brings the library alone
#   check.sh adapters INCLUDE       each event-loop adapter compiles as C11 and C++ with its
#                                    library's pkg-config flags, and declares nothing but
#                                    static inline functions
# A cross build says how to reach the target through the environment:
#   YAKV2_EMULATOR   runs a target program (qemu-ARCH-static -L SYSROOT)
#   NM, READELF      the target's binutils
#   YAKV2_CC, YAKV2_LDFLAGS, YAKV2_TOOLCHAIN_FILE, YAKV2_PKG_CONFIG_LIBDIR
#                    how a caller compiles and links for the target
set -euo pipefail
nm=${NM:-nm}
readelf=${READELF:-readelf}
# shellcheck disable=SC2206 # a command and its arguments
run=(${YAKV2_EMULATOR:-})

skip() {
    echo "SKIPPED: $*"
    exit 77
}
need() {
    command -v "$1" >/dev/null || skip "$1 is not installed"
}

case $1 in
symbols)
    need "$nm"
    need gcc
    lib=$2 map=$3 include=$4
    # The interface as the headers mark it, and as the version script
    # lists it: "name node" per line. Each marker names its node.
    marked=$(grep -rhE '^YAKV2_EXPORT(_[0-9]+_[0-9]+)? ' "$include" |
        sed -E 's/^YAKV2_EXPORT(_([0-9]+)_([0-9]+))? (([^(;]*[^A-Za-z0-9_(;])?)([A-Za-z_][A-Za-z0-9_]*) *[(;].*/\6 YAKV2_\2.\3/
            s/ YAKV2_\.$/ YAKV2_1/' | sort)
    listed=$(awk '/^[A-Za-z_][A-Za-z0-9_.]* *\{/ { node = $1 }
        /^ +[A-Za-z_][A-Za-z0-9_]*;$/ { sub(/;/, "", $1); print $1, node }' "$map" | sort)
    if ! diff -u <(echo "$marked") <(echo "$listed"); then
        echo "$map differs from the export markers ('-' marked only, '+' listed only)"
        exit 1
    fi
    # Each later node inherits the one written before it, as the script says.
    chain=$(awk '/^[A-Za-z_][A-Za-z0-9_.]* *\{/ { if (prev != "") want[$1] = prev; prev = $1; node = $1 }
        /^\} *[A-Za-z_][A-Za-z0-9_.]* *;$/ { p = $2; sub(/;/, "", p)
            if (p != want[node]) print node " inherits " p ", not " want[node] }' "$map")
    [ -z "$chain" ] || { echo "$map: $chain"; exit 1; }
    # Every function the compiler sees declared in the headers, marked or
    # not, except the inline operations: a declaration without its marker
    # would be missing from both lists above. The event-loop adapters need
    # their libraries' headers; the adapters check covers them.
    tmp=$(mktemp -d /tmp/yakv2-symbols.XXXXXX)
    trap 'rm -rf "$tmp"' EXIT
    find "$include" -name '*.h' -not -path '*/adapters/*' | sed 's/.*/#include "&"/' >"$tmp/all.c"
    gcc -std=c11 -I"$include" -fsyntax-only -aux-info "$tmp/aux" "$tmp/all.c"
    declared=$(awk -v dir="$include/" 'index($2, dir) == 1 && $4 != "static" {
            sub(/ *\(.*/, ""); sub(/.* \**/, ""); print }' "$tmp/aux" | sort -u)
    unmarked=$(comm -23 <(echo "$declared") <(echo "$marked" | cut -d' ' -f1 | sort))
    if [ -n "$unmarked" ]; then
        echo "declared in the headers without an export marker: $unmarked"
        exit 1
    fi
    # Each exported symbol with the version it is the default of (name@@node).
    actual=$("$nm" -D --defined-only "$lib" | awk '$2 != "A" { n = index($3, "@@")
            print (n ? substr($3, 1, n - 1) " " substr($3, n + 2) : $3 " (none)") }' | sort -u)
    if ! diff -u <(echo "$marked") <(echo "$actual"); then
        echo "exported symbols or their versions differ from the headers ('-' missing, '+' extra)"
        exit 1
    fi
    # Variables are data, everything else a function.
    data=$(grep -rhE '^YAKV2_EXPORT(_[0-9]+_[0-9]+)? extern ' "$include" | sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*) *;.*/\1/')
    "$nm" -D --defined-only "$lib" | awk -v data="$(echo $data)" '
        BEGIN { n = split(data, d, " "); for (i = 1; i <= n; i++) is_data[d[i]] = 1 }
        $2 == "A" { next }
        { name = $3; sub(/@.*/, "", name) }
        is_data[name] { if ($2 != "D" && $2 != "B") { print "not data: " name; bad = 1 } next }
        $2 != "T" { print "not a function: " name; bad = 1 }
        END { exit bad }'
    echo "$(echo "$marked" | wc -l) names: marked in the headers, listed, declared and exported in their nodes"
    ;;
needed)
    need "$readelf"
    need "$nm"
    lib=$2 sanitized=$3
    bad=0
    # A C++ runtime dependency shows up as undefined symbols even when the
    # sanitizers add their own libraries.
    cxx=$("$nm" -D --undefined-only "$lib" | awk '{ print $NF }' | grep -E '^(_Z|__cxa_|__gxx_)' | grep -v '^__cxa_finalize' || true)
    if [ -n "$cxx" ]; then
        echo "needs the C++ runtime: $cxx"
        bad=1
    fi
    needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    echo "NEEDED: $needed"
    if [ "$sanitized" = ON ]; then
        [ "$bad" = 0 ] || exit 1
        skip "sanitizer build adds libasan and libubsan to NEEDED"
    fi
    for n in $needed; do
        case $n in
        libc.so.* | libz.so.* | libssh.so.*) ;;
        *) echo "unexpected NEEDED entry: $n"; bad=1 ;;
        esac
    done
    exit "$bad"
    ;;
layout)
    # Each program must run: two failures would print the same nothing.
    c_out=$("${run[@]}" "$2") || { echo "$2 failed"; exit 1; }
    cxx_out=$("${run[@]}" "$3") || { echo "$3 failed"; exit 1; }
    [ -n "$c_out" ] || { echo "$2 printed nothing"; exit 1; }
    diff -u <(echo "$c_out") <(echo "$cxx_out")
    ;;
install)
    build=$2 src=$3 sanitized=$4 trace=$5 version=$6
    [ "$sanitized" != ON ] || skip "a sanitized library needs its runtime in every consumer"
    cc=${YAKV2_CC:-cc}
    need pkg-config
    need "$cc"
    tmp=$(mktemp -d /tmp/yakv2-install.XXXXXX)
    trap 'rm -rf "$tmp"' EXIT
    cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
    cd "$tmp/prefix"
    for f in include/yakv2/{log,client-io,checksum,export}.h include/yakv2/yak/{yak,client}.h \
        include/yakv2/lux/{lux,client}.h; do
        [ -f "$f" ] || { echo "missing $f"; exit 1; }
    done
    pc=$(find . -name yakv2.pc)
    config=$(find . -name yakv2Config.cmake)
    lib=$(find . -name 'libyakv2.so.*.*')
    [ -n "$pc" ] && [ -n "$config" ] && [ -n "$lib" ] || { echo "missing yakv2.pc, yakv2Config.cmake or the library"; exit 1; }
    libdir=$(dirname "$lib")
    cat >"$tmp/consumer.c" <<'C'
#include <yakv2/client-io.h>
#include <yakv2/log.h>
static int handler(void *context, int level, const char *function, int line, const char *text)
{
    (void)level, (void)function, (void)line, (void)text;
    return context != 0;
}
int main(int argc, char **argv)
{
    ClientSource src;
    void *context = 0;
    client_source_dummy_init(&src);
    /* The 1.1 names: the switch says whether the build traces (argv[1]). */
    yakv2_set_trace(1);
    if (yakv2_trace() != (argc > 1 && argv[1][1] == 'N'))
        return 2;
    if (yakv2_set_log_handler(handler, &src) != 0 || yakv2_get_log_handler(&context) != handler ||
        context != &src)
        return 3;
    return client_source_getsize(&src) == 0 && debug_level == 999 ? 0 : 1;
}
C
    # pkg-config
    if [ -n "${YAKV2_PKG_CONFIG_LIBDIR:-}" ]; then
        export PKG_CONFIG_LIBDIR=$YAKV2_PKG_CONFIG_LIBDIR
        unset PKG_CONFIG_SYSROOT_DIR
    fi
    flags=$(PKG_CONFIG_PATH="$tmp/prefix/$(dirname "$pc")" pkg-config --cflags --libs yakv2)
    # shellcheck disable=SC2086 # flags are words
    "$cc" -std=c11 -Wall -Werror -o "$tmp/by-pkg-config" "$tmp/consumer.c" $flags ${YAKV2_LDFLAGS:-}
    said=$(PKG_CONFIG_PATH="$tmp/prefix/$(dirname "$pc")" pkg-config --variable=trace yakv2)
    [ "$said" = "$trace" ] || { echo "yakv2.pc says trace=$said for a YAKV2_TRACE=$trace build"; exit 1; }
    said=$(PKG_CONFIG_PATH="$tmp/prefix/$(dirname "$pc")" pkg-config --modversion yakv2)
    [ "$said" = "$version" ] || { echo "yakv2.pc says version $said, the build $version"; exit 1; }
    LD_LIBRARY_PATH="$tmp/prefix/$libdir" "${run[@]}" "$tmp/by-pkg-config" "$trace"
    # find_package
    mkdir "$tmp/cmake-consumer"
    cp "$tmp/consumer.c" "$tmp/cmake-consumer/"
    cat >"$tmp/cmake-consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
# The interface used is the 1.1 one.
find_package(yakv2 1.1 REQUIRED)
if(NOT yakv2_TRACE STREQUAL EXPECTED_TRACE)
  message(FATAL_ERROR "yakv2_TRACE is '${yakv2_TRACE}', the build says ${EXPECTED_TRACE}")
endif()
if(NOT yakv2_VERSION STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "yakv2_VERSION is '${yakv2_VERSION}', the build says ${EXPECTED_VERSION}")
endif()
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE yakv2::yakv2)
CM
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    # A cross toolchain looks for packages in its sysroot only, so the
    # package's folder is named outright there.
    found=(-DCMAKE_PREFIX_PATH="$tmp/prefix")
    if [ -n "${YAKV2_TOOLCHAIN_FILE:-}" ]; then
        found=(-DCMAKE_TOOLCHAIN_FILE="$YAKV2_TOOLCHAIN_FILE" -Dyakv2_DIR="$tmp/prefix/$(dirname "$config")")
    fi
    cmake -S "$tmp/cmake-consumer" -B "$tmp/cmake-build" "${generator[@]}" "${found[@]}" \
        -DEXPECTED_TRACE="$trace" -DEXPECTED_VERSION="$version" >/dev/null
    cmake --build "$tmp/cmake-build" >/dev/null
    "${run[@]}" "$tmp/cmake-build/consumer" "$trace"
    echo "installed and consumed through pkg-config and find_package"
    ;;
subproject)
    # Pulled into another build, the project adds its library and nothing
    # else: no test, no example, no test framework to find.
    src=$2
    tmp=$(mktemp -d /tmp/yakv2-subproject.XXXXXX)
    trap 'rm -rf "$tmp"' EXIT
    mkdir "$tmp/parent"
    cat >"$tmp/parent/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.21)
project(parent C CXX)
add_subdirectory("$src" yakv2)
CM
    need ninja
    cmake -S "$tmp/parent" -B "$tmp/build" -G Ninja >"$tmp/configure.log" 2>&1 ||
        { cat "$tmp/configure.log"; exit 1; }
    targets=$(ninja -C "$tmp/build" -t targets all | sed -nE 's/^([^:]+): .*/\1/p')
    echo "$targets" | grep -qx yakv2 || { echo "no yakv2 target in: $targets"; exit 1; }
    extra=$(echo "$targets" | grep -E 'test|example|peer|responder|bench' || true)
    if [ -n "$extra" ] || [ -f "$tmp/build/yakv2/CTestTestfile.cmake" ]; then
        echo "a parent build gets more than the library: $extra"
        exit 1
    fi
    echo "as a subproject: the library alone"
    ;;
adapters)
    include=$2
    need gcc
    need g++
    need pkg-config
    tmp=$(mktemp -d /tmp/yakv2-adapters.XXXXXX)
    trap 'rm -rf "$tmp"' EXIT
    checked=() missing=()
    # Each header and the library whose headers it needs; the core needs none.
    for pair in loop: glib:glib-2.0 libuv:libuv libevent:libevent_core sd-event:libsystemd; do
        header=${pair%%:*} module=${pair#*:}
        flags=
        if [ -n "$module" ]; then
            if ! flags=$(pkg-config --cflags "$module" 2>/dev/null); then
                missing+=("$header ($module)")
                continue
            fi
        fi
        printf '#include <yakv2/adapters/%s.h>\nint main(void) { return 0; }\n' "$header" >"$tmp/$header.c"
        cp "$tmp/$header.c" "$tmp/$header.cc"
        # shellcheck disable=SC2086 # flags are words
        # A strict C11 caller names the POSIX it uses, as libuv.h needs.
        gcc -std=c11 -D_POSIX_C_SOURCE=200809L -Wall -Wextra -Werror -pedantic -I"$include" $flags -fsyntax-only \
            -aux-info "$tmp/$header.aux" "$tmp/$header.c" || { echo "$header.h does not compile as C11"; exit 1; }
        # shellcheck disable=SC2086
        g++ -std=c++17 -Wall -Wextra -Werror -pedantic -I"$include" $flags -fsyntax-only \
            "$tmp/$header.cc" || { echo "$header.h does not compile as C++"; exit 1; }
        exported=$(awk -v dir="$include/yakv2/adapters/" 'index($2, dir) == 1 && $4 != "static"' "$tmp/$header.aux")
        [ -z "$exported" ] || { echo "$header.h declares more than static inline functions: $exported"; exit 1; }
        checked+=("$header")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        # CI installs every library for the build machine (scripts/install-deps.sh):
        # none may go unchecked there, except in a cross build's sysroot.
        if [ "${CI:-}" = true ] && [ -z "${YAKV2_EMULATOR:-}" ]; then
            echo "missing in CI: ${missing[*]}"
            exit 1
        fi
        echo "compiled: ${checked[*]}"
        skip "not installed: ${missing[*]}"
    fi
    echo "each adapter compiled as C11 and C++, static inline only: ${checked[*]}"
    ;;
*)
    echo "usage: $0 symbols|needed|layout|install|subproject|adapters ..." >&2
    exit 2
    ;;
esac
