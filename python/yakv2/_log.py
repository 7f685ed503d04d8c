# SPDX-License-Identifier: MIT
"""The library's messages: one process-wide handler, a capture per thread.

The library hands every message to a single handler for the whole
process. The handler installed here appends errors and warnings to the list
the calling thread has put up for its current call (a thread-local slot),
passes every message to the :mod:`logging` logger ``"yakv2"``, and returns
non-zero (the library writes nothing else) only when :func:`set_quiet` asked
for it. A call on one thread therefore never sees another thread's lines.
"""

from __future__ import annotations

import contextlib
import ctypes
import logging
import syslog
import threading
from typing import Iterator

from . import _lib

logger = logging.getLogger("yakv2")
logger.addHandler(logging.NullHandler())

_local = threading.local()
_quiet = False
_LEVELS = {
    syslog.LOG_ERR: logging.ERROR,
    syslog.LOG_WARNING: logging.WARNING,
    syslog.LOG_INFO: logging.INFO,
}


def _text(raw: bytes | None) -> str:
    return raw.decode("utf-8", "replace").rstrip("\r\n") if raw else ""


def _handle(_context, level, function, line, text) -> int:
    try:
        lines = getattr(_local, "lines", None)
        if level <= syslog.LOG_WARNING:
            message = _text(text)
            if lines is not None:
                lines.append(message)
            logger.log(_LEVELS.get(level, logging.ERROR), "%s", message)
        elif logger.isEnabledFor(logging.INFO):
            logger.info("%s", _text(text))
    except BaseException:  # noqa: BLE001 - nothing may leave a C callback
        pass
    if _previous is not None:
        # The application's own handler, installed before this package.
        if _previous[0](_previous[1], level, function, line, text):
            return 1
    return 1 if _quiet else 0


_previous = None
_handler = _lib.LOG_HANDLER(_handle)
if _lib.HAVE["yakv2_set_log_handler"]:
    if _lib.HAVE["yakv2_get_log_handler"]:
        _context = ctypes.c_void_p()
        _found = _lib.lib.yakv2_get_log_handler(ctypes.byref(_context))
        if _found:
            _previous = (_lib.LOG_HANDLER(_found), _context)
    if _lib.lib.yakv2_set_log_handler(_handler, None) < 0:
        raise MemoryError("yakv2_set_log_handler: out of memory")


def capturing() -> bool:
    """Whether the library's lines reach this package (a 1.1 library)."""
    return bool(_lib.HAVE["yakv2_set_log_handler"])


@contextlib.contextmanager
def capture(lines: list[str]) -> Iterator[list[str]]:
    """Collects the library's error and warning lines of this thread's calls."""
    previous = getattr(_local, "lines", None)
    _local.lines = lines
    try:
        yield lines
    finally:
        _local.lines = previous


def set_quiet(quiet: bool) -> None:
    """Keeps the library's messages out of syslog and standard error.

    They still reach the exceptions' ``lines`` and the ``"yakv2"`` logger.
    Needs a library with the message handler (version 1.1).
    """
    global _quiet
    _lib.require("yakv2_set_log_handler")
    _quiet = bool(quiet)


def set_trace(on: bool) -> None:
    """Switches the library's trace (info lines, packet dumps) on or off.

    The switch is process-wide; the library starts with it on unless the
    environment has ``YAKV2_TRACE=0``. A library built without trace keeps
    it off.
    """
    _lib.require("yakv2_set_trace")
    _lib.lib.yakv2_set_trace(1 if on else 0)


def trace() -> bool:
    """Whether the library's trace is on."""
    _lib.require("yakv2_trace")
    return bool(_lib.lib.yakv2_trace())
