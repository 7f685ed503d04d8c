#!/usr/bin/env bash
# Installs what is missing, builds the library and the reference peers,
# installs the library into ./_install, and runs the example program from
# there: a file copy through the endpoints, then one YAK conversation and one
# LUX exchange against the reference peers on 127.0.0.1:20002. As root the
# peers run in the test sandbox (a private network namespace); otherwise on
# the machine's loopback. The library's log lines go to ./_install/example.log.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
prefix=$PWD/_install
build=build-example
cmake -S . -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$(nproc)" --target yakv2 yakv2-example yak-peer lux-responder
cmake --install "$build" >/dev/null
echo "installed into $prefix"

run=(bash examples/run-with-peers.sh "$prefix/bin/yakv2-example" "$build/tests/yak-peer"
    "$build/tests/lux-responder" "$prefix")
if [ "$(id -u)" = 0 ]; then
    tests/sandbox/sandbox.sh "${run[@]}"
else
    "${run[@]}"
fi
