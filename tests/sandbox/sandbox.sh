#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a private mount and network namespace, where the fixed
# system paths the library talks to belong to the test:
#   /dev          a tmpfs with null, zero, full, random, urandom, tty and pts
#                 bound back; /dev/console is a regular file; /dev/log is free
#                 for the test to bind
#   /etc          an overlay whose upper layer is a tmpfs, so the test may
#                 create /etc/dropbear or edit /etc files
#   network       only loopback, up; 127.0.0.1:20002 and :22 are the test's
# Exits 77 (skipped) with the reason when the sandbox cannot be built: what
# unshare itself said, and the way out where there is a known one.
set -euo pipefail

skip() {
    echo "SKIPPED: $*" >&2
    exit 77
}

if [ "${YAKV2_SANDBOX:-}" = 1 ]; then
    # Already inside: build the private views, then run the command.
    state=$1
    shift
    mount --make-rprivate /
    mount -t tmpfs -o mode=755 tmpfs "$state"
    mkdir -p "$state/olddev" "$state/etc-upper" "$state/etc-work"
    mount --rbind /dev "$state/olddev"
    mount -t tmpfs -o mode=755 tmpfs /dev
    for d in null zero full random urandom tty; do
        touch "/dev/$d"
        mount --bind "$state/olddev/$d" "/dev/$d"
    done
    mkdir -p /dev/pts /dev/shm
    mount --bind "$state/olddev/pts" /dev/pts
    ln -sf pts/ptmx /dev/ptmx
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm
    ln -s /proc/self/fd /dev/fd
    ln -s /proc/self/fd/0 /dev/stdin
    ln -s /proc/self/fd/1 /dev/stdout
    ln -s /proc/self/fd/2 /dev/stderr
    : > /dev/console
    chmod 0644 /dev/console
    mount -t overlay overlay \
        -o "lowerdir=/etc,upperdir=$state/etc-upper,workdir=$state/etc-work" /etc
    ip link set lo up
    exec "$@"
fi

[ "$#" -ge 1 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "needs root for a private mount and network namespace"
command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
if ! refusal=$(unshare --mount --net true 2>&1); then
    why="unshare fails: ${refusal:-it says nothing}"
    # unshare makes every mount private in the new namespace, starting with
    # the one at /: in a chroot, / is usually a plain directory and that step
    # fails (EINVAL). Binding the chroot onto itself makes it a mount point.
    if [[ $refusal == *propagation* ]] || ! mountpoint -q / 2>/dev/null; then
        why+="; / is not a mount point, as in a chroot: run mount --rbind ROOT ROOT"
        why+=" outside it (ROOT being the chroot's directory), then enter it again"
    fi
    skip "$why"
fi

state=$(mktemp -d /tmp/yakv2-sandbox.XXXXXX)
trap 'rmdir "$state" 2>/dev/null || true' EXIT
rc=0
YAKV2_SANDBOX=1 unshare --mount --net -- "$0" "$state" "$@" || rc=$?
exit "$rc"
