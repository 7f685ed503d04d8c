# SPDX-License-Identifier: MIT
"""The exceptions of the package.

Every failure the library reports (a call returning -1) becomes a
:class:`YakError`, or one of its subclasses where the cause is known: the
connection or its authentication failed, no reply came in time, the peer
answered with an error code.
"""

from __future__ import annotations

from typing import Iterable

# What failed, as the library's record of a failure says (yakv2/error.h).
ERR_NONE = 0
ERR_USAGE = 1
ERR_CONNECT = 2
ERR_AUTH = 3
ERR_TIMEOUT = 4
ERR_PEER = 5
ERR_CHECKSUM = 6
ERR_PROTOCOL = 7
ERR_TRANSPORT = 8
ERR_SOURCE = 9
ERR_SINK = 10
ERR_ABANDONED = 11
ERR_SYSTEM = 12
# The steps of those kinds that have several.
ERR_HOST_UNKNOWN = 4
ERR_HOST_CHANGED = 5
ERR_HOST_KEY_TYPE = 6
ERR_HOST_NO_FILE = 7
ERR_HOST_CHECK = 8
ERR_MANAGEMENT = 11
ERR_BUSINESS = 12

# Why an SSH server was not vouched for, by the record's step.
_KNOWN_HOSTS = "/etc/dropbear/known_hosts"
_SERVER_KEY = {
    ERR_HOST_CHECK: f"{_KNOWN_HOSTS} could not be read",
    ERR_HOST_UNKNOWN: f"the server is not listed in {_KNOWN_HOSTS}",
    ERR_HOST_CHANGED: f"the server's key has changed since it was put in {_KNOWN_HOSTS}",
    ERR_HOST_KEY_TYPE: f"{_KNOWN_HOSTS} lists another kind of key for the server",
    ERR_HOST_NO_FILE: f"there is no {_KNOWN_HOSTS} to check the server against",
}


def plain(line: str) -> str:
    """A library line as a cause: "Error(Connection refused): usock" reads
    "usock: Connection refused", "Error: Checksum mismatched" "Checksum
    mismatched"."""
    line = line.strip()
    if line.startswith("Error(") and "): " in line:
        reason, call = line[len("Error(") :].split("): ", 1)
        return f"{call}: {reason}"
    for prefix in ("Error: ", "Warning: ", "Info: "):
        if line.startswith(prefix):
            return line[len(prefix) :].strip()
    return line


class YakError(Exception):
    """A call of the library failed, or the client cannot take the call.

    ``lines`` holds the library's error and warning lines of that call, in
    order, as the library wrote them (empty with a library older than 1.1,
    which has no message handler); ``cause`` why it failed, from the
    library's record of the failure, or the package's own reason; ``str()``
    names the operation and the cause.
    """

    lines: tuple[str, ...]
    cause: str
    operation: str

    def __init__(self, operation: str, cause: str | None = None, lines: Iterable[str] = ()) -> None:
        self.lines = tuple(lines)
        found = cause or (plain(self.lines[0]) if self.lines else "the library gave no reason")
        self.cause = found
        self.operation = operation
        super().__init__(f"{operation} failed: {found}" if operation else found)


class ConnectError(YakError, ConnectionError):
    """Connecting, associating, or SSH authentication failed.

    ``error_code`` is the error code the peer answered the association or
    the token request with, or 0.
    """

    error_code: int = 0


class ReplyTimeout(YakError, TimeoutError):
    """No reply, or no next part of one, came within the client's time-out."""


class ConnectTimeout(ConnectError, ReplyTimeout):
    """The peer did not answer the association or the token request within
    the client's time-out: both a :class:`ConnectError` and a
    :class:`ReplyTimeout` (a TimeoutError)."""


class ErrorReply(YakError):
    """The peer answered with a non-zero error code (``error_code``)."""

    error_code: int

    def __init__(
        self, operation: str, error_code: int, cause: str | None = None, lines: Iterable[str] = ()
    ) -> None:
        self.error_code = error_code
        lines = tuple(lines)
        super().__init__(operation, cause or answered(error_code), lines)


class LuxErrorReply(ErrorReply):
    """A LUX reply with a non-zero error code, from ``address``:``port``.

    ``payload`` holds the reply's payload bytes.
    """

    address: str
    port: int
    payload: bytes

    def __init__(
        self,
        operation: str,
        error_code: int,
        address: str,
        port: int,
        payload: bytes = b"",
        lines: Iterable[str] = (),
    ) -> None:
        self.address = address
        self.port = port
        self.payload = payload
        super().__init__(
            operation,
            error_code,
            f"{address}:{port} answered with error code 0x{error_code:02x}",
            lines,
        )


class ClientClosed(YakError):
    """The client is not connected: never connected, closed, or closed by a
    request that could not end cleanly (an interrupt, a failing callback)."""


class ClientInUse(YakError):
    """Another call on this client is running (from another thread, or from a
    callback of the running call). One client serves one call at a time: give
    each thread its own client."""


def answered(error_code: int, management: bool = False) -> str:
    """A peer's error code as a cause, in hex as the peer sent it."""
    kind = "management " if management else ""
    return f"the peer answered with {kind}error code 0x{error_code:02x}"


def from_record(operation: str, kind: int, detail: int, peer_code: int, text: str,
                lines: Iterable[str], *, connecting: bool = False) -> YakError:
    """The exception for a failed call, from the library's record of the
    failure (yak_client_last_error, lux_client_last_error): its kind, step,
    the peer's error code and first error line."""
    lines = tuple(lines)
    error_code = peer_code if kind == ERR_PEER and peer_code > 0 else 0
    management = detail == ERR_MANAGEMENT
    cause = _SERVER_KEY.get(detail) if kind == ERR_AUTH else None
    cause = cause or (plain(text) if text else None)
    if connecting:
        if error_code:
            cause = answered(error_code, management)
        refused = (ConnectTimeout if kind == ERR_TIMEOUT else ConnectError)(operation, cause, lines)
        refused.error_code = error_code
        return refused
    if error_code:
        return ErrorReply(operation, error_code, answered(error_code, management), lines)
    if kind == ERR_TIMEOUT:
        return ReplyTimeout(operation, cause, lines)
    return YakError(operation, cause, lines)
