# SPDX-License-Identifier: MIT
"""Shared fixtures: the reference peers (yakv2.testing), payload files, and
what the sandbox offers (its own network namespace and /etc, as root)."""

from __future__ import annotations

import os
import random

import pytest

import yakv2
from yakv2 import _lib

pytest_plugins = ["yakv2.testing"]

IN_SANDBOX = os.environ.get("YAKV2_SANDBOX") == "1" and os.geteuid() == 0
needs_sandbox = pytest.mark.skipif(
    not IN_SANDBOX, reason="needs the test sandbox (tests/sandbox/sandbox.sh, as root)"
)


def needs(*names: str):
    """Skips a test when the loaded library lacks one of these functions."""
    missing = _lib.missing(*names)
    return pytest.mark.skipif(
        missing is not None, reason=f"the loaded libyakv2 has no {missing}()"
    )


@pytest.fixture(scope="session", autouse=True)
def trace_off():
    """The library's trace writes a line per 16 bytes of every packet: off
    for the suite where the library can switch it."""
    if _lib.HAVE["yakv2_set_trace"]:
        yakv2.set_trace(False)
    yield


TRACE_SWITCH = _lib.HAVE["yakv2_set_trace"]
BIG = 1 << 20
big_needs_trace_off = pytest.mark.skipif(
    not TRACE_SWITCH,
    reason="the loaded libyakv2 has no yakv2_set_trace(): megabytes traced take seconds each",
)


def data(size: int, seed: int = 1) -> bytes:
    return random.Random(seed * 7919 + size).randbytes(size)


@pytest.fixture
def payload_file(tmp_path):
    """payload_file(size) -> (path, bytes): a file of that many random bytes."""

    def make(size: int):
        body = data(size)
        path = tmp_path / f"payload.{size}"
        path.write_bytes(body)
        return path, body

    return make
