#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of the built library as a caller sees it. Exit 77 means skipped.
#   check.sh symbols LIB MAP INCLUDE  the headers' export markers == the version script ==
#                                    the dynamic symbols, each in its node; no declaration unmarked
#   check.sh needed LIB SANITIZED SSH  run-time needs: only libc, libz, libssh (none without
#                                    SSH); no C++ runtime
#   check.sh layout C_PROG CXX_PROG the public records look the same from C and C++
#   check.sh install BUILD_DIR SRC_DIR SANITIZED TRACE VERSION   pkg-config and find_package work
#                                    for the whole interface; both tell TRACE and VERSION
#   check.sh subproject SRC_DIR     add_subdirectory brings the library alone
#   check.sh abi LIB BASELINE_DIR VERSION  abidiff against the last release's recorded ABI:
#                                    additions are listed, an incompatible change fails
#   check.sh static BUILD_DIR MAP SSH  libyakv2.a: only the interface's names and the library's
#                                    namespace are global; a program links it through
#                                    pkg-config --static and through yakv2::yakv2_static, and runs
#   check.sh adapters INCLUDE       each event-loop adapter compiles as C11 and C++ with its
#                                    library's pkg-config flags, and declares nothing but
#                                    static inline functions
# A cross build says how to reach the target through the environment:
#   YAKV2_EMULATOR   runs a target program (qemu-ARCH-static -L SYSROOT)
#   NM, READELF      the target's binutils
#   YAKV2_CC, YAKV2_LDFLAGS, YAKV2_TOOLCHAIN_FILE, YAKV2_PKG_CONFIG_LIBDIR
#                    how a caller compiles and links for the target
#   YAKV2_LIBRARY_DIRS  where the target's own libraries (libssh, zlib) are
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
# build_consumer SRC OUT PREFIX [CMAKE_ARG...]: configures and builds the
# CMake project SRC into OUT against the package installed under PREFIX.
build_consumer() {
    local src=$1 out=$2 prefix=$3
    shift 3
    local generator=() found=(-DCMAKE_PREFIX_PATH="$prefix")
    command -v ninja >/dev/null && generator=(-G Ninja)
    # A cross toolchain looks for packages in its sysroot only, so the
    # package's folder is named outright there.
    if [ -n "${YAKV2_TOOLCHAIN_FILE:-}" ]; then
        found=(-DCMAKE_TOOLCHAIN_FILE="$YAKV2_TOOLCHAIN_FILE"
            -Dyakv2_DIR="$(dirname "$(find "$prefix" -name yakv2Config.cmake)")")
    fi
    cmake -S "$src" -B "$out" "${generator[@]}" "${found[@]}" "$@" >/dev/null
    cmake --build "$out" >/dev/null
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
    lib=$2 sanitized=$3 ssh=${4:-ON}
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
        echo "a sanitizer build adds its runtimes to NEEDED: only the C++ runtime is checked"
        exit "$bad"
    fi
    for n in $needed; do
        case $n in
        libc.so.* | libz.so.*) ;;
        libssh.so.*) [ "$ssh" = ON ] || { echo "NEEDED $n in a build without SSH"; bad=1; } ;;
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
    build_consumer "$tmp/cmake-consumer" "$tmp/cmake-build" "$tmp/prefix" \
        -DEXPECTED_TRACE="$trace" -DEXPECTED_VERSION="$version"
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
    # What the build makes, by the names in the build folder: the sources (and
    # the CMake files) outside it are named by their full paths, and the
    # checkout's path may contain any of the words looked for below.
    targets=$(ninja -C "$tmp/build" -t targets all | sed -nE 's/^([^:/][^:]*): .*/\1/p')
    echo "$targets" | grep -qx yakv2 || { echo "no yakv2 target in: $targets"; exit 1; }
    extra=$(echo "$targets" | grep -E 'test|example|peer|responder|bench' || true)
    if [ -n "$extra" ] || [ -f "$tmp/build/yakv2/CTestTestfile.cmake" ]; then
        echo "a parent build gets more than the library: $extra"
        exit 1
    fi
    echo "as a subproject: the library alone"
    ;;
abi)
    lib=$2 dir=$3 version=$4
    need abidiff
    need "$readelf"
    "$readelf" -S "$lib" | grep -q '\.debug_info' ||
        skip "no debug information in $lib: abidiff compares the types it describes"
    baselines=("$dir"/libyakv2-*.abi)
    [ "${#baselines[@]}" = 1 ] && [ -f "${baselines[0]}" ] ||
        { echo "want exactly one baseline in $dir, found: ${baselines[*]}"; exit 1; }
    baseline=${baselines[0]}
    base=${baseline##*/libyakv2-}
    base=${base%.abi}
    machine=$(sed -n "s/.*<abi-corpus .*architecture='\([^']*\)'.*/\1/p" "$baseline" | head -1)
    [ "$machine" = elf-amd-x86_64 ] || { echo "$baseline is not of x86-64 but of $machine"; exit 1; }
    "$readelf" -h "$lib" | grep -q 'X86-64' || skip "the baseline records the x86-64 library"
    # The baseline is a release's: of this major version, not newer than the
    # build, and without a name of a later version (it was not written from
    # a later tree under an older name).
    [ "${base%%.*}" = "${version%%.*}" ] || { echo "baseline $base is of another major version than $version"; exit 1; }
    [ "$(printf '%s\n' "$base" "$version" | sort -V | tail -1)" = "$version" ] ||
        { echo "baseline $base is newer than the build's version $version"; exit 1; }
    for node in $(grep -o "version='YAKV2_[0-9.]*'" "$baseline" | sed "s/.*YAKV2_\([0-9.]*\)'/\1/" | sort -u); do
        [ "$(printf '%s\n' "$node" "$base" | sort -V | tail -1)" = "$base" ] ||
            { echo "baseline $base has names of version $node: it was recorded from a later tree"; exit 1; }
    done
    status=0
    report=$(abidiff "$baseline" "$lib" 2>&1) || status=$?
    [ -z "$report" ] || echo "$report"
    # abidiff's status is a set of bits: 1 an error, 2 a usage error, 4 a
    # change, 8 a removal. A change of a record or of a signature is only a
    # 4, so what changed is read from the summary: only additions pass (a
    # record that grows at its end is a change too: callers embed some).
    if [ $((status & 3)) != 0 ]; then
        echo "abidiff could not compare (status $status)"
        exit 1
    fi
    broken=$(echo "$report" | grep -E 'changes summary:' | grep -E '[1-9][0-9]* (Removed|Changed)' || true)
    broken+=$(echo "$report" | grep -E '(SONAME|architecture) changed' || true)
    if [ $((status & 8)) != 0 ] || [ -n "$broken" ]; then
        echo "an incompatible change of the ABI against $base${broken:+: $broken}"
        exit 1
    fi
    if [ $((status & 4)) != 0 ]; then
        echo "compatible with $base; the additions are listed above"
    else
        echo "the same ABI as $base"
    fi
    ;;
static)
    build=$2 map=$3 ssh=$4
    cc=${YAKV2_CC:-cc}
    need pkg-config
    need "$cc"
    need "$nm"
    need "$readelf"
    tmp=$(mktemp -d /tmp/yakv2-static.XXXXXX)
    trap 'rm -rf "$tmp"' EXIT
    cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
    archive=$(find "$tmp/prefix" -name libyakv2.a)
    [ -n "$archive" ] || { echo "no libyakv2.a installed"; exit 1; }
    [ -n "$(find "$tmp/prefix" -name 'libyakv2.so.*.*')" ] || { echo "no libyakv2.so beside libyakv2.a"; exit 1; }
    # A program's own names may meet only the interface's. Everything else
    # global is in the library's namespace (with what is local to its
    # functions, such as an inline function's lambda: _ZZN5yakv2...), or is
    # one of the C++ library's own inline definitions (weak or unique: one
    # copy, whoever defines it).
    public=$(awk '/^ +[A-Za-z_][A-Za-z0-9_]*;$/ { sub(/;/, "", $1); print $1 }' "$map" | sort -u)
    stray=$("$nm" -g --defined-only "$archive" | awk 'NF == 3 { print $2, $3 }' |
        awk -v public="$(echo $public)" '
            BEGIN { n = split(public, p, " "); for (i = 1; i <= n; i++) ok[p[i]] = 1 }
            ok[$2] { next }
            $2 ~ /^_ZZ?N?K?5yakv2/ { next }
            ($1 == "W" || $1 == "V" || $1 == "u") && $2 ~ /^_ZN?K?St/ { next }
            { print $1, $2 }' | sort -u)
    if [ -n "$stray" ]; then
        echo "global symbols of libyakv2.a outside the interface and the namespace yakv2:"
        echo "$stray"
        exit 1
    fi
    pc_dir=$(dirname "$(find "$tmp/prefix" -name yakv2.pc)")
    if [ -n "${YAKV2_PKG_CONFIG_LIBDIR:-}" ]; then
        export PKG_CONFIG_LIBDIR=$YAKV2_PKG_CONFIG_LIBDIR
        unset PKG_CONFIG_SYSROOT_DIR
    fi
    libs=$(PKG_CONFIG_PATH=$pc_dir pkg-config --static --libs yakv2)
    echo "pkg-config --static --libs yakv2: $libs"
    want="-lz"
    [ "$ssh" = ON ] && want="-lssh $want"
    for l in $want; do
        case " $libs " in *" $l "*) ;; *) echo "a static link needs $l"; exit 1 ;; esac
    done
    # A LUX request to a socket of the program's own, and clients made and
    # freed: the archive's code runs, with zlib's and libssh's.
    cat >"$tmp/static.c" <<'C'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yakv2/client-io.h>
#include <yakv2/log.h>
#include <yakv2/lux/client.h>
#include <yakv2/yak/client.h>
/* Names a program may well have of its own. */
int usock(int type) { return type; }
int escaped(void) { return 0; }
int console_write(void) { return 0; }
int main(int argc, char **argv)
{
    static const char request[] = "static";
    char got[2048], port[8];
    struct sockaddr_in at;
    socklen_t len = sizeof(at);
    ClientSourceBuffer src;
    int ssh = argc > 1 && strcmp(argv[1], "ON") == 0;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&at, sizeof(at)) != 0 ||
        getsockname(fd, (struct sockaddr *)&at, &len) != 0)
        return 2;
    snprintf(port, sizeof(port), "%u", ntohs(at.sin_port));
    LuxClient *lux = lux_client_new("127.0.0.1", port);
    if (!lux)
        return 3;
    client_source_buffer_init(&src, request, sizeof(request) - 1);
    if (lux_client_send_request(lux, 16, &src.base) < 0)
        return 4;
    ssize_t n = recv(fd, got, sizeof(got), 0);
    lux_client_free(lux);
    close(fd);
    if (n != (ssize_t)(sizeof(LUX_HDR) + sizeof(request) - 1) ||
        memcmp(got + sizeof(LUX_HDR), request, sizeof(request) - 1) != 0)
        return 5;
    YakClient *direct = yak_client_new(NULL, NULL, 0, 0, NULL, NULL);
    YakClient *over_ssh = yak_client_new(NULL, NULL, 1, 0, NULL, NULL);
    if (!direct || (over_ssh != NULL) != ssh)
        return 6;
    yak_client_free(direct);
    if (over_ssh)
        yak_client_free(over_ssh);
    return usock(0) + escaped() + console_write();
}
C
    extra=()
    for dir in ${YAKV2_LIBRARY_DIRS:-}; do
        extra+=("-L$dir")
    done
    cflags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags yakv2)
    # -l:libyakv2.a takes the archive where the shared library lies beside it.
    # shellcheck disable=SC2086 # flags are words
    "$cc" -std=c11 -Wall -Werror -o "$tmp/by-pkg-config" "$tmp/static.c" $cflags "${extra[@]}" \
        ${libs/-lyakv2/-l:libyakv2.a} ${YAKV2_LDFLAGS:-}
    mkdir "$tmp/cmake-consumer"
    cp "$tmp/static.c" "$tmp/cmake-consumer/"
    cat >"$tmp/cmake-consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(yakv2 1.2 REQUIRED)
add_executable(consumer static.c)
target_link_libraries(consumer PRIVATE yakv2::yakv2_static)
CM
    build_consumer "$tmp/cmake-consumer" "$tmp/cmake-build" "$tmp/prefix"
    for prog in "$tmp/by-pkg-config" "$tmp/cmake-build/consumer"; do
        needed=$("$readelf" -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
        case " $needed" in *" libyakv2.so"*) echo "$prog needs the shared library: $needed"; exit 1 ;; esac
        "${run[@]}" "$prog" "$ssh" || { echo "$prog failed with status $?"; exit 1; }
    done
    echo "linked statically through pkg-config and find_package, and ran; NEEDED: $needed"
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
    echo "usage: $0 symbols|needed|layout|install|subproject|abi|static|adapters ..." >&2
    exit 2
    ;;
esac
