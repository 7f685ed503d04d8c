#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the target's libraries from Debian's packages for ARCH into a
# sysroot for cmake/toolchains/ARCH.cmake: the headers and libraries of zlib,
# libssh and GoogleTest to build against, and the shared libraries they and
# the C++ runtime need, down to the dynamic loader, to run under qemu-user.
#   cross-sysroot.sh ARCH [DIR]    (ARCH: armhf, arm64, mipsel or s390x; default DIR:
#                                   .cache/sysroot/ARCH)
# The packages are unpacked, never installed: the target's -dev packages
# cannot be installed beside the build machine's own. As root, adds ARCH to
# dpkg's foreign architectures (so apt can download its packages) when it is
# missing. DIR/ok marks a complete unpack.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=${1:?usage: cross-sysroot.sh armhf|arm64|mipsel|s390x [DIR]}
case $arch in
armhf | arm64 | mipsel | s390x) ;;
*) echo "cross-sysroot: no toolchain file for $arch" >&2; exit 2 ;;
esac
dir=${2:-$here/../.cache/sysroot/$arch}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ -f "$dir/ok" ] && exit 0

apt_opts=(-o DPkg::Lock::Timeout=600)
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    [ "$(id -u)" = 0 ] || { echo "cross-sysroot: run as root to add the $arch architecture" >&2; exit 1; }
    dpkg --add-architecture "$arch"
    apt-get "${apt_opts[@]}" update -qq
fi

# What the build links against; their run-time closure is worked out below
# rather than listed, so it follows the distribution's package names.
dev=(zlib1g-dev libssh-dev libgtest-dev)
runtime_roots=(zlib1g libssh-4 libstdc++6)
closure() {
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances "${runtime_roots[@]/%/:$arch}" 2>/dev/null |
        sed -n "s/^\([a-z0-9][a-z0-9.+-]*\):$arch\$/\1/p" | sort -u
}
runtime=$(closure)
if [ -z "$runtime" ] && [ "$(id -u)" = 0 ]; then
    # The package lists may be stale or missing on a fresh machine.
    apt-get "${apt_opts[@]}" update -qq
    runtime=$(closure)
fi
[ -n "$runtime" ] || { echo "cross-sysroot: apt knows no $arch packages" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt drops to its own user to download; let it write here.
chmod 0777 "$work"
cd "$work"
# shellcheck disable=SC2046,SC2086 # one package name a word
apt-get "${apt_opts[@]}" download "${dev[@]/%/:$arch}" $(printf "%s:$arch " $runtime) >/dev/null || {
    echo "cross-sysroot: cannot download the $arch packages" >&2
    exit 1
}
for deb in ./*.deb; do
    dpkg -x "$deb" "$dir"
done
# Links to absolute paths (libz.so -> /lib/...) would point into the build
# machine's root: make them point inside the sysroot.
find "$dir" -type l -lname '/*' | while read -r link; do
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dir$(readlink "$link")")" "$link"
done
touch "$dir/ok"
echo "cross-sysroot: unpacked $(ls ./*.deb | wc -l) $arch packages into $dir"
