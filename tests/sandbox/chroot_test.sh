#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The sandbox in a root whose / is not a mount point, as in a chroot made by
# debootstrap, where unshare cannot make its namespaces. In a private mount
# namespace of its own, builds such a root (a plain directory on a tmpfs,
# with this machine's /usr, /etc, /dev, /proc and /sys and this checkout
# bound in) and checks, chrooted into it, that
#   sandbox.sh            skips (77) with unshare's own error and the way out
#   scripts/run-ctest.sh  on a project whose one test needs the sandbox, ends
#                         "INCOMPLETE: 1 test skipped because" that reason, 77
#   the way out works     after mount --rbind ROOT ROOT the sandbox is made
# Needs root; skips (77) otherwise. Everything it mounts goes with its
# namespace.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=bind-entry.sh
source "$src/tests/sandbox/bind-entry.sh"
export LC_ALL=C

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

if [ "${YAKV2_CHROOT_TEST:-}" != 1 ]; then
    [ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root, for a mount namespace and chroot" >&2; exit 77; }
    command -v unshare >/dev/null || { echo "SKIPPED: unshare (util-linux) is not installed" >&2; exit 77; }
    # Run in such a root itself, this test cannot make its own namespace.
    refusal=$(unshare --mount true 2>&1) || { echo "SKIPPED: unshare fails: $refusal" >&2; exit 77; }
    base=$(mktemp -d /tmp/yakv2-chroot.XXXXXX)
    trap 'rmdir "$base"' EXIT
    rc=0
    YAKV2_CHROOT_TEST=1 unshare --mount --propagation private -- bash "$0" "$base" || rc=$?
    exit "$rc"
fi

# Inside the private mount namespace.
base=$1
mount -t tmpfs -o mode=755 tmpfs "$base"
root=$base/root
mkdir -m 755 "$root"
mkdir -m 1777 "$root/tmp"
for d in bin sbin lib lib32 lib64 libx32 usr etc dev proc sys; do
    if [ -e "/$d" ] || [ -L "/$d" ]; then
        bind_entry "/$d" "$root/$d"
    fi
done
mkdir -p "$root$src"
mount --rbind "$src" "$root$src"
mountpoint -q "$root" && fail "the fixture's root is a mount point; it must not be"

# 1. The sandbox says what went wrong, and how to put it right.
rc=0
chroot "$root" bash "$src/tests/sandbox/sandbox.sh" true 2>"$base/sandbox.err" || rc=$?
[ "$rc" = 77 ] || fail "sandbox.sh in the chroot exited $rc, not 77: $(cat "$base/sandbox.err")"
why=$(cat "$base/sandbox.err")
for want in 'cannot change root filesystem propagation' 'mount --rbind ROOT ROOT'; do
    [[ $why == *"$want"* ]] || fail "sandbox.sh's reason lacks \"$want\": $why"
done

# 2. A suite whose test needs the sandbox is not green.
mkdir "$root/tmp/project"
cat >"$root/tmp/project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.16)
project(chroot_fixture NONE)
enable_testing()
add_test(NAME needs_the_sandbox COMMAND bash $src/tests/sandbox/sandbox.sh true)
set_tests_properties(needs_the_sandbox PROPERTIES SKIP_RETURN_CODE 77)
EOF
chroot "$root" cmake -S /tmp/project -B /tmp/project/build >/dev/null
rc=0
chroot "$root" bash "$src/scripts/run-ctest.sh" /tmp/project/build >"$base/ctest.out" 2>&1 || rc=$?
last=$(tail -n 1 "$base/ctest.out")
[ "$rc" = 77 ] || fail "run-ctest.sh exited $rc with a test skipped, not 77: $(cat "$base/ctest.out")"
[[ $last == "INCOMPLETE: 1 test skipped because unshare fails: "*"propagation"* ]] ||
    fail "run-ctest.sh's last line: $last"

# 3. The way out the reason gives.
mount --rbind "$root" "$root"
rc=0
chroot "$root" bash "$src/tests/sandbox/sandbox.sh" true 2>"$base/sandbox.err" || rc=$?
[ "$rc" = 0 ] || fail "after mount --rbind ROOT ROOT, sandbox.sh exited $rc: $(cat "$base/sandbox.err")"
echo "chroot_test: the reason, the incomplete suite and the way out hold"
