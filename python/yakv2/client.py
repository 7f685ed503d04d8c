# SPDX-License-Identifier: MIT
"""The blocking clients: :class:`YakClient`, :class:`LuxClient`."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import math
import os
import select
import socket
import struct
import threading
import time
import zlib
from typing import Any, Iterator, NamedTuple, Optional, Sequence, Union, overload

from . import _lib
from ._endpoints import (
    BytesSource,
    LuxReplyBuffer,
    Progress,
    ReplyBuffer,
    check_source,
    endpoints,
)
from ._interrupt import deferred, enter, leave
from ._log import begin, capture, end
from .errors import (
    ERR_BUSINESS,
    ERR_MANAGEMENT,
    ERR_NONE,
    ERR_PEER,
    ERR_TIMEOUT,
    ClientClosed,
    ClientInUse,
    ConnectError,
    LuxErrorReply,
    ReplyTimeout,
    YakError,
    from_record,
    plain,
)

PathLike = Union[str, "os.PathLike[str]"]
Payload = Union[bytes, bytearray, memoryview]

#: The largest payload of a YAKv1.0 request (one packet).
YAK10_MAX_PAYLOAD = _lib.YAK_MAX_PAYLOAD
#: The largest payload of a LUX request or reply (one datagram).
LUX_MAX_PAYLOAD = _lib.LUX_MAX_PAYLOAD
_VERSIONS = {"1.0": _lib.YAK_VERSION_1_0, "1.1": _lib.YAK_VERSION_1_1}
_TRANSPORT_OP = ctypes.CFUNCTYPE(ctypes.c_int, _lib.P_YAK)


class Failure(NamedTuple):
    """What the library's record tells of a failure."""

    kind: int
    detail: int
    peer_code: int
    text: str


def yak_failure(c: "ctypes._Pointer[_lib.YakClientRecord]", lines: Sequence[str]) -> Failure:
    """Why the client's last operation failed. A library before 1.2 keeps
    no record: then what the client's fields tell (its time-out flag, the
    error codes of the last packet) and the first line."""
    if _lib.HAVE.get("yak_client_last_error"):
        r = _lib.lib.yak_client_last_error(c).contents
        return Failure(r.kind, r.detail, r.peer_code, r.text.decode("utf-8", "replace"))
    record = c.contents
    business = record.packet.business_hdr.error_code
    management = record.packet.ctrl_hdr.error_code
    text = lines[0] if lines else ""
    if business or management:
        return Failure(ERR_PEER, ERR_BUSINESS if business else ERR_MANAGEMENT,
                       business or management, text)
    return Failure(ERR_TIMEOUT if record.timedout else ERR_NONE, 0, -1, text)


def lux_failure(c: "ctypes._Pointer[_lib.LuxClientRecord]", lines: Sequence[str]) -> Failure:
    """Why the client's last call failed (the first line, before 1.2)."""
    if _lib.HAVE.get("lux_client_last_error"):
        r = _lib.lib.lux_client_last_error(c).contents
        return Failure(r.kind, r.detail, r.peer_code, r.text.decode("utf-8", "replace"))
    return Failure(ERR_NONE, 0, -1, lines[0] if lines else "")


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


def check_timeout(timeout: float, what: str = "the time-out") -> float:
    """Raises TypeError unless timeout is a number of seconds, ValueError
    when it is negative or not finite: the library always waits a bounded
    time."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"{what} is a number of seconds, not {type(timeout).__name__}: "
                        "the library's waits are always bounded")
    if not math.isfinite(timeout) or timeout < 0:
        raise ValueError(f"{what} must be a finite number of seconds, not negative: {timeout}")
    return timeout


def resolve(host: str, port: int, family: int, kind: int, operation: str) -> list[str]:
    """The numeric addresses of host, in the resolver's order, each once."""
    try:
        return numeric(socket.getaddrinfo(host, port, family, kind))
    except socket.gaierror as e:
        raise unresolved(host, e, operation) from None


def numeric(found: Sequence[tuple[Any, ...]]) -> list[str]:
    """The addresses of getaddrinfo's answer, in its order, each once."""
    addresses: list[str] = []
    for _family, _kind, _proto, _name, address in found:
        if address[0] not in addresses:
            addresses.append(str(address[0]))
    return addresses


def unresolved(host: str, e: socket.gaierror, operation: str) -> ConnectError:
    return ConnectError(operation, f"cannot resolve {host}: {e.strerror}")


class _Guard:
    """One call at a time on a client; a second one is refused, not queued."""

    def __init__(self, what: str) -> None:
        self.lock = threading.Lock()
        self._what = what

    def refused(self, operation: str) -> ClientInUse:
        return ClientInUse(
            operation,
            f"this {self._what} is busy with another call (from another thread, or from a "
            "callback of the running call); a client serves one call at a time: give each "
            "thread its own client",
        )

    @contextlib.contextmanager
    def __call__(self, operation: str) -> Iterator[None]:
        if not self.lock.acquire(blocking=False):
            raise self.refused(operation)
        try:
            yield
        finally:
            self.lock.release()


def abandon_transport(c: Any) -> None:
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

    ``host`` is a name or a numeric address (default ``"127.0.0.1"``); each
    of a name's addresses is tried in turn. ``port`` is the peer's port
    (default 20002, or 22 with ``ssh``). ``version`` is ``"1.0"`` or
    ``"1.1"``. ``timeout`` bounds, in whole seconds (rounded up), every wait
    for data; the connect itself is not bounded.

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
        check_timeout(timeout)
        if port is not None and not 0 < int(port) < 65536:
            raise ValueError(f"port {port} is outside 1 to 65535")
        self.host = host
        self.port = None if port is None else int(port)
        self.version = version
        self.timeout = math.ceil(timeout)
        self.ssh = ssh
        self.user = user
        self._password = password
        self._c: Optional["ctypes._Pointer[_lib.YakClientRecord]"] = None
        self._closed_by: Optional[str] = None
        self._guard = _Guard("YAK client")
        # The endpoints of the requests with a payload and reply in memory,
        # used for one request after another.
        self._payload = BytesSource()
        self._reply = ReplyBuffer(self._outsize)

    def _outsize(self) -> int:
        """The size of the reply the peer announced."""
        c = self._c
        return int(c.contents.outsize) if c else 0

    def __repr__(self) -> str:
        state = "connected" if self._c else "closed"
        via = f" via SSH ({self.ssh})" if self.ssh else ""
        return f"<yakv2.YakClient {self._address()}{via} YAKv{self.version} {state}>"

    def _port(self) -> int:
        return self.port if self.port is not None else (22 if self.ssh else 20002)

    def _address(self) -> str:
        return f"{self.host}:{self._port()}"

    # Connection -------------------------------------------------------------

    def _addresses(self) -> list[str]:
        """The hosts to try: a name's numeric addresses (the SSH library
        resolves its own)."""
        if self.ssh:
            return [self.host]
        return resolve(self.host, self._port(), socket.AF_UNSPEC, socket.SOCK_STREAM,
                       f"connection to {self._address()}")

    def _new(self, operation: str, lines: list[str],
             host: str) -> "ctypes._Pointer[_lib.YakClientRecord]":
        if self._c:
            raise YakError(operation, "the client is connected already")

        def enc(s: Optional[str]) -> Optional[bytes]:
            return None if s is None else os.fsencode(s)

        with capture(lines):
            c = _lib.lib.yak_client_new(
                enc(host),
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
        made: "ctypes._Pointer[_lib.YakClientRecord]" = c
        return made

    def connect(self) -> None:
        """Opens the transport, associates and, in YAKv1.1, fetches the token.

        Each address of the host is tried in turn. Raises
        :class:`ConnectError` with the library's cause (its ``error_code``
        set when the peer answered with one), :class:`ConnectTimeout` when
        the peer did not answer in time.
        """
        operation = f"connection to {self._address()}"
        with self._guard(operation):
            lines: list[str] = []
            addresses = self._addresses()
            for i, host in enumerate(addresses):
                c = self._new(operation, lines, host)
                with deferred():
                    try:
                        with capture(lines):
                            rc = _lib.lib.yak_client_connect(c)
                    except BaseException:
                        abandon_transport(c)
                        _lib.lib.yak_client_free(c)
                        raise
                    if self._connected(c, rc, operation, lines, i == len(addresses) - 1):
                        return

    def _connected(self, c: "ctypes._Pointer[_lib.YakClientRecord]", rc: int, operation: str,
                   lines: list[str], last: bool = True) -> bool:
        """Keeps a client whose connect returned rc; else raises why it
        failed, or, when another address is left to try, returns False."""
        if rc < 0:
            error = from_record(operation, *yak_failure(c, lines), lines, connecting=True)
            abandon_transport(c)
            _lib.lib.yak_client_free(c)
            if not last and isinstance(error, ConnectError) and not error.error_code:
                return False
            raise error
        self._c = c
        self._closed_by = None
        return True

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

    def _open(self, operation: str) -> "ctypes._Pointer[_lib.YakClientRecord]":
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
            size = check_source(source)
            payload = b""
        else:
            payload = as_payload(payload)
            size = len(payload)
        if self.version == "1.0":
            check_size(size, YAK10_MAX_PAYLOAD, "a YAKv1.0 request")
        check_size(size, _lib.MAX_SIZE, "a request")
        return payload, f"request 0x{opcode:04x}"

    def _settle(self, operation: str, n: int, lines: list[str],
                ends: Sequence[Any]) -> Optional[BaseException]:
        """Takes in the result of a finished request: returns what to raise
        (a callback's exception, or why the library failed), having closed
        the client unless the conversation is still in step."""
        raised: Optional[BaseException] = next(
            (e.error for e in ends if e.error is not None), None)
        if raised is not None:
            self._abandon(f"{operation} was interrupted: {type(raised).__name__}")
            return raised
        if n >= 0:
            return None
        assert self._c is not None
        failure = yak_failure(self._c, lines)
        # A business error code comes in a whole packet; anything else leaves
        # the stream where it cannot be read on.
        in_step = failure.kind == ERR_PEER and failure.detail == ERR_BUSINESS
        error = from_record(operation, *failure, lines)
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

        The request payload is ``payload`` (bytes), or the regular file
        ``source`` streamed by the library. The reply is returned as bytes
        (its memory grows with the chunks that arrive), or, with ``sink``,
        streamed into that file and its size returned. A sink file (the
        target of a symbolic link) is replaced only once the reply is
        complete and verified, keeping its mode, and is left as it was on
        any failure; a device or a FIFO is written as the reply arrives.

        ``progress(direction, done, total)`` is called as the file endpoints
        move chunks: ``direction`` is ``"send"`` or ``"receive"``, ``done``
        and ``total`` count bytes. An exception it raises ends the request.

        Raises, before anything is sent: ValueError for an opcode outside 0
        to 65535, a payload over the dialect's limit (8156 bytes in
        YAKv1.0) or a source that is not a regular file, OSError for a sink
        that cannot be written (IsADirectoryError for a directory),
        :class:`ClientClosed` when not connected. A failed request
        raises :class:`ErrorReply` (the peer answered with an error code; the
        client stays connected), :class:`ReplyTimeout` or :class:`YakError`
        (the client is closed: the conversation is out of step).

        An exception from ``progress`` ends the transfer and closes the
        client (:meth:`connect` opens it again). Ctrl-C (KeyboardInterrupt)
        does the same at the next chunk, in either direction; while the
        library waits for the peer it takes effect when the wait ends (at
        the latest after the time-out).
        """
        if source is None and sink is None:
            if progress is not None:
                raise ValueError("a progress callback needs a source or sink file")
            return self._in_memory(opcode, payload)
        payload, operation = self._check_request(opcode, payload, source)
        with self._guard(operation):
            c = self._open(operation)
            record = c.contents
            src, snk = endpoints(payload, source, sink, progress, lambda: int(record.outsize))
            lines: list[str] = []
            record.timedout = 0
            n = -1
            error: Optional[BaseException] = None
            settled = False
            try:
                with deferred():
                    try:
                        with capture(lines):
                            n = _lib.lib.yak_client_request(c, opcode, src.pointer, snk.pointer)
                        error = self._settle(operation, n, lines, (src, snk))
                        settled = True
                    finally:
                        if not settled:
                            # Interrupted before the outcome was taken in:
                            # what the peer has seen of the request is not
                            # known.
                            self._abandon(f"{operation} was interrupted")
            finally:
                snk.finish(settled and error is None)
            if error is not None:
                raise error
            return snk.result(n)

    def _in_memory(self, opcode: int, payload: Payload) -> bytes:
        """A request with its payload and reply in memory: request() with
        only what such a call needs, on endpoints made once."""
        if type(opcode) is not int or not 0 <= opcode <= 0xFFFF:
            check_opcode(opcode)
        if type(payload) is not bytes:
            payload = as_payload(payload)
        size = len(payload)
        if size > YAK10_MAX_PAYLOAD:
            if self.version == "1.0":
                check_size(size, YAK10_MAX_PAYLOAD, "a YAKv1.0 request")
            check_size(size, _lib.MAX_SIZE, "a request")
        operation = f"request 0x{opcode:04x}"
        lock = self._guard.lock
        if not lock.acquire(False):
            raise self._guard.refused(operation)
        try:
            c = self._c
            if not c:
                c = self._open(operation)
            src = self._payload
            src.load(payload)
            snk = self._reply
            snk.start()
            lines: list[str] = []
            c.contents.timedout = 0
            settled = False
            try:
                entered = enter()
                try:
                    previous = begin(lines)
                    try:
                        n = _request(c, opcode, src.pointer, snk.pointer)
                    finally:
                        end(previous)
                    if n >= 0 and src.error is None and snk.error is None:
                        error = None
                    else:
                        error = self._settle(operation, n, lines, (src, snk))
                    settled = True
                finally:
                    try:
                        if not settled:
                            # As in request().
                            self._abandon(f"{operation} was interrupted")
                    finally:
                        leave(entered)
            except BaseException:
                snk.finish(False)
                raise
            if error is not None:
                snk.finish(False)
                raise error
            return snk.result(n)
        finally:
            lock.release()


_request = _lib.lib.yak_client_request


class LuxReply(NamedTuple):
    """One LUX reply: its sender, its error code and its payload."""

    address: str
    port: int
    error_code: int
    payload: bytes


_LUX_HDR = struct.Struct(">BBHHBBII")
_PLACEHOLDER = (0x59414B32).to_bytes(4, "little")
# The kernel reports an ICMP port unreachable to an unconnected socket only
# when asked (Linux's IP_RECVERR).
_IP_RECVERR = getattr(socket, "IP_RECVERR", 11)


class _Datagram(NamedTuple):
    """The next queued datagram as the package reads it: its sender and,
    when it is a well-formed LUX packet, its fields (else ``fault``)."""

    address: str
    port: int
    opcode: int = 0
    error_code: int = 0
    payload: bytes = b""
    fault: Optional[str] = None


def _peek(sock: socket.socket) -> Optional[_Datagram]:
    """The next datagram, which stays queued; None when there is none.
    Raises ConnectionRefusedError when the kernel noted a refusal."""
    try:
        data, (address, port) = sock.recvfrom(
            _lib.LUX_PACKET_SIZE + 1, socket.MSG_PEEK | socket.MSG_DONTWAIT
        )
    except (BlockingIOError, InterruptedError):
        return None
    if len(data) < _lib.LUX_HDR_SIZE or len(data) > _lib.LUX_PACKET_SIZE:
        return _Datagram(address, port, fault=f"a datagram of {len(data)} bytes is no LUX packet")
    _v, _o, opcode, size, _o6, error_code, _o8, checksum = _LUX_HDR.unpack_from(data)
    if len(data) != _lib.LUX_HDR_SIZE + size:
        return _Datagram(address, port, fault=f"the reply's size field says {size} bytes, "
                         f"the datagram carries {len(data) - _lib.LUX_HDR_SIZE}")
    if zlib.crc32(data[:12] + _PLACEHOLDER + data[16:]) != checksum:
        return _Datagram(address, port, fault="the reply has a wrong checksum")
    return _Datagram(address, port, opcode, error_code, data[_lib.LUX_HDR_SIZE:])


class LuxClient:
    """A LUX client: one request datagram, one reply datagram, over UDP.

    ``LuxClient(host, port, timeout=10)``: ``host`` is a name or a numeric
    IPv4 address (a name stands for its first IPv4 address), which may be
    a broadcast address for :meth:`broadcast`; ``timeout`` is how long
    :meth:`request` waits for its reply, in seconds. The client holds a
    socket from creation until :meth:`close` (or the end of its ``with``
    block). Every request goes to ``host:port``.
    """

    host: str
    port: int
    timeout: float

    def __init__(self, host: str = "127.0.0.1", port: int = 20002, *,
                 timeout: float = 10) -> None:
        check_timeout(timeout)
        self.host = host
        self.port = int(port)
        self.timeout = timeout
        self._guard = _Guard("LUX client")
        operation = f"creating the LUX client for {host}:{port}"
        self._numeric = resolve(host, self.port, socket.AF_INET, socket.SOCK_DGRAM, operation)[0]
        lines: list[str] = []
        with capture(lines):
            c = _lib.lib.lux_client_new(self._numeric.encode(), str(self.port).encode())
        if not c:
            raise YakError(operation, None, lines)
        self._c: Optional["ctypes._Pointer[_lib.LuxClientRecord]"] = c
        # A datagram that has arrived is taken at once.
        c.contents.timeout = 1
        self._dest = (bytes(c.contents.packet.addr), c.contents.packet.addrlen)
        self._peek = socket.fromfd(c.contents.sock, socket.AF_INET, socket.SOCK_DGRAM)
        self._peek.setsockopt(socket.IPPROTO_IP, _IP_RECVERR, 1)
        self._sink = LuxReplyBuffer()
        # Counts the requests sent: a broadcast's replies end with the next.
        self._sent = 0

    def __repr__(self) -> str:
        state = "open" if self._c else "closed"
        return f"<yakv2.LuxClient {self.host}:{self.port} {state}>"

    def close(self) -> None:
        """Closes the socket, ending any broadcast; nothing when closed."""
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

    def _open(self, operation: str) -> "ctypes._Pointer[_lib.LuxClientRecord]":
        if not self._c:
            raise ClientClosed(operation, "the client is closed")
        return self._c

    def _drop_queued(self) -> None:
        """Drops what an earlier exchange left queued: late or duplicate
        replies, the kernel's notes of refusals."""
        for flags in (socket.MSG_DONTWAIT, socket.MSG_DONTWAIT | socket.MSG_ERRQUEUE):
            while True:
                try:
                    self._peek.recvmsg(1, 1024, flags)
                except (BlockingIOError, InterruptedError):
                    break
                except OSError:
                    continue  # a refusal reported in passing

    def _send(self, c: "ctypes._Pointer[_lib.LuxClientRecord]", opcode: int, payload: bytes,
              lines: list[str], operation: str) -> None:
        # After a reply the library sends to its sender; here every request
        # goes to the client's own address.
        addr, addrlen = self._dest
        ctypes.memmove(ctypes.addressof(c.contents.packet.addr), addr, len(addr))
        c.contents.packet.addrlen = addrlen
        self._drop_queued()
        self._sent += 1
        src = BytesSource(payload)
        with deferred(), capture(lines):
            rc = _lib.lib.lux_client_send_request(c, opcode, src.pointer)
        if rc < 0:
            raise from_record(operation, *lux_failure(c, lines), lines)

    def _next_reply(self, c: "ctypes._Pointer[_lib.LuxClientRecord]", opcode: int,
                    deadline: float, lines: list[str], broadcast: bool,
                    operation: str) -> Optional[LuxReply]:
        """The next reply to the request sent, or None at the deadline."""
        poller = select.poll()
        poller.register(c.contents.sock, select.POLLIN)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if not poller.poll(math.ceil(left * 1000)):
                continue
            try:
                got = _peek(self._peek)
            except ConnectionRefusedError:
                self._drop_queued()
                if broadcast:
                    continue
                raise ConnectError(operation, os.strerror(errno.ECONNREFUSED), lines)
            if got is None:
                continue
            before = len(lines)
            # The datagram is there: the call takes it without waiting.
            with deferred(), capture(lines):
                n = _lib.lib.lux_client_recv_reply(c, opcode, self._sink.pointer)
            if n >= 0:
                return LuxReply(got.address, got.port, 0, self._sink.result(n))
            ours = broadcast or (got.address, got.port) == (self._numeric, self.port)
            if got.fault is None and got.error_code and got.opcode == opcode and ours:
                return LuxReply(got.address, got.port, got.error_code, got.payload)
            # A stranger's datagram, or a late reply to another opcode, is
            # passed over; after a unicast request any other refusal is the
            # reply, spoiled (LUX sends nothing again).
            if broadcast or not ours or (got.fault is None and got.opcode != opcode):
                continue
            text = lux_failure(c, lines[before:]).text
            cause = (plain(text) if text else None) or got.fault or "the library refused the reply"
            raise YakError(operation, cause, lines)

    def request(self, opcode: int, payload: Payload = b"") -> bytes:
        """Sends one request to ``host:port`` and returns the reply's payload.

        Raises ValueError before sending for an opcode outside 0 to 65535 or
        a payload over 1008 bytes; :class:`LuxErrorReply` for a reply with an
        error code; :class:`ConnectError` at once when the kernel reports
        that nothing listens on the peer's port ("Connection refused");
        :class:`ReplyTimeout` when no reply came within ``timeout`` (its
        ``lines`` list the datagrams the library refused).
        """
        check_opcode(opcode)
        payload = as_payload(payload)
        check_size(len(payload), LUX_MAX_PAYLOAD, "a LUX request")
        operation = f"LUX request 0x{opcode:04x} to {self.host}:{self.port}"
        with self._guard(operation):
            c = self._open(operation)
            lines: list[str] = []
            self._send(c, opcode, payload, lines, operation)
            reply = self._next_reply(c, opcode, time.monotonic() + self.timeout, lines, False,
                                     operation)
        if reply is None:
            raise ReplyTimeout(operation, f"no reply within {self.timeout:g} s", lines)
        if reply.error_code:
            raise LuxErrorReply(operation, reply.error_code, reply.address, reply.port,
                                reply.payload, lines)
        return reply.payload

    def broadcast(self, opcode: int, payload: Payload = b"", *,
                  wait: float = 1.0) -> Iterator[LuxReply]:
        """Sends one request to ``host`` (a broadcast address) and yields
        every reply that arrives within ``wait`` seconds, as it arrives,
        replies with an error code included (``error_code`` non-zero).

        The arguments are checked at once (as :meth:`request` does); the
        request is sent when iteration starts. The client is free between
        replies: the broadcast ends when the client is closed or sends
        another request.
        """
        check_opcode(opcode)
        payload = as_payload(payload)
        check_size(len(payload), LUX_MAX_PAYLOAD, "a LUX request")
        check_timeout(wait, "the wait")
        operation = f"LUX broadcast 0x{opcode:04x} to {self.host}:{self.port}"
        self._open(operation)
        return self._broadcast(opcode, payload, wait, operation)

    def _broadcast(self, opcode: int, payload: bytes, wait: float,
                   operation: str) -> Iterator[LuxReply]:
        lines: list[str] = []
        with self._guard(operation):
            self._send(self._open(operation), opcode, payload, lines, operation)
            sent = self._sent
        deadline = time.monotonic() + wait
        while True:
            # Not held across the yield: the caller may close the client.
            with self._guard(operation):
                if self._c is None or self._sent != sent:
                    return
                reply = self._next_reply(self._c, opcode, deadline, lines, True, operation)
            if reply is None:
                return
            yield reply
