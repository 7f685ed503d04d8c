# SPDX-License-Identifier: MIT
"""The other end under asyncio: a YAK service and a LUX responder.

The library's server (``yak_server(3)``, ``lux_responder(3)``) keeps the
protocol: the association, the token, the chunks, the checksums, the limits.
A handler sees what a request means and returns the reply::

    from yakv2.server import start_yak_server, start_lux_responder, Request, ErrorReply

    async def handle(req: Request) -> bytes:     # a plain function works too
        if req.opcode == 0x10:
            return req.payload[::-1]
        raise ErrorReply(0x10)                   # that error code on the wire

    server = await start_yak_server(handle, host="127.0.0.1", port=0)
    print(server.port)
    ...
    server.close()
    await server.wait_closed()                   # or: async with server: ...

A :class:`Request` has ``opcode``, ``payload`` (bytes), ``version`` ("1.0",
"1.1"; "lux" for the responder), ``business_type``, ``peer`` ==
``(host, port)``, ``token`` (the association's 32 bytes; None for LUX) and
``association``. A handler returns bytes (or None for an empty reply), or
raises :class:`ErrorReply`; any other exception is logged to the
``"yakv2"`` logger and answered with error code :data:`HANDLER_FAILED`
(0x10), and the server keeps serving. The YAKv1.1 token request never
reaches the handler. A handler that awaits holds up no other association:
the server is driven by the running loop (``add_reader`` on its one
descriptor, ``call_later`` for its time-outs) and each awaiting handler is
a task of its own.

Needs a library with the server (version 1.2, built with YAKV2_SERVER on).
"""

from __future__ import annotations

import abc
import asyncio
import ctypes
import inspect
import logging
import socket
from ctypes import CFUNCTYPE, POINTER, Structure, c_int, c_uint8, c_uint16, c_uint32, c_void_p
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Optional, TypeVar, Union

from . import _lib
from ._log import capture

__all__ = [
    "Request",
    "ErrorReply",
    "YakServer",
    "LuxResponder",
    "start_yak_server",
    "start_lux_responder",
    "HANDLER_FAILED",
]

logger = logging.getLogger("yakv2")

#: The error code a handler's unexpected exception becomes (YAK_SERVER_ERROR_HANDLER).
HANDLER_FAILED = 0x10


class ErrorReply(Exception):
    """Raised by a handler: the request is answered with error ``code``
    (1 to 255) instead of a reply."""

    def __init__(self, code: int) -> None:
        if not 1 <= code <= 255:
            raise ValueError(f"an error code is 1 to 255: {code}")
        super().__init__(f"error code 0x{code:02x}")
        self.code = code


@dataclass(frozen=True)
class Request:
    """One request, as a handler sees it."""

    opcode: int
    payload: bytes
    version: str
    business_type: int
    peer: tuple[str, int]
    token: Optional[bytes]
    association: int


Handler = Callable[[Request], Union[bytes, None, Awaitable[Union[bytes, None]]]]


class _YakRequest(Structure):
    _fields_ = [
        ("server", c_void_p),
        ("opcode", c_uint16),
        ("business_type", c_uint8),
        ("version", c_uint8),
        ("tid", c_uint16),
        ("size", c_uint32),
        ("token", c_void_p),
        ("payload", c_void_p),
        ("peer", c_void_p),
        ("peer_len", c_uint32),
        ("association", c_uint32),
        ("data", c_void_p),
    ]


_SINK_FN = CFUNCTYPE(c_void_p, c_void_p, POINTER(_YakRequest))
_REQUEST_FN = CFUNCTYPE(None, c_void_p, POINTER(_YakRequest))
_DONE_FN = CFUNCTYPE(None, c_void_p, POINTER(_YakRequest), c_int)


class _YakHandlers(Structure):
    _fields_ = [("sink", _SINK_FN), ("request", _REQUEST_FN), ("done", _DONE_FN)]


class _LuxHdr(Structure):
    _pack_ = 1
    _fields_ = [
        ("version", c_uint8),
        ("opaque1", c_uint8),
        ("opcode", c_uint16),
        ("size", c_uint16),
        ("opaque6", c_uint8),
        ("error_code", c_uint8),
        ("opaque8", c_uint32),
        ("checksum", c_uint32),
    ]


class _LuxRequest(Structure):
    _fields_ = [
        ("responder", c_void_p),
        ("opcode", c_uint16),
        ("size", c_uint16),
        ("payload", c_void_p),
        ("hdr", _LuxHdr),
        ("peer", c_uint8 * 16),
        ("local", c_uint32),
        ("ifindex", c_int),
    ]


_LUX_FN = CFUNCTYPE(None, c_void_p, POINTER(_LuxRequest))

_NAMES: dict[str, tuple[Any, list[Any]]] = {
    "yak_server_new": (c_void_p, [ctypes.c_char_p, ctypes.c_char_p, POINTER(_YakHandlers), c_void_p]),
    "yak_server_free": (None, [c_void_p]),
    "yak_server_port": (c_int, [c_void_p]),
    "yak_server_set_max_request": (c_int, [c_void_p, c_uint32]),
    "yak_server_set_max_associations": (c_int, [c_void_p, c_int]),
    "yak_server_set_timeout": (c_int, [c_void_p, c_int]),
    "yak_server_pollfd": (c_int, [c_void_p, POINTER(_lib.PollFd)]),
    "yak_server_step": (c_int, [c_void_p, ctypes.c_short]),
    "yak_server_reply_buffer": (c_int, [POINTER(_YakRequest), c_void_p, c_uint32]),
    "yak_server_reply_error": (c_int, [POINTER(_YakRequest), c_uint8]),
    "lux_responder_new": (c_void_p, [ctypes.c_char_p, ctypes.c_char_p, _LUX_FN, c_void_p]),
    "lux_responder_free": (None, [c_void_p]),
    "lux_responder_port": (c_int, [c_void_p]),
    "lux_responder_pollfd": (c_int, [c_void_p, POINTER(_lib.PollFd)]),
    "lux_responder_step": (c_int, [c_void_p, ctypes.c_short]),
    "lux_responder_reply_buffer": (c_int, [POINTER(_LuxRequest), c_void_p, c_uint16]),
    "lux_responder_reply_error": (c_int, [POINTER(_LuxRequest), c_uint8]),
}
_HAVE = all(_lib._optional(n, r, a) for n, (r, a) in _NAMES.items())


def _require() -> None:
    if not _HAVE:
        raise NotImplementedError(
            f"the loaded libyakv2 ({_lib.library_path()}, version {_lib.library_version()}) "
            "has no server: it needs version 1.2, built with YAKV2_SERVER on"
        )


def _peer(addr: int) -> tuple[str, int]:
    """(host, port) of a struct sockaddr at `addr`."""
    family = ctypes.c_uint16.from_address(addr).value
    raw = (ctypes.c_uint8 * 24).from_address(addr)
    port = raw[2] << 8 | raw[3]
    if family == socket.AF_INET6:
        return (socket.inet_ntop(socket.AF_INET6, bytes(raw[8:24])), port)
    return (socket.inet_ntop(socket.AF_INET, bytes(raw[4:8])), port)


def _call(handler: Handler, req: Request) -> Any:
    """The handler's result, or the exception it raised (an awaitable when
    it is a coroutine)."""
    try:
        return handler(req)
    except BaseException as e:  # noqa: BLE001 - answered as an error code
        return e


def _outcome(result: Any) -> Union[bytes, int]:
    """The reply bytes, or the error code, that a result stands for."""
    if isinstance(result, ErrorReply):
        return result.code
    if isinstance(result, BaseException):
        logger.error("the request handler failed: %r; answered with 0x%02x", result,
                     HANDLER_FAILED, exc_info=result)
        return HANDLER_FAILED
    if result is None:
        return b""
    try:
        return bytes(result)
    except TypeError:
        logger.error("the request handler returned %r, not bytes; answered with 0x%02x",
                     type(result).__name__, HANDLER_FAILED)
        return HANDLER_FAILED


_S = TypeVar("_S", bound="_Served")


class _Served(abc.ABC):
    """What both servers share: the loop's reader and timer on the one
    descriptor, the handler tasks, close and wait_closed."""

    def __init__(self, handler: Handler) -> None:
        self._handler = handler
        self._loop = asyncio.get_running_loop()
        self._tasks: set[asyncio.Task[Union[bytes, int]]] = set()
        self._timer: Optional[asyncio.TimerHandle] = None
        self._closed = False
        self._released = asyncio.Event()
        self._fd = -1

    @abc.abstractmethod
    def _step_once(self) -> None:
        """One step of the library's server, on what the descriptor has."""

    @abc.abstractmethod
    def _next_ms(self) -> int:
        """Milliseconds until the library's next time-out; -1 for none."""

    @abc.abstractmethod
    def _free(self) -> None:
        """Releases the library's server."""

    def _watch(self, fd: int) -> None:
        self._fd = fd
        self._loop.add_reader(fd, self._step)

    def _step(self) -> None:
        if self._closed:
            return
        with capture([]):
            self._step_once()
        self._rearm()

    def _rearm(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        ms = self._next_ms()
        if ms >= 0 and not self._closed:
            self._timer = self._loop.call_later(ms / 1000, self._step)

    def _dispatch(self, req: Request, answer: Callable[[Union[bytes, int]], None]) -> None:
        """Runs the handler: answered at once, or once its coroutine ends."""
        result = _call(self._handler, req)
        if not inspect.isawaitable(result):
            answer(_outcome(result))
            return

        async def run() -> Union[bytes, int]:
            try:
                return _outcome(await result)
            except asyncio.CancelledError:
                raise
            except BaseException as e:  # noqa: BLE001
                return _outcome(e)

        task = self._loop.create_task(run())
        self._tasks.add(task)

        def finished(t: asyncio.Task[Union[bytes, int]]) -> None:
            self._tasks.discard(t)
            if not t.cancelled() and not self._closed:
                answer(t.result())
                self._rearm()

        task.add_done_callback(finished)

    def close(self) -> None:
        """Stops serving: every association and pending request ends."""
        if self._closed:
            return
        self._closed = True
        if self._fd >= 0:
            self._loop.remove_reader(self._fd)
        if self._timer is not None:
            self._timer.cancel()
        for t in list(self._tasks):
            t.cancel()
        # Never from inside the library's step (a handler may close).
        self._loop.call_soon(self._release)

    def _release(self) -> None:
        with capture([]):
            self._free()
        self._released.set()

    async def wait_closed(self) -> None:
        """Waits until :meth:`close` has released everything."""
        if self._tasks:
            await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._released.wait()

    async def __aenter__(self: _S) -> _S:
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()
        await self.wait_closed()


class YakServer(_Served):
    """A YAK service on ``host``:``port`` (see :func:`start_yak_server`)."""

    host: str
    port: int

    def __init__(self, handler: Handler, host: str, port: int, max_request: Optional[int],
                 max_associations: Optional[int], timeout: Optional[int]) -> None:
        _require()
        super().__init__(handler)
        self.host = host
        # Per request: its receive buffer and sink, then the reply's bytes,
        # kept until the library says the request is over.
        self._held: dict[int, list[Union[ctypes.Array[Any], ctypes.Structure]]] = {}
        self._c_handlers = _YakHandlers(_SINK_FN(self._on_sink), _REQUEST_FN(self._on_request),
                                        _DONE_FN(self._on_done))
        lines: list[str] = []
        with capture(lines):
            s = _lib.lib.yak_server_new(host.encode(), str(port).encode(),
                                        ctypes.byref(self._c_handlers), None)
        if not s:
            raise OSError(f"cannot serve YAK on {host}:{port}: " + "; ".join(lines))
        self._s = s
        for setter, value in (("yak_server_set_max_request", max_request),
                              ("yak_server_set_max_associations", max_associations),
                              ("yak_server_set_timeout", timeout)):
            if value is not None and getattr(_lib.lib, setter)(s, value) < 0:
                _lib.lib.yak_server_free(s)
                raise ValueError(f"{setter}: {value} is out of range")
        self.port = _lib.lib.yak_server_port(s)
        pfd = _lib.PollFd()
        _lib.lib.yak_server_pollfd(s, ctypes.byref(pfd))
        self._watch(pfd.fd)
        self._rearm()

    def __repr__(self) -> str:
        return f"<yakv2.server.YakServer {self.host}:{self.port}>"

    def _step_once(self) -> None:
        _lib.lib.yak_server_step(self._s, 0)

    def _next_ms(self) -> int:
        if self._closed:
            return -1
        pfd = _lib.PollFd()
        ms: int = _lib.lib.yak_server_pollfd(self._s, ctypes.byref(pfd))
        return ms

    def _free(self) -> None:
        _lib.lib.yak_server_free(self._s)
        self._s = None
        self._held.clear()

    def _on_sink(self, _user: Optional[int], req: ctypes._Pointer[_YakRequest]) -> Optional[int]:
        try:
            size = req.contents.size
            buf = (ctypes.c_uint8 * max(size, 1))()
            sink = _lib.ClientSinkBuffer()
            _lib.lib.client_sink_buffer_init(ctypes.byref(sink), buf, size)
            self._held[ctypes.addressof(req.contents)] = [buf, sink]
            return ctypes.addressof(sink)
        except BaseException:  # noqa: BLE001 - nothing may leave a C callback
            logger.exception("taking a request's payload")
            return None

    def _on_request(self, _user: Optional[int], req: ctypes._Pointer[_YakRequest]) -> None:
        try:
            r = req.contents
            key = ctypes.addressof(r)
            held = self._held.get(key)
            payload = bytes(held[0])[: r.size] if held else b""
            request = Request(
                opcode=r.opcode, payload=payload,
                version="1.0" if r.version == _lib.YAK_VERSION_1_0 else "1.1",
                business_type=r.business_type, peer=_peer(r.peer),
                token=ctypes.string_at(r.token, _lib.YAK_TOKEN_SIZE),
                association=r.association)
            pointer = ctypes.pointer(r)

            def answer(outcome: Union[bytes, int]) -> None:
                with capture([]):
                    if isinstance(outcome, int):
                        _lib.lib.yak_server_reply_error(pointer, outcome)
                        return
                    data = ctypes.create_string_buffer(outcome, max(len(outcome), 1))
                    self._held.setdefault(key, []).append(data)
                    _lib.lib.yak_server_reply_buffer(pointer, data, len(outcome))

            self._dispatch(request, answer)
        except BaseException:  # noqa: BLE001
            logger.exception("serving a request")

    def _on_done(self, _user: Optional[int], req: ctypes._Pointer[_YakRequest],
                 _result: int) -> None:
        self._held.pop(ctypes.addressof(req.contents), None)


class LuxResponder(_Served):
    """A LUX responder on ``host``:``port`` (see :func:`start_lux_responder`)."""

    host: str
    port: int

    def __init__(self, handler: Handler, host: str, port: int) -> None:
        _require()
        super().__init__(handler)
        self.host = host
        self._c_handler = _LUX_FN(self._on_request)
        lines: list[str] = []
        with capture(lines):
            r = _lib.lib.lux_responder_new(host.encode(), str(port).encode(), self._c_handler,
                                           None)
        if not r:
            raise OSError(f"cannot answer LUX on {host}:{port}: " + "; ".join(lines))
        self._r = r
        self.port = _lib.lib.lux_responder_port(r)
        pfd = _lib.PollFd()
        _lib.lib.lux_responder_pollfd(r, ctypes.byref(pfd))
        self._watch(pfd.fd)

    def __repr__(self) -> str:
        return f"<yakv2.server.LuxResponder {self.host}:{self.port}>"

    def _step_once(self) -> None:
        _lib.lib.lux_responder_step(self._r, 0)

    def _next_ms(self) -> int:
        return -1

    def _free(self) -> None:
        _lib.lib.lux_responder_free(self._r)
        self._r = None

    def _on_request(self, _user: Optional[int], req: ctypes._Pointer[_LuxRequest]) -> None:
        try:
            r = req.contents
            peer = bytes(r.peer)
            request = Request(
                opcode=r.opcode, payload=ctypes.string_at(r.payload, r.size) if r.size else b"",
                version="lux", business_type=0,
                peer=(socket.inet_ntop(socket.AF_INET, peer[4:8]), peer[2] << 8 | peer[3]),
                token=None, association=0)
            pointer = ctypes.pointer(r)

            def answer(outcome: Union[bytes, int]) -> None:
                if self._closed:
                    return
                with capture([]):
                    if isinstance(outcome, int):
                        _lib.lib.lux_responder_reply_error(pointer, outcome)
                    else:
                        _lib.lib.lux_responder_reply_buffer(pointer, outcome, len(outcome))

            self._dispatch(request, answer)
        except BaseException:  # noqa: BLE001
            logger.exception("answering a LUX request")


async def start_yak_server(handler: Handler, host: str = "127.0.0.1", port: int = 20002, *,
                           max_request: Optional[int] = None,
                           max_associations: Optional[int] = None,
                           timeout: Optional[int] = None) -> YakServer:
    """Serves YAK on ``host`` (IPv4 or IPv6) and ``port`` (0: a free one,
    see ``server.port``) in the running loop. The limits default to the
    library's: 64 MiB, 1024 associations, 60 s of silence (0: none)."""
    return YakServer(handler, host, port, max_request, max_associations, timeout)


async def start_lux_responder(handler: Handler, host: str = "127.0.0.1",
                              port: int = 20002) -> LuxResponder:
    """Answers LUX requests on ``host`` (IPv4; 0.0.0.0 takes broadcasts too)
    and ``port`` (0: a free one) in the running loop. A reply longer than
    1008 bytes is answered with error code 0x27, logged."""
    return LuxResponder(handler, host, port)
