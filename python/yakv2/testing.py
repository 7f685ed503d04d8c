# SPDX-License-Identifier: MIT
"""The reference peers for tests: yak-peer and lux-peer on a free port.

As a pytest plugin (``pytest_plugins = ["yakv2.testing"]`` in a
conftest.py) it gives the fixtures ``yak_peer`` and ``lux_peer``: a peer
started for the test on 127.0.0.1 and a port chosen free, stopped after it.
``start_yak_peer`` and ``start_lux_peer`` start one with options of the
peer's own (``--size 100``, ``--error-code 5``, ...)::

    def test_token(yak_peer):
        with yakv2.YakClient(yak_peer.host, yak_peer.port) as c:
            assert len(c.token) == 32

    def test_error_reply():
        with yakv2.testing.start_lux_peer("--error-code", "5") as peer:
            ...

The programs are found in the directory ``$YAKV2_PEERS`` when set, then on
PATH (the package yakv2-tools installs them in /usr/bin).

A service with a handler of the test's own runs in the test's loop, on the
library's server (:mod:`yakv2.server`)::

    async def main():
        async with yakv2.testing.yak_service(lambda req: req.payload) as server:
            async with yakv2.aio.YakClient("127.0.0.1", server.port) as c:
                assert await c.request(7, b"abc") == b"abc"

The fixtures ``yak_service`` and ``lux_service`` hand a test these two
functions.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from typing import TYPE_CHECKING, AsyncContextManager, Callable, Iterator, Optional

if TYPE_CHECKING:
    # Only for the annotations: yakv2.server loads the library, which the
    # peers do not need.
    from .server import Handler, LuxResponder, YakServer

__all__ = ["Peer", "start_yak_peer", "start_lux_peer", "find_program", "free_port",
           "yak_service", "lux_service"]


def find_program(name: str) -> str:
    """The path of a peer program (``yak-peer`` or ``lux-peer``)."""
    where = os.environ.get("YAKV2_PEERS")
    if where:
        path = os.path.join(where, name)
        if os.access(path, os.X_OK):
            return path
    found = shutil.which(name) or (f"/usr/bin/{name}" if os.access(f"/usr/bin/{name}", os.X_OK)
                                   else None)
    if not found:
        raise FileNotFoundError(f"{name} is not installed (package yakv2-tools), "
                                "nor in $YAKV2_PEERS")
    return found


def free_port(kind: int, host: str = "127.0.0.1") -> int:
    """A port no socket of ``kind`` (SOCK_STREAM, SOCK_DGRAM) holds on host
    (an IPv4 or IPv6 address)."""
    family, _kind, _proto, _name, address = socket.getaddrinfo(
        host, 0, socket.AF_UNSPEC, kind, 0, socket.AI_NUMERICHOST)[0]
    with socket.socket(family, kind) as s:
        s.bind(address)
        port: int = s.getsockname()[1]
        return port


class Peer:
    """A running reference peer: ``host``, ``port``, ``log`` (its output so
    far); ``stop()`` (or leaving its ``with`` block) ends it."""

    host: str
    port: int

    def __init__(self, argv: list[str], host: str, port: int) -> None:
        self.host = host
        self.port = port
        self.argv = argv
        self._out = tempfile.TemporaryFile()
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._out,
                                        stderr=subprocess.STDOUT)

    def log(self) -> str:
        """What the peer has written so far."""
        self._out.seek(0)
        return self._out.read().decode("utf-8", "replace")

    def _wait_listening(self, seconds: float) -> bool:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if "listening on" in self.log():
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def stop(self) -> None:
        """Stops the peer and waits for it."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._out.close()

    def __enter__(self) -> "Peer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        return f"<yakv2.testing.Peer {os.path.basename(self.argv[0])} {self.host}:{self.port}>"


def _start(name: str, kind: int, args: tuple[str, ...], host: str, port: Optional[int]) -> Peer:
    program = find_program(name)
    for _attempt in range(5):
        p = port or free_port(kind, host)
        peer = Peer([program, "-H", host, "-p", str(p), *args], host, p)
        if peer._wait_listening(10):
            return peer
        log = peer.log()
        peer.stop()
        # Another program may have taken the free port in between.
        if port is not None or "in use" not in log:
            raise RuntimeError(f"{name} did not start: {log.strip()}")
    raise RuntimeError(f"{name} found no free port")


def start_yak_peer(*args: str, host: str = "127.0.0.1", port: Optional[int] = None) -> Peer:
    """Starts yak-peer with these options on host and a free TCP port
    (or ``port``), and returns once it listens."""
    return _start("yak-peer", socket.SOCK_STREAM, args, host, port)


def start_lux_peer(*args: str, host: str = "127.0.0.1", port: Optional[int] = None) -> Peer:
    """Starts lux-peer with these options on host and a free UDP port
    (or ``port``), and returns once it listens."""
    return _start("lux-peer", socket.SOCK_DGRAM, args, host, port)


def yak_service(handler: Handler, host: str = "127.0.0.1", port: int = 0,
                **limits: Optional[int]) -> AsyncContextManager[YakServer]:
    """An async context manager: a :class:`yakv2.server.YakServer` with this
    handler on host and a free port (or ``port``), closed at the end."""
    class _Service:
        async def __aenter__(self) -> YakServer:
            from .server import start_yak_server

            self.server = await start_yak_server(handler, host, port, **limits)
            return self.server

        async def __aexit__(self, *exc: object) -> None:
            self.server.close()
            await self.server.wait_closed()

    return _Service()


def lux_service(handler: Handler, host: str = "127.0.0.1",
                port: int = 0) -> AsyncContextManager[LuxResponder]:
    """An async context manager: a :class:`yakv2.server.LuxResponder` with
    this handler on host and a free port (or ``port``), closed at the end."""

    class _Service:
        async def __aenter__(self) -> LuxResponder:
            from .server import start_lux_responder

            self.server = await start_lux_responder(handler, host, port)
            return self.server

        async def __aexit__(self, *exc: object) -> None:
            self.server.close()
            await self.server.wait_closed()

    return _Service()


try:
    import pytest
except ImportError:  # pragma: no cover - the fixtures need pytest, the rest does not
    pytest = None  # type: ignore[assignment]

if pytest is not None:

    @pytest.fixture
    def yak_peer() -> Iterator[Peer]:
        """A yak-peer echoing every request, on 127.0.0.1 and a free port."""
        with start_yak_peer("-q") as peer:
            yield peer

    @pytest.fixture
    def lux_peer() -> Iterator[Peer]:
        """A lux-peer echoing every request, on 127.0.0.1 and a free port."""
        with start_lux_peer("-q") as peer:
            yield peer

    @pytest.fixture(name="yak_service")
    def _yak_service_fixture() -> Callable[..., AsyncContextManager[YakServer]]:
        """``yak_service(handler, **limits)``: an async context manager serving
        YAK with the test's handler on 127.0.0.1 and a free port."""
        return yak_service

    @pytest.fixture(name="lux_service")
    def _lux_service_fixture() -> Callable[..., AsyncContextManager[LuxResponder]]:
        """``lux_service(handler)``: an async context manager answering LUX
        with the test's handler on 127.0.0.1 and a free port."""
        return lux_service
