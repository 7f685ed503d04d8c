# SPDX-License-Identifier: MIT
"""The library's messages: one process-wide handler, a capture per thread.

The library hands every message to a single handler for the whole
process. The handler installed here appends errors and warnings to the list
the calling thread has put up for its current call (a thread-local slot),
passes every message to the :mod:`logging` logger ``"yakv2"`` (the trace's
lines at DEBUG, and only there), and returns non-zero (the library writes
nothing else) for the trace's lines, and for the others only when
:func:`set_quiet` asked for it. A call on one thread therefore never sees
another thread's lines.

The exceptions carry these lines (their class and cause come from the
library's record of the failure, which does not depend on them), so the
package's handler is the one in force during its calls. An application may
install its own later: each call of the package puts the package's handler
back first, and calls the application's from it, so both see every message.

The trace is off unless asked for: by :func:`set_trace`, by the environment
(``YAKV2_TRACE=1``), or by a logger of ``"yakv2"`` that takes DEBUG records.
"""

from __future__ import annotations

import contextlib
import ctypes
import logging
import os
import syslog
import threading
from typing import Any, Iterator, Optional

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


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace").rstrip("\r\n") if raw else ""


def _handle(_context: Any, level: int, function: Optional[bytes], line: int,
            text: Optional[bytes]) -> int:
    if getattr(_local, "handling", False):
        # Called again from the application's handler, which chains back.
        return 0
    _local.handling = True
    try:
        try:
            lines = getattr(_local, "lines", None)
            if level <= syslog.LOG_WARNING:
                message = _text(text)
                if lines is not None:
                    lines.append(message)
                logger.log(_LEVELS.get(level, logging.ERROR), "%s", message)
            elif logger.isEnabledFor(logging.DEBUG):
                logger.debug("%s", _text(text))
        except BaseException:  # noqa: BLE001 - nothing may leave a C callback
            pass
        previous = _previous
        if previous is not None and previous[0](previous[1], level, function, line, text):
            return 1
    finally:
        _local.handling = False
    # The trace's lines go to the logger only.
    return 1 if _quiet or level > syslog.LOG_WARNING else 0


_previous: Optional[tuple[Any, ctypes.c_void_p]] = None
_handler = _lib.LOG_HANDLER(_handle)
_handler_address = ctypes.cast(_handler, ctypes.c_void_p).value


def _install() -> None:
    """Makes the package's handler the one in force; the one it replaces
    (the application's) is called from it."""
    global _previous
    if not _lib.HAVE["yakv2_get_log_handler"]:
        return
    context = ctypes.c_void_p()
    found = _lib.lib.yakv2_get_log_handler(ctypes.byref(context))
    if found == _handler_address:
        return
    _previous = (_lib.LOG_HANDLER(found), context) if found else None
    if _lib.lib.yakv2_set_log_handler(_handler, None) < 0:
        raise MemoryError("yakv2_set_log_handler: out of memory")


if _lib.HAVE["yakv2_set_log_handler"]:
    if _lib.HAVE["yakv2_get_log_handler"]:
        _install()
    elif _lib.lib.yakv2_set_log_handler(_handler, None) < 0:
        raise MemoryError("yakv2_set_log_handler: out of memory")


def _trace_asked() -> Optional[bool]:
    """The environment's wish for the trace: None when it has none."""
    value = os.environ.get("YAKV2_TRACE", "")
    return None if value == "" else value != "0"


# None: the trace follows the "yakv2" logger (on while it takes DEBUG).
_trace_wish: Optional[bool] = _trace_asked()
_trace_set: Optional[bool] = None


def _follow_trace() -> None:
    global _trace_set
    if not _lib.HAVE["yakv2_set_trace"]:
        return
    on = logger.isEnabledFor(logging.DEBUG) if _trace_wish is None else _trace_wish
    if on != _trace_set:
        _lib.lib.yakv2_set_trace(1 if on else 0)
        _trace_set = on


_follow_trace()


def capturing() -> bool:
    """Whether the library's lines reach this package (a 1.1 library)."""
    return bool(_lib.HAVE["yakv2_set_log_handler"])


def begin(lines: list[str]) -> Optional[list[str]]:
    """Collects the library's error and warning lines of this thread's
    calls in lines until :func:`end`, given what this returns."""
    _install()
    _follow_trace()
    previous: Optional[list[str]] = getattr(_local, "lines", None)
    _local.lines = lines
    return previous


def end(previous: Optional[list[str]]) -> None:
    _local.lines = previous


@contextlib.contextmanager
def capture(lines: list[str]) -> Iterator[list[str]]:
    """Collects the library's error and warning lines of this thread's calls."""
    previous = begin(lines)
    try:
        yield lines
    finally:
        end(previous)


def set_quiet(quiet: bool) -> None:
    """Keeps the library's messages out of syslog and standard error.

    They still reach the exceptions' ``lines`` and the ``"yakv2"`` logger.
    Needs a library with the message handler (version 1.1).
    """
    global _quiet
    _lib.require("yakv2_set_log_handler")
    _quiet = bool(quiet)


def set_trace(on: Optional[bool]) -> None:
    """Switches the library's trace (info lines, packet dumps) on or off.

    The trace's lines go to the logger ``"yakv2"`` at DEBUG, never to
    standard error. The switch is process-wide and off by default: on with
    ``YAKV2_TRACE=1`` in the environment, or while the ``"yakv2"`` logger
    takes DEBUG records; ``set_trace(None)`` goes back to following the
    logger. A library built without trace keeps it off.
    """
    global _trace_wish, _trace_set
    _lib.require("yakv2_set_trace")
    _trace_wish = None if on is None else bool(on)
    _trace_set = None
    _follow_trace()


def trace() -> bool:
    """Whether the library's trace is on."""
    _lib.require("yakv2_trace")
    return bool(_lib.lib.yakv2_trace())
