#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs, as root on Debian, the packages a purpose needs, and says which
# while it does. Does nothing when all of them are already there.
#   install-deps.sh [PURPOSE...] [PACKAGE...]
#   install-deps.sh --list [PURPOSE...]   prints their packages, one a line
# PURPOSE is one of:
#   demo    build the library and the tools, and run scripts/run-example.sh
#   tests   the whole suite of scripts/test.sh (the default when none is named)
#   lint    scripts/lint.sh (its tidy check configures a build, as the demo's)
#   bench   bench/run.sh (the tests' packages and gnuplot; --bench says the same)
#   cross   scripts/cross-test.sh: qemu-user and Debian's cross compilers for armhf, arm64,
#           mipsel and s390x
# Further packages may be named after the purposes.
set -euo pipefail

# The packages of a purpose, one word each.
packages_for() {
    local demo="g++ cmake ninja-build pkg-config zlib1g-dev libssh-dev man-db iproute2 util-linux"
    local tests="$demo binutils git openssh-client libgtest-dev libgmock-dev jq tshark
        clang-14 libclang-rt-14-dev llvm-14 valgrind strace
        python3 python3-pytest python3-setuptools nftables abigail-tools
        libevent-dev libglib2.0-dev libuv1-dev libsystemd-dev"
    case $1 in
    demo) echo "$demo" ;;
    tests) echo "$tests" ;;
    lint) echo "$demo git clang-format-14 clang-tidy-14 shellcheck codespell python3-mypy" ;;
    bench) echo "$tests gnuplot-nox" ;;
    cross) echo "$tests qemu-user-static g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
        g++-mipsel-linux-gnu g++-s390x-linux-gnu" ;;
    esac
}

purposes=()
packages=()
only_list=0
while [ "$#" -gt 0 ]; do
    case $1 in
    demo | tests | lint | bench | cross) purposes+=("$1") ;;
    --bench) purposes+=(bench) ;;
    --list) only_list=1 ;;
    -*) echo "install-deps: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
    shift
done
[ "${#purposes[@]}" -gt 0 ] || purposes=(tests)
for purpose in "${purposes[@]}"; do
    read -r -a list <<<"$(packages_for "$purpose" | tr '\n' ' ')"
    packages+=("${list[@]}")
done
packages+=("$@")
if [ "$only_list" = 1 ]; then
    printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    case " ${missing[*]} " in *" $p "*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing for ${purposes[*]}: ${missing[*]}; run this script as root" >&2
    exit 1
fi
echo "install-deps: installing for ${purposes[*]}: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
# One line per package as it is set up, and the total it takes on disk.
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}" |
    sed -n -e 's/^After this operation, \(.*\) of additional disk space will be used\./install-deps: \1 on disk/p' \
        -e 's/^Setting up \([^ ]*\) .*/install-deps: set up \1/p'
