#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libyakv2-1, libyakv2-dev, yakv2-tools and python3-yakv2 from a
# clean copy of the tracked files, as root on Debian: installs the build
# dependencies with apt-get, runs dpkg-buildpackage -us -uc -b, then lintian.
#
#   scripts/build-deb.sh [OUTDIR]     (default: build-deb)
#
# OUTDIR receives the .deb files, the .changes and .buildinfo, build.log and
# lintian.txt. Fails when lintian reports an error.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build-deb}" && cd "${1:-build-deb}" && pwd)

apt_get() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}
need=()
for p in dpkg-dev lintian; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
updated=0
if [ "${#need[@]}" -gt 0 ]; then
    apt_get update -qq
    updated=1
    apt_get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# A clean tree: the tracked files as they are in the work tree, nothing
# built or fetched. A CI job may run as root in a checkout another user
# owns, which git refuses unless told the directory is safe; a source
# tarball has no git at all, and is copied without what builds and
# fetches leave.
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
work=$(mktemp -d "${TMPDIR:-/tmp}/yakv2-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/yakv2-$version
mkdir -p "$src"
if git -c safe.directory="$PWD" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -c safe.directory="$PWD" ls-files -z | xargs -0 cp --parents -t "$src"
else
    tar -cf - --exclude='./build*' --exclude=./_install --exclude=./tests/.cache --exclude=./.git . |
        tar -xf - -C "$src"
fi

if ! (cd "$src" && dpkg-checkbuilddeps >/dev/null 2>&1); then
    [ "$updated" = 1 ] || apt_get update -qq
    apt_get build-dep -y -qq "$src" >/dev/null
fi

echo "build-deb: dpkg-buildpackage in $src (log: $out/build.log)"
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$out/build.log" 2>&1; then
    tail -40 "$out/build.log" >&2
    exit 1
fi
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
ls -1 "$out"/*.deb

changes=$(ls "$out"/*.changes)
lintian --tag-display-limit 0 "$changes" >"$out/lintian.txt" 2>&1 || true
cat "$out/lintian.txt"
if grep -q '^E: ' "$out/lintian.txt"; then
    echo "build-deb: lintian reports errors" >&2
    exit 1
fi
