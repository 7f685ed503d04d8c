#!/usr/bin/env bash
# The demo: installs what is missing, builds, installs into ./_install, and
# talks both protocols to the reference peers with the installed tools. As
# root it runs in the test sandbox (a private network namespace, where the
# two LUX responders get addresses of their own); otherwise on this
# machine's loopback, without the broadcast step.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
prefix=$PWD/_install
build=build-example
echo "building into $build and installing into ./_install ..."
if ! out=$({ cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" &&
    cmake --build "$build" -j "$(nproc)" && cmake --install "$build"; } 2>&1); then
    echo "$out" >&2
    exit 1
fi

if [ "$(id -u)" = 0 ] && tests/sandbox/sandbox.sh true 2>/dev/null; then
    exec tests/sandbox/sandbox.sh bash scripts/demo-session.sh "$prefix" sandbox
fi
exec bash scripts/demo-session.sh "$prefix" loopback
