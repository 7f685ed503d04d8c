# SPDX-License-Identifier: MIT
"""The library's messages: captured per call and per thread, quiet on
request, the trace switch."""

from __future__ import annotations

import logging
import os
import subprocess
import sys
import threading

import pytest

import yakv2
from yakv2.testing import start_lux_peer, start_yak_peer

from conftest import needs

pytestmark = needs("yakv2_set_log_handler")


def test_concurrent_calls_keep_their_own_lines(tmp_path):
    """Two threads fail differently, at once, many times: each exception
    holds only its own call's lines."""
    results: dict[str, list[yakv2.YakError]] = {"yak": [], "lux": []}

    def yak(port):
        with yakv2.YakClient("127.0.0.1", port) as c:
            for _ in range(100):
                try:
                    c.request(7, b"x")
                except yakv2.ErrorReply as e:
                    results["yak"].append(e)

    def lux(port):
        with yakv2.LuxClient("127.0.0.1", port, timeout=2) as lc:
            for _ in range(100):
                try:
                    lc.request(7, b"x")
                except yakv2.YakError as e:
                    results["lux"].append(e)

    with start_yak_peer("-q", "--dir", str(tmp_path)) as yp, \
         start_lux_peer("-q", "--fault", "bad-checksum") as lp:
        threads = [threading.Thread(target=yak, args=(yp.port,)),
                   threading.Thread(target=lux, args=(lp.port,))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert len(results["yak"]) == len(results["lux"]) == 100
    for e in results["yak"]:
        assert e.lines and all("LUX" not in line for line in e.lines)
        assert e.error_code == 0x10
    for e in results["lux"]:
        assert e.lines and all("YAK" not in line for line in e.lines)
        assert "wrong checksum" in e.cause


def library_stderr(code: str) -> str:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=30).stderr


REFUSED = """
import socket, yakv2
{setup}
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
try:
    yakv2.YakClient("127.0.0.1", port).connect()
except yakv2.ConnectError as e:
    assert e.lines, e
"""


@pytest.mark.parametrize("setup,shown", [("", True), ("yakv2.set_quiet(True)", False)])
def test_quiet(setup, shown):
    err = library_stderr(REFUSED.format(setup=setup))
    assert ("Connection refused" in err) == shown, err


def test_trace_switch_and_logger(yak_peer, caplog):
    caplog.set_level(logging.INFO, logger="yakv2")
    try:
        yakv2.set_trace(True)
        if not yakv2.trace():
            pytest.skip("a library built without trace keeps the switch off")
        with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
            c.request(7, b"traced")
        assert any(r.levelno == logging.INFO for r in caplog.records)
        caplog.clear()
        yakv2.set_trace(False)
        assert not yakv2.trace()
        with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
            c.request(7, b"quiet")
        assert caplog.records == []
    finally:
        yakv2.set_trace(False)
