# SPDX-License-Identifier: MIT
"""Ctrl-C while the library runs.

Python turns SIGINT into KeyboardInterrupt at the next Python instruction
of the main thread. In the library's calls that is inside a callback (the
message handler, an endpoint slot), where an exception cannot get out to the
caller and ctypes would drop it. So while a call runs on the main thread
with Python's own SIGINT handler in place, SIGINT is only noted; the
endpoints that run Python per chunk end the transfer at the next chunk, and
KeyboardInterrupt is raised once the call's outcome has been taken in.
"""

from __future__ import annotations

import contextlib
import signal
import threading
from types import FrameType
from typing import Iterator, Optional

_noted: list[int] = []


def pending() -> bool:
    """Whether SIGINT came during the running call."""
    return bool(_noted)


def _note(signum: int, _frame: Optional[FrameType]) -> None:
    _noted.append(signum)


@contextlib.contextmanager
def deferred() -> Iterator[None]:
    """Notes SIGINT during the block and raises KeyboardInterrupt after it."""
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler):
        yield
        return
    del _noted[:]
    signal.signal(signal.SIGINT, _note)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)
        if _noted:
            del _noted[:]
            raise KeyboardInterrupt
