# SPDX-License-Identifier: MIT
"""YAK conversations under asyncio, many at once on one thread.

:class:`YakClient` here has the blocking client's arguments and errors;
its :meth:`~YakClient.connect`, :meth:`~YakClient.request` and
:meth:`~YakClient.close` are coroutines that drive the library's step
interface from the running loop (``add_reader``/``add_writer`` on the
client's descriptor, ``call_later`` for its time-out), so no call blocks the
loop::

    async def main():
        clients = [yakv2.aio.YakClient("127.0.0.1", 20002) for _ in range(32)]
        await asyncio.gather(*(c.connect() for c in clients))
        replies = await asyncio.gather(*(c.request(0x10, b"x") for c in clients))
        await asyncio.gather(*(c.close() for c in clients))

A coroutine cancelled in the middle of an operation (``asyncio.wait_for``,
a task's ``cancel()``) abandons it: the transport is closed without
waiting and without the disassociation, and the client is closed.
Needs a library with the step interface (version 1.1).
"""

from __future__ import annotations

import asyncio
import ctypes
import select
import socket
from typing import Any, Optional, Union, overload

from . import _lib
from ._endpoints import endpoints
from ._log import capture
from .client import Payload, PathLike, numeric, unresolved
from .client import YakClient as _BlockingClient

__all__ = ["YakClient"]

_STEPS = ("yak_client_connect_start", "yak_client_request_start", "yak_client_disconnect_start",
          "yak_client_pollfd", "yak_client_step")


class _Watch:
    """The loop's reader and writer on a client's descriptor. They stay
    registered from one wait to the next while the descriptor and its events
    are the same, so a conversation in its stride makes no epoll_ctl; a
    readiness that finds nobody waiting (the descriptor readable between
    operations) takes them off, so the loop does not spin on it."""

    def __init__(self) -> None:
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._fd = -1
        self._events = 0
        self._waiter: Optional[asyncio.Future[int]] = None

    def _ready(self, events: int) -> None:
        waiter = self._waiter
        if waiter is None or waiter.done():
            self.clear()
        else:
            waiter.set_result(events)

    def wait(self, loop: asyncio.AbstractEventLoop, fd: int, events: int) -> "asyncio.Future[int]":
        if loop is not self._loop or fd != self._fd or events != self._events:
            self.clear()
            if events & select.POLLIN:
                loop.add_reader(fd, self._ready, select.POLLIN)
            if events & select.POLLOUT:
                loop.add_writer(fd, self._ready, select.POLLOUT)
            self._loop, self._fd, self._events = loop, fd, events
        self._waiter = loop.create_future()
        return self._waiter

    def clear(self) -> None:
        """Takes the reader and writer off: before the descriptor closes."""
        loop, self._loop = self._loop, None
        if loop is not None and not loop.is_closed():
            if self._events & select.POLLIN:
                loop.remove_reader(self._fd)
            if self._events & select.POLLOUT:
                loop.remove_writer(self._fd)
        self._fd, self._events, self._waiter = -1, 0, None


async def _drive(c: "ctypes._Pointer[_lib.YakClientRecord]", rc: int, lines: list[str],
                 watch: _Watch) -> int:
    """Steps an operation that has begun until it ends; returns its result.
    On failure the watch is cleared: the library may have closed the
    descriptor."""
    loop = asyncio.get_running_loop()
    pfd = _lib.PollFd()
    try:
        while rc == _lib.PENDING:
            ms = _lib.lib.yak_client_pollfd(c, ctypes.byref(pfd))
            revents = 0
            if ms != 0:
                fut = watch.wait(loop, pfd.fd, pfd.events)
                timer = loop.call_later(ms / 1000, watch._ready, 0) if ms > 0 else None
                try:
                    revents = await fut
                finally:
                    if timer is not None:
                        timer.cancel()
            with capture(lines):
                rc = _lib.lib.yak_client_step(c, revents)
    finally:
        if rc < 0 or rc == _lib.PENDING:
            watch.clear()
    return int(rc)


class YakClient(_BlockingClient):
    """A YAK client driven by the asyncio loop; the arguments, attributes,
    limits and exceptions are those of :class:`yakv2.YakClient`.

    ``async with yakv2.aio.YakClient(host, port) as c:`` connects and, at
    the end, disconnects. One operation at a time per client (a second
    raises :class:`yakv2.ClientInUse`); any number of clients at once.
    """

    def __repr__(self) -> str:
        return "<yakv2.aio" + super().__repr__()[len("<yakv2"):]

    async def connect(self) -> None:  # type: ignore[override]
        """Opens the transport, associates and, in YAKv1.1, fetches the token.

        Raises NotImplementedError with a library older than 1.1.
        """
        _lib.require(*_STEPS)
        operation = f"connection to {self._address()}"
        with self._guard(operation):
            lines: list[str] = []
            addresses = await self._resolve(operation)
            for i, host in enumerate(addresses):
                c = self._new(operation, lines, host)
                try:
                    with capture(lines):
                        rc = _lib.lib.yak_client_connect_start(c)
                    rc = await _drive(c, rc, lines, self._watcher())
                except BaseException:
                    _lib.lib.yak_client_disconnect(c)
                    _lib.lib.yak_client_free(c)
                    raise
                if self._connected(c, rc, operation, lines, i == len(addresses) - 1):
                    return

    async def _resolve(self, operation: str) -> list[str]:
        """The hosts to try, as the blocking client's, resolved without
        blocking the loop."""
        if self.ssh:
            return [self.host]
        loop = asyncio.get_running_loop()
        try:
            found = await loop.getaddrinfo(self.host, self._port(), family=socket.AF_UNSPEC,
                                           type=socket.SOCK_STREAM)
        except socket.gaierror as e:
            raise unresolved(self.host, e, operation) from None
        return numeric(found)

    async def close(self) -> None:  # type: ignore[override]
        """Disassociates and closes; nothing when closed."""
        with self._guard("close"):
            c, self._c = self._c, None
            if not c:
                return
            # The disconnection closes the descriptor, whatever it waits for.
            watch = self._watcher()
            watch.clear()
            try:
                lines: list[str] = []
                with capture(lines):
                    rc = _lib.lib.yak_client_disconnect_start(c)
                await _drive(c, rc, lines, watch)
            except BaseException:
                _lib.lib.yak_client_disconnect(c)
                raise
            finally:
                watch.clear()
                _lib.lib.yak_client_free(c)

    def _watcher(self) -> _Watch:
        """The loop's registration on this client's descriptor."""
        watch: Optional[_Watch] = self.__dict__.get("_watch")
        if watch is None:
            watch = self._watch = _Watch()
        return watch

    def _abandon(self, why: str) -> None:
        c, self._c = self._c, None
        self._closed_by = why
        self._watcher().clear()
        if c:
            # During an operation: closes without waiting or sending.
            _lib.lib.yak_client_disconnect(c)
            _lib.lib.yak_client_free(c)

    async def __aenter__(self) -> "YakClient":
        await self.connect()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def __enter__(self) -> Any:
        raise TypeError("use 'async with' for a yakv2.aio.YakClient")

    @overload  # type: ignore[override]
    async def request(self, opcode: int, payload: Payload = b"") -> bytes: ...

    @overload
    async def request(self, opcode: int, payload: Payload = b"", *,
                      source: Optional[PathLike] = None, sink: PathLike) -> int: ...

    @overload
    async def request(self, opcode: int, payload: Payload = b"", *, source: PathLike,
                      sink: None = None) -> bytes: ...

    async def request(
        self,
        opcode: int,
        payload: Payload = b"",
        *,
        source: Optional[PathLike] = None,
        sink: Optional[PathLike] = None,
    ) -> Union[bytes, int]:
        """Runs one request; returns the reply as bytes, or with ``sink``
        (a file, renamed into place once complete) its size. As
        :meth:`yakv2.YakClient.request`, without the progress callback."""
        payload, operation = self._check_request(opcode, payload, source)
        with self._guard(operation):
            c = self._open(operation)
            record = c.contents
            src, snk = endpoints(payload, source, sink, None, lambda: int(record.outsize))
            lines: list[str] = []
            record.timedout = 0
            n = -1
            error: Optional[BaseException] = None
            settled = False
            try:
                with capture(lines):
                    rc = _lib.lib.yak_client_request_start(c, opcode, src.pointer, snk.pointer)
                n = await _drive(c, rc, lines, self._watcher())
                error = self._settle(operation, n, lines, (src, snk))
                settled = True
            finally:
                if not settled:
                    # Cancelled or interrupted in the middle: abandoned.
                    self._abandon(f"{operation} was abandoned")
                snk.finish(settled and error is None)
            if error is not None:
                raise error
            return snk.result(n)
