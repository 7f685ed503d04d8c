# SPDX-License-Identifier: MIT
"""YAK conversations against yak-peer: both dialects, bytes and files."""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import zlib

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



@big_needs_trace_off
def test_replies_in_memory_one_after_another(yak_peer):
    """One client's requests in memory share their endpoints: each reply
    is an object of its own, never written again by a later request,
    whatever the sizes (one chunk, the first growth's exact size, several
    growths cut down to the reply) and the payload types."""
    sizes = [3 << 20, 1, 8157, 1 << 20, (5 << 20) + 77, 100_000, 2 << 20]
    kept = []
    with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
        for i, size in enumerate(sizes):
            body = data(size, seed=i)
            payload = [bytes, bytearray, memoryview][i % 3](body)
            reply = c.request(0x10, payload)
            assert type(reply) is bytes
            kept.append((reply, body))
        for reply, body in kept:
            assert reply == body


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
    ("1.1", dict(opcode=7, source="."), ValueError, "not a regular file"),
    ("1.1", dict(opcode=7, source="/dev/zero"), ValueError, "not a regular file"),
    ("1.1", dict(opcode=7, sink="."), IsADirectoryError, "directory"),
    ("1.1", dict(opcode=7, payload=b"x", source="big8157"), ValueError, "not both"),
    ("1.1", dict(opcode=7, payload=b"x", progress=print), ValueError, "needs a source or sink"),
]


@pytest.mark.parametrize("version,kwargs,exc,text", BAD_INPUT)
def test_bad_input_raises_before_sending(tmp_path, version, kwargs, exc, text):
    (tmp_path / "big8157").write_bytes(bytes(8157))
    for name in ("source", "sink"):
        if name in kwargs:
            kwargs[name] = tmp_path / kwargs[name]
    with start_yak_peer() as peer:  # not quiet: one line per request
        with yakv2.YakClient(peer.host, peer.port, version=version) as c:
            before = peer.log()
            with pytest.raises(exc, match=text):
                c.request(**kwargs)
            assert peer.log() == before
            assert c.connected
            assert c.request(7, b"ok") == b"ok"
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".partial")]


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
    ("--dir=EMPTY", "1.1", yakv2.ErrorReply, "answered with error code 0x10", True),
    ("--fault=business-error=5", "1.0", yakv2.ErrorReply, "answered with error code 0x05", True),
    ("--fault=management-error=6", "1.0", yakv2.ErrorReply,
     "answered with management error code 0x06", False),
    ("--fault=stall", "1.0", yakv2.ReplyTimeout, "exceeded timeout", False),
    ("--fault=bad-checksum", "1.0", yakv2.YakError, "wrong payload", False),
    ("--fault=close-mid-packet", "1.0", yakv2.YakError, "", False),
]


@contextlib.contextmanager
def unseen(lines):
    """A capture that sees none of the library's lines."""
    yield


@pytest.mark.parametrize("blind", [False, True], ids=["lines seen", "lines unseen"])
@pytest.mark.parametrize("option,version,exc,cause,stays", ERRORS)
def test_error_classes(monkeypatch, tmp_path, option, version, exc, cause, stays, blind):
    # The class and the cause come from the library's record of the failure:
    # the same whether the package sees the lines or not.
    if blind:
        if not hasattr(yakv2._lib.lib, "yak_client_last_error"):
            pytest.skip("the library keeps no record of a failure before 1.2")
        monkeypatch.setattr(yakv2.client, "capture", unseen)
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
    if blind or yakv2._log.capturing() or isinstance(e.value, yakv2.ErrorReply):
        assert cause in str(e.value)
    if yakv2._log.capturing() and not blind:
        assert e.value.lines


# Failures of the association and the token request.
CONNECT_ERRORS = [
    (("--fault", "management-error=6"), "1.1", yakv2.ConnectError, 6,
     "management error code 0x06"),
    (("--fault", "business-error=9"), "1.1", yakv2.ConnectError, 9, "error code 0x09"),
    (("--delay", "3000"), "1.0", yakv2.ConnectTimeout, 0, "exceeded timeout"),
]


@pytest.mark.parametrize("blind", [False, True], ids=["lines seen", "lines unseen"])
@pytest.mark.parametrize("options,version,exc,code,cause", CONNECT_ERRORS)
def test_connect_errors(monkeypatch, options, version, exc, code, cause, blind):
    if blind:
        if not hasattr(yakv2._lib.lib, "yak_client_last_error"):
            pytest.skip("the library keeps no record of a failure before 1.2")
        monkeypatch.setattr(yakv2.client, "capture", unseen)
    with start_yak_peer("-q", *options) as peer:
        with pytest.raises(exc) as e:
            yakv2.YakClient(peer.host, peer.port, version=version, timeout=1).connect()
    assert type(e.value) is exc
    assert e.value.error_code == code
    assert isinstance(e.value, TimeoutError) == (exc is yakv2.ConnectTimeout)
    if code or blind or yakv2._log.capturing():
        assert cause in str(e.value)


def test_names_are_resolved(yak_peer):
    """Every address of a name is tried (localhost may be ::1 first, where
    the peer does not listen)."""
    with yakv2.YakClient("localhost", yak_peer.port) as c:
        assert c.request(7, b"by name") == b"by name"
    with pytest.raises(yakv2.ConnectError, match="cannot resolve no-such-host.invalid"):
        yakv2.YakClient("no-such-host.invalid", yak_peer.port).connect()


@pytest.mark.parametrize("timeout,exc", [(None, TypeError), ("5", TypeError),
                                         (-1, ValueError), (float("nan"), ValueError)])
def test_bad_timeout(timeout, exc):
    with pytest.raises(exc, match="time-out"):
        yakv2.YakClient(timeout=timeout)
    with pytest.raises(exc, match="time-out"):
        yakv2.LuxClient(timeout=timeout)


def test_ipv6_peer():
    if not socket.has_ipv6 or not os.path.exists("/proc/net/if_inet6"):
        pytest.skip("no IPv6 here")
    try:
        peer = start_yak_peer("-q", host="::1")
    except (OSError, RuntimeError) as e:
        pytest.skip(f"no IPv6 loopback here: {e}")
    with peer, yakv2.YakClient("::1", peer.port) as c:
        assert c.request(7, b"six") == b"six"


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


# Where the reply file goes, and what is there before: the reply lands in
# the target, through a link, with the target's mode.
SINKS = [
    ("new file", None, 0o666 & ~0o022),
    ("0600 file", 0o600, 0o600),
    ("0640 file via a link", 0o640, 0o640),
]


@pytest.mark.parametrize("case,mode,expect", SINKS)
def test_sink_file(yak_peer, tmp_path, case, mode, expect):
    target = tmp_path / "target"
    named = target
    if mode is not None:
        target.write_bytes(b"old")
        target.chmod(mode)
    if "link" in case:
        named = tmp_path / "link"
        named.symlink_to("target")
    old = os.umask(0o022)
    try:
        with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
            assert c.request(7, b"new reply", sink=named) == 9
    finally:
        os.umask(old)
    assert target.read_bytes() == b"new reply"
    assert stat.S_IMODE(target.stat().st_mode) == expect
    if named != target:
        assert named.is_symlink()
    assert sorted(os.listdir(tmp_path)) == sorted({"target", named.name})


@pytest.mark.parametrize("fault", ["bad-checksum", "close-mid-packet"])
def test_failed_reply_leaves_the_sink_as_it_was(tmp_path, payload_file, fault):
    path, _ = payload_file(5000)
    target = tmp_path / "reply"
    target.write_bytes(b"as it was")
    with start_yak_peer("-q", "--fault", fault) as peer:
        # YAKv1.0: the fault bends the reply, not a token request.
        with yakv2.YakClient(peer.host, peer.port, version="1.0", timeout=1) as c:
            with pytest.raises(yakv2.YakError):
                c.request(7, source=path, sink=target)
    assert target.read_bytes() == b"as it was"
    assert sorted(os.listdir(tmp_path)) == sorted([path.name, "reply"])


def test_device_and_fifo_sinks(yak_peer, tmp_path):
    """A device or a FIFO is written as the reply arrives, never replaced;
    a FIFO nobody reads is refused before sending."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    body = data(100_000)
    with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
        assert c.request(7, data(20_000), sink="/dev/null") == 20_000
        with pytest.raises(OSError, match="No such device"):
            c.request(7, b"nobody reads", sink=fifo)
        # The read end, open before the request, read on while it writes;
        # a writer of the test's own keeps it from reading an end at once.
        end = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(end, True)
        keep = os.open(fifo, os.O_WRONLY)
        got = bytearray()

        def drain():
            while chunk := os.read(end, 65536):
                got.extend(chunk)

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            assert c.request(7, body, sink=fifo) == len(body)
        finally:
            os.close(keep)
            reader.join(30)
            os.close(end)
        assert got == body
        assert c.request(7, b"still connected") == b"still connected"
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert stat.S_ISFIFO(fifo.stat().st_mode)
    assert os.listdir(tmp_path) == ["fifo"]


def forging_proxy(upstream: int, forged_size: int):
    """A proxy on loopback in front of a yak-peer that makes the peer's
    second business packet (the first reply chunk after the token's)
    announce forged_size bytes, its packet checksum made good again.
    Returns the proxy's port and its thread."""
    listener = socket.create_server(("127.0.0.1", 0))
    placeholder = (0x59414B32).to_bytes(4, "little")

    def read(s, n):
        got = b""
        while len(got) < n:
            more = s.recv(n - len(got))
            if not more:
                raise EOFError
            got += more
        return got

    def serve():
        client, _ = listener.accept()
        listener.close()
        peer = socket.create_connection(("127.0.0.1", upstream))

        def upward():
            with contextlib.suppress(OSError):
                while data := client.recv(65536):
                    peer.sendall(data)
            with contextlib.suppress(OSError):
                peer.shutdown(socket.SHUT_WR)

        threading.Thread(target=upward, daemon=True).start()
        business = 0
        with contextlib.suppress(EOFError, OSError):
            while True:
                head = read(peer, 4)
                if head[2] != 5:  # a control packet: these 4 bytes only
                    client.sendall(head)
                    continue
                rest = read(peer, 12)
                packet = bytearray(head + rest + read(peer, int.from_bytes(rest[0:2], "big")))
                business += 1
                if business == 2:
                    packet[28:32] = forged_size.to_bytes(4, "big")
                    packet[12:16] = zlib.crc32(bytes(packet[:12]) + placeholder
                                               + bytes(packet[16:])).to_bytes(4, "big")
                client.sendall(packet)
        client.close()
        peer.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread


FORGED = """
import resource, sys, yakv2
try:
    with yakv2.YakClient("127.0.0.1", int(sys.argv[1]), timeout=2) as c:
        c.request(7, b"x" * 100)
except yakv2.YakError as e:
    print(type(e).__name__)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def test_announced_size_is_not_allocated(yak_peer):
    """A first chunk announcing 2,000,000,000 bytes costs what arrives."""
    port, proxy = forging_proxy(yak_peer.port, 2_000_000_000)
    out = subprocess.run([sys.executable, "-c", FORGED, str(port)], capture_output=True,
                         text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    proxy.join(10)
    lines = out.stdout.split()
    assert len(lines) == 2, out.stderr
    # The peer answers the pull past its reply's end with an error code.
    assert lines[0] in ("YakError", "ReplyTimeout", "ErrorReply")
    assert int(lines[1]) < 200 * 1024, f"{int(lines[1]) // 1024} MiB at most in use"


@big_needs_trace_off
def test_keyboard_interrupt_without_progress(payload_file):
    """Ctrl-C stops a transfer at the next chunk without a progress
    callback too: the trickled reply is not waited for."""
    main = threading.get_ident()
    body = data(400_000)
    with start_yak_peer("-q", "--delay", "20") as peer:
        with yakv2.YakClient(peer.host, peer.port) as c:
            record = c._c.contents
            done = threading.Event()

            def interrupt():
                # Once the request's first chunk has gone.
                while record.sent == 0 and not done.wait(0.005):
                    pass
                if not done.is_set():
                    signal.pthread_kill(main, signal.SIGINT)

            sender = threading.Thread(target=interrupt)
            sender.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    c.request(7, body)
            finally:
                done.set()
                sender.join()
            # Stopped mid-way, not after the whole reply came in.
            assert not c.connected
            with pytest.raises(yakv2.ClientClosed, match="interrupted"):
                c.request(7, b"x")


def test_calls_change_no_signal_disposition(yak_peer, monkeypatch):
    """The handler that holds Ctrl-C back during a call is put in place of
    Python's own once; later calls set no handler (two system calls each
    before), an application's own handler is left alone, and outside the
    calls Ctrl-C raises KeyboardInterrupt as Python's own handler does."""
    sets = []
    real_signal = signal.signal

    def counting(signum, handler):
        sets.append(signum)
        return real_signal(signum, handler)

    with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
        c.request(7, b"first")
        installed = signal.getsignal(signal.SIGINT)
        monkeypatch.setattr(signal, "signal", counting)
        for i in range(5):
            assert c.request(7, b"%d" % i) == b"%d" % i
        assert sets == []
        assert signal.getsignal(signal.SIGINT) is installed
        with pytest.raises(KeyboardInterrupt):
            signal.raise_signal(signal.SIGINT)
            for _ in range(1000):  # the handler runs between instructions
                pass
        own = []
        previous = real_signal(signal.SIGINT, lambda *_: own.append(1))
        try:
            assert c.request(7, b"own") == b"own"
            assert sets == []
            signal.raise_signal(signal.SIGINT)
            assert own == [1]
        finally:
            real_signal(signal.SIGINT, previous)
