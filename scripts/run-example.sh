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
cmake -S . -B "$build" -G Ninja -DBUILD_TESTING=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$(nproc)" --target yakv2 yakv2-example yak-peer lux-responder
cmake --install "$build" >/dev/null
echo "installed into $prefix"

cat > "$build/example-run.sh" <<EOS
set -u
"$PWD/$build/tests/yak-peer" -H 127.0.0.1 -p 20002 -r echo 2>/dev/null &
yak=\$!
"$PWD/$build/tests/lux-responder" -H 127.0.0.1 -p 20002 -q 2>/dev/null &
lux=\$!
trap 'kill \$yak \$lux 2>/dev/null' EXIT
sleep 0.3
rc=0
for mode in "files $prefix/yakv2-example.out" yak lux; do
    "$prefix/bin/yakv2-example" \$mode 2>>"$prefix/example.log" || rc=1
done
exit \$rc
EOS
: > "$prefix/example.log"
if [ "$(id -u)" = 0 ]; then
    tests/sandbox/sandbox.sh bash "$build/example-run.sh"
else
    bash "$build/example-run.sh"
fi
