# SPDX-License-Identifier: MIT
"""The blocking clients: :class:`YakClient`, :class:`LuxClient`."""

from __future__ import annotations

import contextlib
import ctypes
import math
import os
import select
import socket
import struct
import threading
import time
import zlib
from typing import Iterator, NamedTuple, Optional, Union, overload

from . import _lib
from ._endpoints import BytesSource, FileSink, FileSource, LuxReplyBuffer, Progress, ReplyBuffer
from ._interrupt import deferred
from ._log import capture
from .errors import (
    ClientClosed,
    ClientInUse,
    ConnectError,
    LuxErrorReply,
    ReplyTimeout,
    YakError,
    classify,
    first_cause,
)

PathLike = Union[str, "os.PathLike[str]"]
Payload = Union[bytes, bytearray, memoryview]

#: The largest payload of a YAKv1.0 request (one packet).
YAK10_MAX_PAYLOAD = _lib.YAK_MAX_PAYLOAD
#: The largest payload of a LUX request or reply (one datagram).
LUX_MAX_PAYLOAD = _lib.LUX_MAX_PAYLOAD
_VERSIONS = {"1.0": _lib.YAK_VERSION_1_0, "1.1": _lib.YAK_VERSION_1_1}
_TRANSPORT_OP = ctypes.CFUNCTYPE(ctypes.c_int, _lib.P_YAK)


def check_opcode(opcode: int) -> int:
    """Raises TypeError or ValueError unless opcode is an int in 0..65535."""
    if isinstance(opcode, bool) or not isinstance(opcode, int):
        raise TypeError(f"the opcode must be an int, not {type(opcode).__name__}")
    if not 0 <= opcode <= 0xFFFF:
        raise ValueError(f"opcode {opcode} is outside 0 to 65535")
    return opcode


def as_payload(payload: Payload) -> bytes:
    if isinstance(payload, bytes):
        return payload
    if isinstance(payload, (bytearray, memoryview)):
        return bytes(payload)
    raise TypeError(f"a payload is bytes, bytearray or memoryview, not {type(payload).__name__}")


def check_size(size: int, limit: int, what: str) -> None:
    if size > limit:
        raise ValueError(f"{what} carries at most {limit} bytes; this payload has {size}")


class _Guard:
    """One call at a time on a client; a second one is refused, not queued."""

    def __init__(self, what: str) -> None:
        self._lock = threading.Lock()
        self._what = what

    @contextlib.contextmanager
    def __call__(self, operation: str) -> Iterator[None]:
        if not self._lock.acquire(blocking=False):
            raise ClientInUse(
                operation,
                f"this {self._what} is busy with another call (from another thread, or from a "
                "callback of the running call); a client serves one call at a time: give each "
                "thread its own client",
            )
        try:
            yield
        finally:
            self._lock.release()


def abandon_transport(c) -> None:
    """Closes a YAK client's transport without sending anything."""
    slot = c.contents.disconnect
    if slot:
        _TRANSPORT_OP(slot)(c)


class YakClient:
    """A YAK client: a request/reply conversation over TCP or an SSH channel.

    ``YakClient(host, port, version="1.1", timeout=20, ssh=None, user=None,
    password=None)`` names the peer; :meth:`connect` (or entering a ``with``
    block) opens the transport, associates and, in YAKv1.1, fetches the
    token; :meth:`close` (or leaving the block) disassociates and closes.

    ``host`` is a numeric address (default ``"127.0.0.1"``), ``port`` the
    peer's port (default 20002, or 22 with ``ssh``). ``version`` is
    ``"1.0"`` or ``"1.1"``. ``timeout`` bounds, in whole seconds (rounded
    up), every wait for data; the connect itself is not bounded.

    ``ssh="key"`` carries the conversation through a direct TCP/IP
    forwarding channel of an SSH connection to ``host:port``, authenticated
    with the key /etc/dropbear/id_rsa; ``ssh="password"`` authenticates with
    ``user`` and ``password`` (where None, the environment variables
    YAKV2_SSH_USER and YAKV2_SSH_PASSWORD). The server must be listed in
    /etc/dropbear/known_hosts.

    A client serves one call at a time: a second call while one runs (from
    another thread) raises :class:`ClientInUse`. Clients on different threads
    run side by side.
    """

    host: str
    port: Optional[int]
    version: str
    timeout: int
    ssh: Optional[str]
    user: Optional[str]

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: Optional[int] = None,
        *,
        version: str = "1.1",
        timeout: float = 20,
        ssh: Optional[str] = None,
        user: Optional[str] = None,
        password: Optional[str] = None,
    ) -> None:
        if version not in _VERSIONS:
            raise ValueError(f"version is '1.0' or '1.1', not {version!r}")
        if ssh not in (None, "key", "password"):
            raise ValueError(f"ssh is None, 'key' or 'password', not {ssh!r}")
        if timeout < 0:
            raise ValueError(f"the time-out must not be negative: {timeout}")
        if port is not None and not 0 < int(port) < 65536:
            raise ValueError(f"port {port} is outside 1 to 65535")
        self.host = host
        self.port = None if port is None else int(port)
        self.version = version
        self.timeout = math.ceil(timeout)
        self.ssh = ssh
        self.user = user
        self._password = password
        self._c: Optional[ctypes._Pointer] = None
        self._closed_by: Optional[str] = None
        self._guard = _Guard("YAK client")

    def __repr__(self) -> str:
        state = "connected" if self._c else "closed"
        via = f" via SSH ({self.ssh})" if self.ssh else ""
        return f"<yakv2.YakClient {self._address()}{via} YAKv{self.version} {state}>"

    def _address(self) -> str:
        port = self.port if self.port is not None else (22 if self.ssh else 20002)
        return f"{self.host}:{port}"

    # Connection -------------------------------------------------------------

    def _new(self, operation: str, lines: list[str]) -> "ctypes._Pointer":
        if self._c:
            raise YakError(operation, "the client is connected already")
        enc = lambda s: None if s is None else os.fsencode(s)  # noqa: E731
        with capture(lines):
            c = _lib.lib.yak_client_new(
                enc(self.host),
                None if self.port is None else str(self.port).encode(),
                1 if self.ssh else 0,
                1 if self.ssh == "password" else 0,
                enc(self.user),
                enc(self._password),
            )
        if not c:
            raise ConnectError(f"creating the client for {self._address()}", None, lines)
        c.contents.version = _VERSIONS[self.version]
        _lib.lib.yak_client_set_timeout(c, self.timeout)
        return c

    def connect(self) -> None:
        """Opens the transport, associates and, in YAKv1.1, fetches the token.

        Raises :class:`ConnectError` with the library's cause.
        """
        operation = f"connection to {self._address()}"
        with self._guard(operation):
            lines: list[str] = []
            c = self._new(operation, lines)
            with deferred():
                try:
                    with capture(lines):
                        rc = _lib.lib.yak_client_connect(c)
                except BaseException:
                    abandon_transport(c)
                    _lib.lib.yak_client_free(c)
                    raise
                self._connected(c, rc, operation, lines)

    def _connected(self, c: "ctypes._Pointer", rc: int, operation: str, lines: list[str]) -> None:
        """Keeps a client whose connect returned rc, or raises why it failed."""
        if rc < 0:
            abandon_transport(c)
            _lib.lib.yak_client_free(c)
            raise ConnectError(operation, None, lines)
        self._c = c
        self._closed_by = None

    def close(self) -> None:
        """Disassociates and closes the transport; nothing when closed."""
        with self._guard("close"):
            c, self._c = self._c, None
            if c:
                try:
                    with capture([]):
                        _lib.lib.yak_client_disconnect(c)
                finally:
                    _lib.lib.yak_client_free(c)

    def _abandon(self, why: str) -> None:
        c, self._c = self._c, None
        self._closed_by = why
        if c:
            abandon_transport(c)
            _lib.lib.yak_client_free(c)

    def __enter__(self) -> "YakClient":
        self.connect()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A client never closed: its transport goes without a word.
        c = getattr(self, "_c", None)
        if c:
            self._c = None
            with contextlib.suppress(Exception):
                abandon_transport(c)
                _lib.lib.yak_client_free(c)

    @property
    def connected(self) -> bool:
        """Whether the client is connected."""
        return bool(self._c)

    def _open(self, operation: str) -> "ctypes._Pointer":
        if not self._c:
            why = f" ({self._closed_by})" if self._closed_by else ""
            raise ClientClosed(operation, f"the client is not connected{why}")
        return self._c

    @property
    def token(self) -> bytes:
        """The 32-byte token the peer gave at connect time (YAKv1.1 only)."""
        c = self._open("token")
        if self.version != "1.1":
            raise YakError("token", "a YAKv1.0 association has no token")
        return bytes(c.contents.token)

    # Requests ---------------------------------------------------------------

    def _check_request(
        self, opcode: int, payload: Payload, source: Optional[PathLike]
    ) -> tuple[bytes, str]:
        """The checks before anything is sent; the payload as bytes and the
        operation's name."""
        check_opcode(opcode)
        if source is not None:
            if payload:
                raise ValueError("give a payload or a source file, not both")
            size = os.stat(source).st_size
            payload = b""
        else:
            payload = as_payload(payload)
            size = len(payload)
        if self.version == "1.0":
            check_size(size, YAK10_MAX_PAYLOAD, "a YAKv1.0 request")
        check_size(size, _lib.MAX_SIZE, "a request")
        return payload, f"request 0x{opcode:04x}"

    def _settle(self, operation: str, n: int, lines: list[str],
                endpoints: tuple) -> Optional[BaseException]:
        """Takes in the result of a finished request: returns what to raise
        (a callback's exception, or why the library failed), having closed
        the client unless the conversation is still in step."""
        raised = next((e.error for e in endpoints if e is not None and e.error is not None), None)
        if raised is not None:
            self._abandon(f"{operation} was interrupted: {type(raised).__name__}")
            return raised
        if n >= 0:
            return None
        record = self._c.contents  # type: ignore[union-attr]
        # A business error code comes in a whole packet; anything else leaves
        # the stream where it cannot be read on.
        in_step = "business error code" in "\n".join(lines) or (
            not lines and record.packet.business_hdr.error_code != 0
        )
        error = classify(
            operation,
            lines,
            timed_out=bool(record.timedout),
            error_code=record.packet.business_hdr.error_code or record.packet.ctrl_hdr.error_code,
        )
        if not in_step:
            self._abandon(f"{operation} failed: {error.cause}")
        return error

    @overload
    def request(self, opcode: int, payload: Payload = b"") -> bytes: ...

    @overload
    def request(
        self,
        opcode: int,
        payload: Payload = b"",
        *,
        source: Optional[PathLike] = None,
        sink: PathLike,
        progress: Optional[Progress] = None,
    ) -> int: ...

    @overload
    def request(
        self,
        opcode: int,
        payload: Payload = b"",
        *,
        source: PathLike,
        sink: None = None,
        progress: Optional[Progress] = None,
    ) -> bytes: ...

    def request(
        self,
        opcode: int,
        payload: Payload = b"",
        *,
        source: Optional[PathLike] = None,
        sink: Optional[PathLike] = None,
        progress: Optional[Progress] = None,
    ) -> Union[bytes, int]:
        """Sends one request and returns its reply.

        The request payload is ``payload`` (bytes), or the file ``source``
        streamed by the library. The reply is returned as bytes, or, with
        ``sink``, streamed into that file (it appears under that name only
        once complete and verified) and its size returned.

        ``progress(direction, done, total)`` is called as the file endpoints
        move chunks: ``direction`` is ``"send"`` or ``"receive"``, ``done``
        and ``total`` count bytes. An exception it raises ends the request.

        Raises, before anything is sent: ValueError for an opcode outside 0
        to 65535 or a payload over the dialect's limit (8156 bytes in
        YAKv1.0), :class:`ClientClosed` when not connected. A failed request
        raises :class:`ErrorReply` (the peer answered with an error code; the
        client stays connected), :class:`ReplyTimeout` or :class:`YakError`
        (the client is closed: the conversation is out of step).

        An exception from ``progress`` ends the transfer and closes the
        client (:meth:`connect` opens it again). Ctrl-C (KeyboardInterrupt)
        does the same at the next chunk when a progress callback runs;
        otherwise it takes effect when the library's call returns (at the
        latest after the time-out), leaving the client connected when the
        request was complete and closed when not.
        """
        if progress is not None and source is None and sink is None:
            raise ValueError("a progress callback needs a source or sink file")
        payload, operation = self._check_request(opcode, payload, source)
        with self._guard(operation):
            c = self._open(operation)
            record = c.contents
            outsize = lambda: record.outsize  # noqa: E731
            src = FileSource(os.fspath(source), progress) if source is not None else None
            bsrc = BytesSource(payload) if src is None else None
            snk = FileSink(os.fspath(sink), progress, outsize) if sink is not None else None
            buf = ReplyBuffer(outsize) if snk is None else None
            src_ptr = src.pointer if src else bsrc.pointer  # type: ignore[union-attr]
            snk_ptr = snk.pointer if snk else buf.pointer  # type: ignore[union-attr]
            lines: list[str] = []
            record.timedout = 0
            n = -1
            settled = False
            with deferred():
                try:
                    with capture(lines):
                        n = _lib.lib.yak_client_request(c, opcode, src_ptr, snk_ptr)
                    error = self._settle(operation, n, lines, (src, snk, buf))
                    settled = True
                finally:
                    if not settled:
                        # Interrupted before the outcome was taken in: what
                        # the peer has seen of the request is not known.
                        self._abandon(f"{operation} was interrupted")
                    if snk is not None:
                        snk.finish(n >= 0 and self._c is not None)
            if error is not None:
                raise error
            return n if snk is not None else buf.result(n)  # type: ignore[union-attr]


class LuxReply(NamedTuple):
    """One LUX reply: its sender, its error code and its payload."""

    address: str
    port: int
    error_code: int
    payload: bytes


_LUX_HDR = struct.Struct(">BBHHBBII")
_PLACEHOLDER = (0x59414B32).to_bytes(4, "little")


def _peek_header(sock: socket.socket) -> Optional[tuple[str, int, int, int, bytes]]:
    """The next datagram's sender, opcode, error code and payload, if it is a
    well-formed LUX packet; it stays queued."""
    try:
        data, (address, port) = sock.recvfrom(
            _lib.LUX_PACKET_SIZE + 1, socket.MSG_PEEK | socket.MSG_DONTWAIT
        )
    except (BlockingIOError, InterruptedError):
        return None
    if len(data) < _lib.LUX_HDR_SIZE or len(data) > _lib.LUX_PACKET_SIZE:
        return None
    _v, _o, opcode, size, _o6, error_code, _o8, checksum = _LUX_HDR.unpack_from(data)
    if len(data) != _lib.LUX_HDR_SIZE + size:
        return None
    if zlib.crc32(data[:12] + _PLACEHOLDER + data[16:]) != checksum:
        return None
    return address, port, opcode, error_code, data[_lib.LUX_HDR_SIZE :]


def _passed_over(line: str) -> bool:
    return "Dropped LUX packet" in line or "mismatched opcode" in line


class LuxClient:
    """A LUX client: one request datagram, one reply datagram, over UDP.

    ``LuxClient(host, port, timeout=10)``: ``host`` is a numeric IPv4
    address, which may be a broadcast address for :meth:`broadcast`;
    ``timeout`` is how long :meth:`request` waits for its reply, in seconds.
    The client holds a socket from creation until :meth:`close` (or the end
    of its ``with`` block). Every request goes to ``host:port``.
    """

    host: str
    port: int
    timeout: float

    def __init__(self, host: str = "127.0.0.1", port: int = 20002, *, timeout: float = 10) -> None:
        if timeout < 0:
            raise ValueError(f"the time-out must not be negative: {timeout}")
        self.host = host
        self.port = int(port)
        self.timeout = timeout
        self._guard = _Guard("LUX client")
        lines: list[str] = []
        with capture(lines):
            c = _lib.lib.lux_client_new(host.encode(), str(self.port).encode())
        if not c:
            raise YakError(f"creating the LUX client for {host}:{port}", None, lines)
        self._c: Optional[ctypes._Pointer] = c
        # A datagram that has arrived is taken at once.
        c.contents.timeout = 1
        self._dest = (bytes(c.contents.packet.addr), c.contents.packet.addrlen)
        self._peek = socket.fromfd(c.contents.sock, socket.AF_INET, socket.SOCK_DGRAM)
        self._sink = LuxReplyBuffer()

    def __repr__(self) -> str:
        state = "open" if self._c else "closed"
        return f"<yakv2.LuxClient {self.host}:{self.port} {state}>"

    def close(self) -> None:
        """Closes the socket; nothing when closed."""
        with self._guard("close"):
            c, self._c = self._c, None
            if c:
                self._peek.close()
                _lib.lib.lux_client_free(c)

    def __enter__(self) -> "LuxClient":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        c = getattr(self, "_c", None)
        if c:
            self._c = None
            with contextlib.suppress(Exception):
                self._peek.close()
                _lib.lib.lux_client_free(c)

    def _open(self, operation: str) -> "ctypes._Pointer":
        if not self._c:
            raise ClientClosed(operation, "the client is closed")
        return self._c

    def _send(self, c, opcode: int, payload: bytes, lines: list[str], operation: str) -> None:
        # After a reply the library sends to its sender; here every request
        # goes to the client's own address.
        addr, addrlen = self._dest
        ctypes.memmove(ctypes.addressof(c.contents.packet.addr), addr, len(addr))
        c.contents.packet.addrlen = addrlen
        # Drop what an earlier exchange left queued (late or duplicate replies).
        while True:
            try:
                self._peek.recv(1, socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                break
        src = BytesSource(payload)
        with deferred(), capture(lines):
            rc = _lib.lib.lux_client_send_request(c, opcode, src.pointer)
        if rc < 0:
            raise YakError(operation, None, lines)

    def _replies(self, c, opcode: int, deadline: float, lines: list[str],
                 broadcast: bool, operation: str) -> Iterator[LuxReply]:
        poller = select.poll()
        poller.register(c.contents.sock, select.POLLIN)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            if not poller.poll(math.ceil(left * 1000)):
                continue
            head = _peek_header(self._peek)
            before = len(lines)
            # The datagram is there: the call takes it without waiting.
            with deferred(), capture(lines):
                n = _lib.lib.lux_client_recv_reply(c, opcode, self._sink.pointer)
            if head is not None:
                address, port, got_opcode, error_code, payload = head
                if n >= 0:
                    yield LuxReply(address, port, 0, self._sink.result(n))
                    continue
                if error_code and got_opcode == opcode and (
                    broadcast or (address, port) == (self.host, self.port)
                ):
                    yield LuxReply(address, port, error_code, payload)
                    continue
            # A stranger's datagram, or a late reply to another opcode, is
            # passed over; after a unicast request any other refusal is the
            # reply, spoiled (LUX sends nothing again).
            if not broadcast and any(not _passed_over(line) for line in lines[before:]):
                raise YakError(operation, None, lines)

    def request(self, opcode: int, payload: Payload = b"") -> bytes:
        """Sends one request to ``host:port`` and returns the reply's payload.

        Raises ValueError before sending for an opcode outside 0 to 65535 or
        a payload over 1008 bytes; :class:`LuxErrorReply` for a reply with an
        error code; :class:`ReplyTimeout` when no reply came within
        ``timeout`` (its ``lines`` list the datagrams the library refused).
        """
        check_opcode(opcode)
        payload = as_payload(payload)
        check_size(len(payload), LUX_MAX_PAYLOAD, "a LUX request")
        operation = f"LUX request 0x{opcode:04x} to {self.host}:{self.port}"
        with self._guard(operation):
            c = self._open(operation)
            lines: list[str] = []
            self._send(c, opcode, payload, lines, operation)
            for reply in self._replies(
                c, opcode, time.monotonic() + self.timeout, lines, False, operation
            ):
                if reply.error_code:
                    raise LuxErrorReply(
                        operation, reply.error_code, reply.address, reply.port, reply.payload,
                        lines,
                    )
                return reply.payload
            raise ReplyTimeout(operation, f"no reply within {self.timeout:g} s", lines)

    def broadcast(self, opcode: int, payload: Payload = b"", *,
                  wait: float = 1.0) -> Iterator[LuxReply]:
        """Sends one request to ``host`` (a broadcast address) and yields
        every reply that arrives within ``wait`` seconds, as it arrives,
        replies with an error code included (``error_code`` non-zero).

        The arguments are checked at once (as :meth:`request` does); the
        request is sent when iteration starts.
        """
        check_opcode(opcode)
        payload = as_payload(payload)
        check_size(len(payload), LUX_MAX_PAYLOAD, "a LUX request")
        if wait < 0:
            raise ValueError(f"the wait must not be negative: {wait}")
        operation = f"LUX broadcast 0x{opcode:04x} to {self.host}:{self.port}"
        self._open(operation)
        return self._broadcast(opcode, payload, wait, operation)

    def _broadcast(self, opcode: int, payload: bytes, wait: float,
                   operation: str) -> Iterator[LuxReply]:
        with self._guard(operation):
            c = self._open(operation)
            lines: list[str] = []
            self._send(c, opcode, payload, lines, operation)
            yield from self._replies(
                c, opcode, time.monotonic() + wait, lines, True, operation
            )
