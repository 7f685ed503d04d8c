# SPDX-License-Identifier: MIT
"""Ctrl-C while the library runs.

Python turns SIGINT into KeyboardInterrupt at the next Python instruction
of the main thread. In the library's calls that is inside a callback (the
message handler, an endpoint slot), where an exception cannot get out to the
caller and ctypes would drop it. So while a call runs on the main thread
with Python's own SIGINT handling in place, SIGINT is only noted; the
endpoints that run Python per chunk end the transfer at the next chunk, and
KeyboardInterrupt is raised once the call's outcome has been taken in.

The handler that does this is installed once, at the first call, in place
of Python's own (``signal.default_int_handler``), and outside the calls it
does what that one does: it raises KeyboardInterrupt. So a call changes no
signal disposition, which would cost two system calls each time. An
application that installs a handler of its own keeps it: calls then defer
nothing, as before.
"""

from __future__ import annotations

import contextlib
import importlib
import signal
import threading
from _thread import get_ident
from types import FrameType
from typing import Callable, Iterator, Optional

# The handler itself, without the enum signal.getsignal() wraps it in.
try:
    _handler_of: Callable[[int], object] = importlib.import_module("_signal").getsignal
except (ImportError, AttributeError):  # pragma: no cover - a Python without the module
    _handler_of = signal.getsignal

_noted: list[int] = []
# The calls running on the main thread with the handler in place.
_calls: list[None] = []


def pending() -> bool:
    """Whether SIGINT came during the running call."""
    return bool(_noted)


def _on_sigint(signum: int, frame: Optional[FrameType]) -> None:
    """Python's own SIGINT handling, deferred while a call runs."""
    if _calls:
        _noted.append(signum)
        return
    signal.default_int_handler(signum, frame)


def enter() -> bool:
    """The start of a call: True when SIGINT is deferred until
    :func:`leave`, which must follow."""
    if get_ident() != threading.main_thread().ident:
        return False
    handler = _handler_of(signal.SIGINT)
    if handler is not _on_sigint:
        if handler is not signal.default_int_handler:
            return False
        signal.signal(signal.SIGINT, _on_sigint)
    if not _calls:
        del _noted[:]
    _calls.append(None)
    return True


def leave(entered: bool) -> None:
    """The end of a call begun with :func:`enter`: KeyboardInterrupt when
    SIGINT came during it."""
    if entered:
        _calls.pop()
        if _noted and not _calls:
            del _noted[:]
            raise KeyboardInterrupt


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """Notes SIGINT during the block and raises KeyboardInterrupt after it."""
    entered = enter()
    try:
        yield
    finally:
        leave(entered)
