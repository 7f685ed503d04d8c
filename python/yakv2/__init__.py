# SPDX-License-Identifier: MIT
"""yakv2 - YAK and LUX management protocol clients for Python

SYNOPSIS
    import yakv2

    with yakv2.YakClient("127.0.0.1", 20002, version="1.1", timeout=20) as c:
        c.token                                   # bytes (32), YAKv1.1
        reply = c.request(0x10, b"hello")         # bytes
        n = c.request(7, source="fw.bin", sink="reply.bin", progress=callback)

    with yakv2.LuxClient("127.0.0.1", 20002, timeout=10) as lc:
        reply = lc.request(0x10, b"hi")
        for r in lc.broadcast(0x10, b"hi", wait=1.0):
            print(r.address, r.port, r.error_code, r.payload)

DESCRIPTION
    This package runs the conversations of libyakv2, the C library, from
    Python: it loads libyakv2.so.1 with ctypes and needs no compiler.

    YakClient holds a YAK conversation: a request/reply protocol over TCP,
    or through a direct TCP/IP forwarding channel of an SSH connection
    (ssh="key" or ssh="password"), that carries payloads of any size in
    checksummed chunks (YAKv1.1) or of one packet (YAKv1.0, at most 8156
    bytes). Entering a with block connects, associates and in YAKv1.1
    fetches the 32-byte token; leaving it disassociates. request() takes
    and returns bytes, or streams files through the library's file
    endpoints (source=, sink=), with an optional progress callback. A
    reply in memory grows with the chunks that arrive; a sink file is
    replaced only once the reply is whole and verified (through a symbolic
    link, its mode kept), a device or FIFO written as the reply arrives.

    LuxClient sends one request datagram over UDP (payloads of at most
    1008 bytes) and takes one reply; broadcast() yields every responder's
    reply within a wait. yakv2.aio.YakClient runs YAK conversations under
    asyncio, many at once on one thread.

    yakv2.server is the other end: start_yak_server() and
    start_lux_responder() serve a handler of yours from the asyncio loop,
    on the library's own server (version 1.2).

ERRORS
    Bad arguments raise before anything is sent: an opcode outside 0 to
    65535 or a payload over the limit is a ValueError naming the limit; a
    call on a closed client is a ClientClosed.

    A failed call of the library raises YakError or a subclass. Its lines
    attribute holds the library's error and warning lines of that call
    (captured through the library's message handler, per thread, so calls
    on other threads never mix in); str() names the operation and the first
    cause. The subclasses: ConnectError (connecting, associating or SSH
    authentication failed; error_code when the peer answered with one;
    a LUX request refused by the peer's host), ConnectTimeout (both a
    ConnectError and a ReplyTimeout: the association was not answered in
    time), ReplyTimeout (nothing came within the time-out),
    ErrorReply (the peer answered with a non-zero error_code; the YAK client
    stays connected), LuxErrorReply (also: address, port, payload),
    ClientInUse (a second call on a busy client). After any other failed
    YAK request, and after an exception from a progress callback, the
    client is closed, never left with half a reply read; connect() opens
    it again.

    Ctrl-C (KeyboardInterrupt) while the library runs takes effect at the
    next chunk of a transfer, in either direction (the client is then
    closed); while the library waits for the peer, when the wait ends, at
    the latest after the time-out. A LUX wait ends at once.

THREADS
    One client per thread works: the library's calls release the GIL and
    run side by side. A client used by two threads at once refuses the
    second call with ClientInUse.

LOGGING
    The library writes its errors and warnings to syslog and standard
    error as it always does, and to the logging logger "yakv2";
    set_quiet(True) keeps them to this package (the exceptions' lines and
    the logger). The library's trace (info lines and packet dumps, which
    cost much time on large transfers) is off unless asked for:
    set_trace(True), the environment variable YAKV2_TRACE=1, or a "yakv2"
    logger that takes DEBUG records; its lines go to that logger at DEBUG
    only, never to standard error.

    The package takes the library's messages through its process-wide
    message handler, installed at import. A handler the application
    installs, before or after the package, is called from the package's:
    each of the package's calls puts its own back first, so the exceptions
    are the same whatever the application installed.

ENVIRONMENT
    YAKV2_LIBRARY   the libyakv2.so.1 to load (a file, or a build directory
                    holding it), in place of the installed one
    YAKV2_TRACE     1: the trace on from the start; 0: off, whatever the
                    logger takes
    YAKV2_SSH_USER, YAKV2_SSH_PASSWORD
                    the SSH user and password where none is given

FILES
    /etc/dropbear/id_rsa, /etc/dropbear/known_hosts
                    the SSH client key and the servers it trusts

SEE ALSO
    yakv2.examples (three short scripts), yakv2.aio, yakv2.server,
    yakv2.testing (pytest fixtures with the reference peers and services of
    a test's own), libyakv2(3), yak_server(3), lux_responder(3), yak(1),
    lux(1), yak-peer(1), lux-peer(1)
"""

from __future__ import annotations

from . import _lib
from ._log import set_quiet, set_trace, trace
from .client import LUX_MAX_PAYLOAD, YAK10_MAX_PAYLOAD, LuxClient, LuxReply, YakClient
from .errors import (
    ClientClosed,
    ClientInUse,
    ConnectError,
    ConnectTimeout,
    ErrorReply,
    LuxErrorReply,
    ReplyTimeout,
    YakError,
)

__version__ = "1.2.0"

__all__ = [
    "YakClient",
    "LuxClient",
    "LuxReply",
    "YakError",
    "ConnectError",
    "ConnectTimeout",
    "ReplyTimeout",
    "ErrorReply",
    "LuxErrorReply",
    "ClientClosed",
    "ClientInUse",
    "set_trace",
    "trace",
    "set_quiet",
    "library_version",
    "library_path",
    "YAK10_MAX_PAYLOAD",
    "LUX_MAX_PAYLOAD",
    "__version__",
]


def library_version() -> str:
    """The version of the loaded libyakv2, e.g. "1.1.0"."""
    return _lib.library_version()


def library_path() -> str:
    """The file the loaded libyakv2 was read from."""
    return _lib.library_path()
