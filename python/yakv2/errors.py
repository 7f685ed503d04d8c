# SPDX-License-Identifier: MIT
"""The exceptions of the package.

Every failure the library reports (a call returning -1) becomes a
:class:`YakError`, or one of its subclasses where the cause is known: the
connection or its authentication failed, no reply came in time, the peer
answered with an error code.
"""

from __future__ import annotations

import re
from typing import Iterable

# Lines the library logs at error level in a request that goes on and succeeds.
_NOT_A_CAUSE = ("elf->sent >= self->insize, break",)
_ERRNO_FORM = re.compile(r"^Error\((?P<reason>[^)]*)\): (?P<call>.*)$")


# libssh's answers to "is this server known?", as the library logs them.
_KNOWN_HOSTS = "/etc/dropbear/known_hosts"
_SERVER_KNOWN = {
    "-1": f"{_KNOWN_HOSTS} could not be read",
    "0": f"the server is not listed in {_KNOWN_HOSTS}",
    "2": f"the server's key has changed since it was put in {_KNOWN_HOSTS}",
    "3": f"{_KNOWN_HOSTS} lists another kind of key for the server",
    "4": f"there is no {_KNOWN_HOSTS} to check the server against",
}
_SERVER_KNOWN_FORM = re.compile(r"^Error: ssh_is_server_known: (-?\d+)(?: \(.*\))?$")


def plain(line: str) -> str:
    """A library line as a cause: "Error(Connection refused): usock" reads
    "usock: Connection refused", "Error: Checksum mismatched" "Checksum
    mismatched"."""
    line = line.strip()
    m = _SERVER_KNOWN_FORM.match(line)
    if m and m.group(1) in _SERVER_KNOWN:
        return _SERVER_KNOWN[m.group(1)]
    m = _ERRNO_FORM.match(line)
    if m:
        return f"{m.group('call')}: {m.group('reason')}"
    for prefix in ("Error: ", "Warning: ", "Info: "):
        if line.startswith(prefix):
            return line[len(prefix) :].strip()
    return line


def first_cause(lines: Iterable[str]) -> str | None:
    """The first line of a failed call that says why it failed."""
    for line in lines:
        if not any(benign in line for benign in _NOT_A_CAUSE):
            return plain(line)
    return None


class YakError(Exception):
    """A call of the library failed, or the client cannot take the call.

    ``lines`` holds the library's error and warning lines of that call, in
    order, as the library wrote them (empty with a library older than 1.1,
    which has no message handler); ``cause`` the first of them that says why,
    or the package's own reason; ``str()`` names the operation and the cause.
    """

    lines: tuple[str, ...]
    cause: str
    operation: str

    def __init__(self, operation: str, cause: str | None = None, lines: Iterable[str] = ()) -> None:
        self.lines = tuple(lines)
        found = cause or first_cause(self.lines) or "the library gave no reason"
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


def classify(operation: str, lines: Iterable[str], *, timed_out: bool = False,
             business_code: int = 0, management_code: int = 0,
             connecting: bool = False) -> YakError:
    """The exception for a failed YAK call, from the record (its time-out
    flag and the error codes of the last packet) and, where they say more,
    its lines."""
    lines = tuple(lines)
    text = "\n".join(lines)
    m = re.search(r"(business|management) error code ([0-9A-Fa-f]{2})", text)
    if m:
        management = m.group(1) == "management"
        error_code = int(m.group(2), 16)
    else:
        management = not business_code and bool(management_code)
        error_code = business_code or management_code
    timed_out = timed_out or "exceeded timeout" in text
    if connecting:
        cause = answered(error_code, management) if error_code else None
        kind = ConnectTimeout if timed_out and not error_code else ConnectError
        refused = kind(operation, cause, lines)
        refused.error_code = error_code
        return refused
    if error_code:
        return ErrorReply(operation, error_code, answered(error_code, management), lines)
    if timed_out:
        return ReplyTimeout(operation, None, lines)
    return YakError(operation, None, lines)
