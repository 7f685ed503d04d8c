#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks Debian's OpenSSH server and dropbear into a cache folder, without
# installing them: no daemon is started and no maintainer script runs.
#   fetch-servers.sh [DIR]     (default: tests/.cache/ssh-servers)
# Leaves DIR/usr/sbin/sshd and DIR/usr/sbin/dropbear; DIR/ok marks a complete
# unpack. Failure is not fatal for the suite: the SSH tests then skip.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-$here/../.cache/ssh-servers}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ -f "$dir/ok" ] && exit 0

packages=(openssh-server dropbear-bin libwrap0 libtomcrypt1 libtommath1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get download "${packages[@]}" >/dev/null 2>&1; then
    # The package lists may be stale or missing on a fresh machine.
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq >/dev/null 2>&1 || true
    fi
    apt-get download "${packages[@]}" >/dev/null || {
        echo "fetch-servers: cannot download ${packages[*]}" >&2
        exit 1
    }
fi
for deb in ./*.deb; do
    dpkg -x "$deb" "$dir"
done
[ -x "$dir/usr/sbin/sshd" ] && [ -x "$dir/usr/sbin/dropbear" ] || {
    echo "fetch-servers: the packages did not contain sshd and dropbear" >&2
    exit 1
}
touch "$dir/ok"
echo "fetch-servers: unpacked sshd and dropbear into $dir"
