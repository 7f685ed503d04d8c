#!/usr/bin/env bash
# Installs what is missing, builds the library, installs it into ./_install
# and runs the example program from there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
prefix=$PWD/_install
cmake -S . -B build-example -G Ninja -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build-example -j "$(nproc)"
cmake --install build-example >/dev/null
echo "installed into $prefix"
"$prefix/bin/yakv2-example" "$prefix/yakv2-example.out"
