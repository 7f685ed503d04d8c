#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the package's tests under pytest, or reports them skipped (77) when
# this Python has no pytest: missing, they did not run, and did not fail.
#   run-pytest.sh PYTHON [PYTEST-ARG...]
set -u
python=$1
shift
if ! "$python" -c 'import pytest' 2>/dev/null; then
    echo "skipped: $python has no pytest (python3-pytest; bash scripts/install-deps.sh tests)"
    exit 77
fi
exec "$python" -m pytest "$@"
