#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: installs what is missing, builds, installs into ./_install, and
# talks both protocols to the reference peers with the installed tools. As
# root it runs in the test sandbox (a private network namespace, where the
# two LUX responders get addresses of their own); otherwise on this
# machine's loopback, without the broadcast step, and says why.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh demo
prefix=$PWD/_install
build="build-example"
echo "building into $build and installing into ./_install ..."
if ! out=$({ cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" &&
    cmake --build "$build" -j "$(nproc)" && cmake --install "$build"; } 2>&1); then
    echo "$out" >&2
    exit 1
fi

if [ "$(id -u)" != 0 ]; then
    why="the broadcast needs root, for a network namespace of its own"
elif why=$(tests/sandbox/sandbox.sh true 2>&1); then
    exec tests/sandbox/sandbox.sh bash scripts/demo-session.sh "$prefix" sandbox
else
    why="the test sandbox cannot be made here: ${why#SKIPPED: }"
fi
exec bash scripts/demo-session.sh "$prefix" loopback "$why"
