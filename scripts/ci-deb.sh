#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The packaging stage of CI: builds the Debian packages from a clean copy of
# the tree (lintian must report no error), then installs them in the test
# sandbox and builds and runs the example against them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-deb.sh build-deb
bash tests/deb/install-test.sh build-deb
