#!/usr/bin/env bash
# Installs, as root on Debian, every package the build and the tests need.
# Does nothing when all of them are already there.
#   install-deps.sh [--bench] [PACKAGE...]
# --bench adds what bench/run.sh needs; further packages may be named
# (scripts/cross-test.sh names its cross compilers).
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config binutils git
    zlib1g-dev libssh-dev openssh-client
    libgtest-dev libgmock-dev
    iproute2 util-linux
    man-db jq
    tshark
    libevent-dev
    clang-14 libclang-rt-14-dev llvm-14 valgrind
)
if [ "${1:-}" = --bench ]; then
    packages+=(gnuplot-nox)
    shift
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
