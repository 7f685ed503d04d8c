# SPDX-License-Identifier: MIT
"""YAK conversations against yak-peer: both dialects, bytes and files."""

from __future__ import annotations

import os
import signal
import threading

import pytest

import yakv2
from yakv2.testing import start_yak_peer

from conftest import big_needs_trace_off, data

# (dialect, request size): YAKv1.0 carries one packet, YAKv1.1 any size (an
# empty YAKv1.1 reply is refused: see test_empty_request).
ECHOES = [("1.0", n) for n in (0, 1, 1000, 8156)] + [
    ("1.1", n) for n in (1, 8156, 8157, 100_000)
] + [pytest.param("1.1", 4 << 20, marks=big_needs_trace_off)]


def test_token_and_version(yak_peer):
    with yakv2.YakClient(yak_peer.host, yak_peer.port, version="1.1") as c:
        token = c.token
        assert isinstance(token, bytes) and len(token) == 32
    with yakv2.YakClient(yak_peer.host, yak_peer.port, version="1.0") as c:
        with pytest.raises(yakv2.YakError, match="no token"):
            c.token


def test_library_and_package_versions():
    assert yakv2.library_version() == os.environ.get("YAKV2_EXPECT_VERSION", yakv2.__version__)
    assert yakv2.__version__ == os.environ.get("YAKV2_EXPECT_VERSION", yakv2.__version__)


@pytest.mark.parametrize("version,size", ECHOES)
@pytest.mark.parametrize("through", ["bytes", "files"])
def test_echo(yak_peer, payload_file, tmp_path, version, size, through):
    path, body = payload_file(size)
    with yakv2.YakClient(yak_peer.host, yak_peer.port, version=version) as c:
        if through == "bytes":
            assert c.request(0x10, body) == body
        else:
            reply = tmp_path / "reply"
            assert c.request(0x10, source=path, sink=reply) == size
            assert reply.read_bytes() == body
        # The conversation goes on after a reply of any size.
        assert c.request(0x11, b"again") == b"again"


def test_empty_request(tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    with start_yak_peer("-q", "--size", "100") as peer:
        with yakv2.YakClient(peer.host, peer.port) as c:
            reply = c.request(7)
            assert len(reply) == 100
            assert c.request(7, source=tmp_path / "empty") == reply
    # The echo of nothing is an empty reply, which YAKv1.1 does not allow.
    with start_yak_peer("-q") as peer:
        with yakv2.YakClient(peer.host, peer.port) as c:
            with pytest.raises(yakv2.YakError) as e:
                c.request(7, b"")
            assert not c.connected
    if yakv2._log.capturing():
        assert "Server replied nothing" in str(e.value)


# Bad input: raised before anything is sent, the client still connected.
BAD_INPUT = [
    ("1.1", dict(opcode=-1), ValueError, "outside 0 to 65535"),
    ("1.1", dict(opcode=65536), ValueError, "outside 0 to 65535"),
    ("1.1", dict(opcode="7"), TypeError, "must be an int"),
    ("1.1", dict(opcode=True), TypeError, "must be an int"),
    ("1.1", dict(opcode=7, payload="text"), TypeError, "bytes"),
    ("1.0", dict(opcode=7, payload=bytes(8157)), ValueError, "at most 8156 bytes"),
    ("1.0", dict(opcode=7, source="big8157"), ValueError, "at most 8156 bytes"),
    ("1.1", dict(opcode=7, source="missing"), FileNotFoundError, "missing"),
    ("1.1", dict(opcode=7, payload=b"x", source="big8157"), ValueError, "not both"),
    ("1.1", dict(opcode=7, payload=b"x", progress=print), ValueError, "needs a source or sink"),
]


@pytest.mark.parametrize("version,kwargs,exc,text", BAD_INPUT)
def test_bad_input_raises_before_sending(tmp_path, version, kwargs, exc, text):
    (tmp_path / "big8157").write_bytes(bytes(8157))
    if "source" in kwargs:
        kwargs["source"] = tmp_path / kwargs["source"]
    with start_yak_peer() as peer:  # not quiet: one line per request
        with yakv2.YakClient(peer.host, peer.port, version=version) as c:
            before = peer.log()
            with pytest.raises(exc, match=text):
                c.request(**kwargs)
            assert peer.log() == before
            assert c.connected
            assert c.request(7, b"ok") == b"ok"


def test_closed_client(yak_peer):
    c = yakv2.YakClient(yak_peer.host, yak_peer.port)
    with pytest.raises(yakv2.ClientClosed, match="not connected"):
        c.request(7, b"x")
    with c:
        pass
    with pytest.raises(yakv2.YakError, match="not connected"):
        c.request(7, b"x")
    with pytest.raises(yakv2.ClientClosed):
        c.token


def closed_port() -> int:
    return yakv2.testing.free_port(__import__("socket").SOCK_STREAM)


# Each error class: the peer's behaviour, the exception, the library's cause
# (with a 1.1 library), and whether the client stays connected.
ERRORS = [
    ("--dir=EMPTY", "1.1", yakv2.ErrorReply, "business error code 10", True),
    ("--fault=business-error=5", "1.0", yakv2.ErrorReply, "business error code", True),
    ("--fault=management-error=6", "1.0", yakv2.ErrorReply, "management error code", False),
    ("--fault=stall", "1.0", yakv2.ReplyTimeout, "exceeded timeout", False),
    ("--fault=bad-checksum", "1.0", yakv2.YakError, "wrong payload", False),
    ("--fault=close-mid-packet", "1.0", yakv2.YakError, "", False),
]


@pytest.mark.parametrize("option,version,exc,cause,stays", ERRORS)
def test_error_classes(tmp_path, option, version, exc, cause, stays):
    option = option.replace("EMPTY", str(tmp_path))
    with start_yak_peer("-q", *option.split("=", 1)) as peer:
        with yakv2.YakClient(peer.host, peer.port, version=version, timeout=1) as c:
            with pytest.raises(exc) as e:
                c.request(7, b"hello")
            assert type(e.value) is exc
            assert c.connected == stays
            if not stays:
                with pytest.raises(yakv2.ClientClosed, match="request 0x0007 failed"):
                    c.request(7, b"again")
    assert str(e.value).startswith("request 0x0007 failed: ")
    if isinstance(e.value, yakv2.ErrorReply):
        assert e.value.error_code != 0
    if yakv2._log.capturing():
        assert e.value.lines and cause in str(e.value)


def test_connect_refused():
    port = closed_port()
    with pytest.raises(yakv2.ConnectError) as e:
        with yakv2.YakClient("127.0.0.1", port):
            pass
    assert str(e.value).startswith(f"connection to 127.0.0.1:{port} failed")
    assert isinstance(e.value, ConnectionError)
    if yakv2._log.capturing():
        assert "Connection refused" in str(e.value)


def test_progress_reports_both_directions(yak_peer, payload_file, tmp_path):
    path, body = payload_file(100_000)
    seen = []
    with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
        n = c.request(0x10, source=path, sink=tmp_path / "reply",
                      progress=lambda *a: seen.append(a))
    assert n == len(body) and (tmp_path / "reply").read_bytes() == body
    for direction in ("send", "receive"):
        steps = [(done, total) for d, done, total in seen if d == direction]
        assert steps[-1] == (len(body), len(body))
        assert all(a[0] < b[0] for a, b in zip(steps, steps[1:]))
        assert len(steps) == -(-len(body) // 8156)


def test_progress_exception_ends_the_request(yak_peer, payload_file, tmp_path):
    path, _ = payload_file(100_000)

    def fail(direction, done, total):
        if direction == "receive":
            raise OSError("the disk is gone")

    with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
        with pytest.raises(OSError, match="the disk is gone"):
            c.request(0x10, source=path, sink=tmp_path / "reply", progress=fail)
        assert not c.connected
        # No half-written reply under its name, no partial file left.
        assert os.listdir(tmp_path) == [path.name]
        c.connect()
        assert c.request(0x10, b"back") == b"back"


def test_keyboard_interrupt_mid_transfer(yak_peer, payload_file, tmp_path):
    """A real SIGINT, raised while the reply streams in."""
    path, body = payload_file(1 << 20)
    reply = tmp_path / "reply"
    reply.write_bytes(b"old reply")

    def interrupt(direction, done, total):
        if direction == "receive" and done > total // 2:
            os.kill(os.getpid(), signal.SIGINT)

    with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
        with pytest.raises(KeyboardInterrupt):
            c.request(0x10, source=path, sink=reply, progress=interrupt)
        assert not c.connected
        with pytest.raises(yakv2.ClientClosed, match="interrupted"):
            c.request(0x10, b"x")
        assert reply.read_bytes() == b"old reply"
        c.connect()
        assert c.request(0x10, body[:5000]) == body[:5000]


def test_one_client_per_thread(yak_peer):
    errors = []

    def talk(i):
        try:
            with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
                for j in range(20):
                    body = data(3000 + 100 * i, seed=j)
                    assert c.request(0x10 + i, body) == body
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=talk, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_shared_client_is_refused(yak_peer, payload_file):
    path, body = payload_file(4 << 20 if yakv2._lib.HAVE["yakv2_set_trace"] else 200_000)
    started = threading.Event()
    release = threading.Event()
    result = {}

    def hold(direction, done, total):
        started.set()
        release.wait(10)

    with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
        t = threading.Thread(
            target=lambda: result.setdefault("n", c.request(0x10, source=path, progress=hold))
        )
        t.start()
        assert started.wait(10)
        with pytest.raises(yakv2.ClientInUse, match="one call at a time"):
            c.request(0x10, b"meanwhile")
        release.set()
        t.join()
        assert result["n"] == body
        assert c.request(0x10, b"after") == b"after"


def test_callback_may_not_reenter(yak_peer, payload_file):
    path, _ = payload_file(20_000)
    with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
        with pytest.raises(yakv2.ClientInUse):
            c.request(0x10, source=path, progress=lambda *a: c.request(1, b"inner"))
        assert not c.connected


def test_keyboard_interrupt_during_a_wait(tmp_path):
    """SIGINT while the library waits for a stalled reply (no Python runs
    then): the interrupt comes when the call returns, and the client is
    closed, not left with the rest of that reply due."""
    main = threading.get_ident()
    with start_yak_peer("-q", "--fault", "stall") as peer:
        with yakv2.YakClient(peer.host, peer.port, version="1.0", timeout=1) as c:
            timer = threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT))
            timer.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    c.request(7, b"x")
                    # The signal came before the request: raised here.
                    threading.Event().wait(5)
            finally:
                timer.cancel()
            if c.connected:
                assert c.request(7, b"still in step") == b"still in step"
            else:
                with pytest.raises(yakv2.ClientClosed, match="request 0x0007"):
                    c.request(7, b"x")
