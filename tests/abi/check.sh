#!/usr/bin/env bash
# Checks of the built library as a caller sees it. Exit 77 means skipped.
#   check.sh symbols LIB EXPORTS    dynamic symbols == the interface list, both ways
#   check.sh needed LIB SANITIZED   run-time needs: only libc, libz, libssh; no C++ runtime
#   check.sh layout C_PROG CXX_PROG the public records look the same from C and C++
#   check.sh install BUILD_DIR SRC_DIR SANITIZED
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
    lib=$2 exports=$3
    actual=$("$nm" -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u)
    if ! diff -u <(sort -u "$exports") <(echo "$actual"); then
        echo "exported symbols differ from $exports ('-' missing, '+' extra)"
        exit 1
    fi
    # The two globals are data, everything else a function.
    "$nm" -D --defined-only "$lib" | awk '
        $3 ~ /^(debug_level|log_name)@/ { if ($2 != "D" && $2 != "B") { print "not data: " $3; bad = 1 } next }
        $2 != "A" && $2 != "T" { print "not a function: " $3; bad = 1 }
        END { exit bad }'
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
    build=$2 src=$3 sanitized=$4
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
int main(void)
{
    ClientSource src;
    client_source_dummy_init(&src);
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
    LD_LIBRARY_PATH="$tmp/prefix/$libdir" "${run[@]}" "$tmp/by-pkg-config"
    # find_package
    mkdir "$tmp/cmake-consumer"
    cp "$tmp/consumer.c" "$tmp/cmake-consumer/"
    cat >"$tmp/cmake-consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(yakv2 REQUIRED)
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
    cmake -S "$tmp/cmake-consumer" -B "$tmp/cmake-build" "${generator[@]}" "${found[@]}" >/dev/null
    cmake --build "$tmp/cmake-build" >/dev/null
    "${run[@]}" "$tmp/cmake-build/consumer"
    echo "installed and consumed through pkg-config and find_package"
    ;;
*)
    echo "usage: $0 symbols|needed|layout|install ..." >&2
    exit 2
    ;;
esac
