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
        caplog.set_level(logging.DEBUG, logger="yakv2")
        with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
            c.request(7, b"traced")
        assert any(r.levelno == logging.DEBUG for r in caplog.records)
        caplog.clear()
        yakv2.set_trace(False)
        assert not yakv2.trace()
        with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
            c.request(7, b"quiet")
        assert caplog.records == []
    finally:
        yakv2.set_trace(False)


TRACED = """
import logging, sys, yakv2
{setup}
with yakv2.YakClient("127.0.0.1", int(sys.argv[1])) as c:
    c.request(7, b"x" * 3000)
print(int(yakv2.trace()), records)
"""
COUNT_RECORDS = """
records = 0
class Count(logging.Handler):
    def emit(self, record):
        global records
        records += record.levelno == logging.DEBUG
logging.getLogger("yakv2").addHandler(Count())
"""

# How the trace is asked for, whether it is on, and whether its lines
# reach the logger (at DEBUG, so only where the logger takes DEBUG);
# standard error never sees them.
TRACE_WISHES = [
    ("defaults", {}, "", False, False),
    ("YAKV2_TRACE=1", {"YAKV2_TRACE": "1"}, "", True, False),
    ("YAKV2_TRACE=0", {"YAKV2_TRACE": "0"}, "", False, False),
    ("set_trace(True)", {}, "yakv2.set_trace(True)", True, False),
    ("set_trace(True), DEBUG logger", {},
     "yakv2.set_trace(True); logging.getLogger('yakv2').setLevel(logging.DEBUG)", True, True),
    ("a DEBUG logger", {}, "logging.getLogger('yakv2').setLevel(logging.DEBUG)", True, True),
    ("root at DEBUG", {}, "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout)", True,
     True),
    ("set_trace(False) over DEBUG", {},
     "logging.getLogger('yakv2').setLevel(logging.DEBUG); yakv2.set_trace(False)", False, False),
]


@pytest.mark.parametrize("case,env,setup,on,logged", TRACE_WISHES,
                         ids=[w[0] for w in TRACE_WISHES])
def test_trace_is_off_unless_asked(yak_peer, case, env, setup, on, logged):
    environment = {k: v for k, v in os.environ.items() if k != "YAKV2_TRACE"}
    environment.update(env, PYTHONPATH=os.pathsep.join(sys.path))
    code = TRACED.format(setup=COUNT_RECORDS + setup)
    got = subprocess.run([sys.executable, "-c", code, str(yak_peer.port)], capture_output=True,
                         text=True, env=environment, timeout=30)
    assert got.returncode == 0, got.stderr
    traced, records = got.stdout.split()[-2:]
    if on and traced == "0":
        pytest.skip("a library built without trace keeps the switch off")
    assert traced == str(int(on))
    assert (int(records) > 0) == logged
    assert got.stderr == ""


# An application's own handler, installed after the package: it still sees
# every line, and the package's exceptions are those it raises without it.
APP_HANDLER = """
import ctypes, socket, sys, yakv2
from yakv2 import _lib
seen = []
@_lib.LOG_HANDLER
def mine(context, level, function, line, text):
    seen.append(text.decode())
    return 1
assert _lib.lib.yakv2_set_log_handler(mine, None) == 0
s = socket.socket(); s.bind(("127.0.0.1", 0)); closed = s.getsockname()[1]; s.close()
try:
    yakv2.YakClient("127.0.0.1", closed).connect()
except yakv2.ConnectError as e:
    print("yak:", e.cause)
with yakv2.LuxClient("127.0.0.1", int(sys.argv[1]), timeout=20) as lc:
    try:
        lc.request(7, b"x")
    except yakv2.YakError as e:
        print("lux:", type(e).__name__, e.cause)
print("seen:", sum("Connection refused" in t for t in seen), sum("checksum" in t for t in seen))
"""


def test_application_handler_does_not_change_the_errors():
    with start_lux_peer("-q", "--fault", "bad-checksum") as peer:
        got = subprocess.run([sys.executable, "-c", APP_HANDLER, str(peer.port)],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    out = got.stdout.splitlines()
    assert len(out) == 3, got.stderr
    assert out[0] == "yak: usock: Connection refused"
    assert out[1].startswith("lux: YakError ") and "wrong checksum" in out[1]
    refused, checksum = map(int, out[2].split()[1:])
    assert refused > 0 and checksum > 0
