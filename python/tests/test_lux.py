# SPDX-License-Identifier: MIT
"""LUX exchanges against lux-peer: unicast, error replies, refusals, and a
broadcast answered by two responders (in the sandbox's own network)."""

from __future__ import annotations

import socket
import subprocess
import time

import pytest

import yakv2
from yakv2.testing import start_lux_peer

from conftest import data, needs_sandbox


@pytest.mark.parametrize("size", [0, 1, 100, 1008])
def test_unicast_echo(lux_peer, size):
    body = data(size)
    with yakv2.LuxClient(lux_peer.host, lux_peer.port, timeout=5) as lc:
        assert lc.request(0x10, body) == body
        assert lc.request(0x11, body[::-1]) == body[::-1]


@pytest.mark.parametrize(
    "kwargs,exc,text",
    [
        (dict(opcode=-1), ValueError, "outside 0 to 65535"),
        (dict(opcode=70000), ValueError, "outside 0 to 65535"),
        (dict(opcode=7, payload=bytes(1009)), ValueError, "at most 1008 bytes"),
        (dict(opcode=7, payload=[1, 2]), TypeError, "bytes"),
    ],
)
def test_bad_input_raises_before_sending(kwargs, exc, text):
    with start_lux_peer() as peer, yakv2.LuxClient(peer.host, peer.port) as lc:
        before = peer.log()
        with pytest.raises(exc, match=text):
            lc.request(**kwargs)
        with pytest.raises(exc, match=text):
            lc.broadcast(**kwargs)
        assert peer.log() == before
        assert lc.request(7, b"ok") == b"ok"


def test_closed_client(lux_peer):
    lc = yakv2.LuxClient(lux_peer.host, lux_peer.port)
    lc.close()
    with pytest.raises(yakv2.ClientClosed):
        lc.request(7, b"x")


def test_error_reply():
    with start_lux_peer("-q", "--error-code", "5", "--reply", "cafe") as peer:
        with yakv2.LuxClient(peer.host, peer.port, timeout=5) as lc:
            with pytest.raises(yakv2.LuxErrorReply) as e:
                lc.request(0x10, b"hi")
            # The next exchange works as before.
            with pytest.raises(yakv2.LuxErrorReply):
                lc.request(0x10, b"hi")
    err = e.value
    assert (err.error_code, err.address, err.port, err.payload) == (5, "127.0.0.1", peer.port,
                                                                    b"\xca\xfe")
    assert isinstance(err, yakv2.ErrorReply) and isinstance(err, yakv2.YakError)
    assert str(err) == (f"LUX request 0x0010 to 127.0.0.1:{peer.port} failed: "
                        f"127.0.0.1:{peer.port} answered with error code 0x05")
    if yakv2._log.capturing():
        assert any("error code 05" in line for line in err.lines)


@pytest.mark.parametrize(
    "fault,exc,cause",
    [
        ("silent", yakv2.ReplyTimeout, "no reply within 0.5 s"),
        ("bad-checksum", yakv2.YakError, "wrong checksum"),
        ("opcode=99", yakv2.ReplyTimeout, "no reply within 0.5 s"),
    ],
)
def test_refused_replies(fault, exc, cause):
    with start_lux_peer("-q", "--fault", fault) as peer:
        with yakv2.LuxClient(peer.host, peer.port, timeout=0.5) as lc:
            with pytest.raises(exc) as e:
                lc.request(0x10, b"hi")
    assert type(e.value) is exc
    if exc is yakv2.ReplyTimeout or yakv2._log.capturing():
        assert cause in str(e.value)


def test_late_reply_to_another_opcode_is_passed_over():
    """LUX replies carry no transaction number: the opcode tells them apart."""
    with start_lux_peer("-q", "--delay", "300") as peer:
        with yakv2.LuxClient(peer.host, peer.port, timeout=0.1) as lc:
            with pytest.raises(yakv2.ReplyTimeout):
                lc.request(0x10, b"first")
            lc.timeout = 2
            assert lc.request(0x11, b"second") == b"second"


@pytest.fixture
def segment():
    """Two addresses of one /24 on lo, with its broadcast address."""
    for a in ("10.9.0.1", "10.9.0.2"):
        subprocess.run(["ip", "addr", "add", f"{a}/24", "brd", "10.9.0.255", "dev", "lo"],
                       check=True)
    yield "10.9.0.255"
    for a in ("10.9.0.1", "10.9.0.2"):
        subprocess.run(["ip", "addr", "del", f"{a}/24", "dev", "lo"], check=False)


@needs_sandbox
def test_broadcast_two_responders(segment):
    port = yakv2.testing.free_port(__import__("socket").SOCK_DGRAM, "0.0.0.0")
    with start_lux_peer("-q", "-b", segment, "--reply", "aa" * 100, host="10.9.0.1",
                        port=port), \
         start_lux_peer("-q", "-b", segment, "--error-code", "9", host="10.9.0.2", port=port):
        with yakv2.LuxClient(segment, port) as lc:
            replies = sorted(lc.broadcast(0x10, b"hi", wait=0.5))
            # A second broadcast goes to the broadcast address again, not
            # to the last responder.
            again = sorted(lc.broadcast(0x10, b"hi", wait=0.5))
    assert replies == again == [
        yakv2.LuxReply("10.9.0.1", port, 0, b"\xaa" * 100),
        yakv2.LuxReply("10.9.0.2", port, 9, b"hi"),
    ]


def test_closed_port_is_refused_at_once():
    """The kernel's note that nothing listens is the answer: no wait for
    the time-out."""
    port = yakv2.testing.free_port(socket.SOCK_DGRAM)
    with yakv2.LuxClient("127.0.0.1", port, timeout=10) as lc:
        started = time.monotonic()
        with pytest.raises(yakv2.ConnectError, match="Connection refused") as e:
            lc.request(0x10, b"hi")
        waited = time.monotonic() - started
        assert not isinstance(e.value, TimeoutError), waited
        # The refusal is not left over for the next exchange.
        with start_lux_peer("-q", port=port):
            assert lc.request(0x10, b"again") == b"again"


def test_kept_broadcast_iterator_does_not_hold_the_client(lux_peer):
    with yakv2.LuxClient(lux_peer.host, lux_peer.port) as lc:
        replies = lc.broadcast(0x10, b"hi", wait=5)
        assert next(replies).payload == b"hi"
        # Another call between replies, then leaving the block, both work.
        assert lc.request(0x11, b"between") == b"between"
    assert lc._c is None and lc._peek.fileno() == -1
    # The broadcast ended with the client.
    assert list(replies) == []


def test_names_are_resolved(lux_peer):
    with yakv2.LuxClient("localhost", lux_peer.port, timeout=5) as lc:
        assert lc.request(0x10, b"by name") == b"by name"
    with pytest.raises(yakv2.YakError, match="cannot resolve no-such-host.invalid"):
        yakv2.LuxClient("no-such-host.invalid", lux_peer.port)
