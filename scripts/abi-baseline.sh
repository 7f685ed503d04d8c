#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the ABI baseline of a release: builds the library of the commit
# REV (RelWithDebInfo, for its debug information) in a scratch worktree and
# records its ABI with abidw into tests/abi/baseline/libyakv2-VERSION.abi,
# VERSION being the one that commit declares. The baseline moves only when
# the version does: after a release, record that release and delete the
# older file (tests/abi/check.sh abi compares the built library with it).
#   abi-baseline.sh REV        (for example a release's tag)
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:?usage: abi-baseline.sh REV}
bash scripts/install-deps.sh tests
work=$(mktemp -d /tmp/yakv2-abi-baseline.XXXXXX)
trap 'git worktree remove --force "$work/src" 2>/dev/null || true; rm -rf "$work"' EXIT
git worktree add --detach "$work/src" "$rev" >/dev/null
version=$(sed -n 's/^project(yakv2 VERSION \([0-9.]*\).*/\1/p' "$work/src/CMakeLists.txt")
[ -n "$version" ] || { echo "abi-baseline: no version in $rev's CMakeLists.txt" >&2; exit 1; }
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DYAKV2_BUILD_TESTS=OFF -DYAKV2_BUILD_TOOLS=OFF -DYAKV2_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work/build" >/dev/null
out=tests/abi/baseline/libyakv2-$version.abi
# Without the scratch paths, so that the file says the same wherever it was made.
abidw --no-corpus-path --no-comp-dir-path --no-show-locs "$work/build/libyakv2.so.$version" |
    sed "s|$work/src/||g" >"$out"
echo "abi-baseline: $rev (version $version) recorded in $out"
