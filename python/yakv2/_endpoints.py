# SPDX-License-Identifier: MIT
"""Sources and sinks for the calls: the library's own where no Python is
needed per chunk, Python slots where a progress callback must see chunks."""

from __future__ import annotations

import ctypes
import os
import secrets
from typing import Callable, Optional

from . import _lib
from ._interrupt import pending

Progress = Callable[[str, int, int], None]


class BytesSource:
    """A request payload served from a bytes object, without a copy."""

    def __init__(self, payload: bytes) -> None:
        self._keep = payload
        self.record = _lib.ClientSourceBuffer()
        data = ctypes.cast(ctypes.c_char_p(payload), ctypes.c_void_p) if payload else None
        _lib.lib.client_source_buffer_init(ctypes.byref(self.record), data, len(payload))

    @property
    def pointer(self) -> int:
        return ctypes.addressof(self.record)


try:
    _new_bytes = ctypes.pythonapi.PyBytes_FromStringAndSize
    _new_bytes.restype = ctypes.py_object
    _new_bytes.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    _bytes_address = ctypes.pythonapi.PyBytes_AsString
    _bytes_address.restype = ctypes.c_void_p
    _bytes_address.argtypes = [ctypes.py_object]
except (AttributeError, OSError):  # a Python without the C API
    _new_bytes = None

_libc = ctypes.CDLL(None, use_errno=True)
_madvise = getattr(_libc, "madvise", None)
if _madvise is not None:
    _madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
_MADV_POPULATE_WRITE = 23
_PAGE = os.sysconf("SC_PAGE_SIZE")


def _prefault(address: int, size: int) -> None:
    """Maps a large new buffer's pages in one call (Linux 5.14 and later)
    rather than by a fault per page as the library writes into it; elsewhere
    nothing."""
    if _madvise is None or size < (1 << 20):
        return
    start = (address + _PAGE - 1) & ~(_PAGE - 1)
    end = (address + size) & ~(_PAGE - 1)
    _madvise(start, end - start, _MADV_POPULATE_WRITE)


class ReplyBuffer:
    """A reply sink that becomes the library's memory sink at its first write.

    The size of the reply is known by then (``size_of()``, the client's
    announced reply size): the first write, in Python, allocates exactly that
    much and puts the library's memory sink into the slots, and every later
    chunk goes there without Python.
    """

    def __init__(self, size_of: Callable[[], int]) -> None:
        self._size_of = size_of
        self._buffer: Optional[object] = None
        self.error: Optional[BaseException] = None
        self.record = _lib.ClientSinkBuffer()
        self._slots = (_lib.SNK_OP(self._open), _lib.SNK_WRITE(self._write))
        self.record.base.open = self._slots[0]
        self.record.base.write = self._slots[1]

    @property
    def pointer(self) -> int:
        return ctypes.addressof(self.record)

    def _open(self, _snk) -> int:
        return 0

    def _write(self, snk, data, offset, length) -> int:
        try:
            size = max(self._size_of(), offset + length)
            if _new_bytes is not None:
                # The reply goes straight into the bytes object returned: one
                # just made and not yet shared may be filled in place.
                self._buffer = _new_bytes(None, size)
                address = _bytes_address(self._buffer)
                _prefault(address, size)
            else:
                self._buffer = ctypes.create_string_buffer(size)
                address = ctypes.addressof(self._buffer)
            _lib.lib.client_sink_buffer_init(snk, address, size)
            return self.record.base.write(snk, data, offset, length)
        except BaseException as e:  # noqa: BLE001 - nothing may leave a C callback
            self.error = e
            return -1

    def result(self, n: int) -> bytes:
        if self._buffer is None or n <= 0:
            return b""
        if isinstance(self._buffer, bytes):
            return self._buffer if n == len(self._buffer) else self._buffer[:n]
        return ctypes.string_at(self._buffer, n)


class _FileEndpoint:
    """The library's file endpoint, or, with a progress callback, a table
    of Python slots that delegate to it and report each chunk moved."""

    error: Optional[BaseException] = None
    record: ctypes.Structure

    def _delegate(self, table, slots: dict) -> None:
        """Fills ``record``: this endpoint's own slots where given, the file
        endpoint's (called with the file endpoint's record) elsewhere."""
        inner = ctypes.addressof(self.file)
        base = self.file.base
        made = []
        for name, kind in table._fields_:
            if name in slots:
                made.append(kind(slots[name]))
            else:
                made.append(kind(lambda _self, *args, _f=getattr(base, name): _f(inner, *args)))
        self._slots = tuple(made)
        self.record = table(*self._slots)

    @property
    def pointer(self) -> int:
        return ctypes.addressof(self.record)

    def _report(self, rc: int, direction: str, done: int, total: int) -> int:
        if rc < 0:
            return rc
        try:
            assert self._progress is not None
            self._progress(direction, done, total)
            if pending():
                raise KeyboardInterrupt
        except BaseException as e:  # noqa: BLE001 - nothing may leave a C callback
            self.error = e
            return -1
        return rc


class FileSource(_FileEndpoint):
    """A request payload streamed from a file by the library's file source;
    with a progress callback, its reads pass through Python to report."""

    def __init__(self, path: str, progress: Optional[Progress]) -> None:
        self._path = os.fsencode(path)
        self.file = _lib.ClientSourceFile()
        _lib.lib.client_source_file_init(ctypes.byref(self.file), self._path)
        self._progress = progress
        self._total = 0
        if progress is None:
            self.record = self.file.base
        else:
            self._delegate(_lib.ClientSource, {"getsize": self._getsize, "read": self._read})

    def _getsize(self, _src) -> int:
        self._total = self.file.base.getsize(ctypes.addressof(self.file))
        return self._total

    def _read(self, _src, buf, offset, length) -> int:
        rc = self.file.base.read(ctypes.addressof(self.file), buf, offset, length)
        return self._report(rc, "send", offset + length, self._total)


class FileSink(_FileEndpoint):
    """A reply written by the library's file sink into a temporary file
    beside ``path``, renamed to ``path`` only once the reply is complete and
    verified; with a progress callback, its writes pass through Python."""

    def __init__(self, path: str, progress: Optional[Progress], size_of: Callable[[], int]) -> None:
        self.path = os.fspath(path)
        directory = os.path.dirname(os.path.abspath(self.path))
        # Not created here: the library's sink creates it with its own mode.
        self.partial = os.path.join(
            directory, f".{os.path.basename(self.path)}.{os.getpid()}.{secrets.token_hex(4)}.partial"
        )
        self._partial_b = os.fsencode(self.partial)
        self.file = _lib.ClientSinkFile()
        _lib.lib.client_sink_file_init(ctypes.byref(self.file), self._partial_b)
        self._progress = progress
        self._size_of = size_of
        if progress is None:
            self.record = self.file.base
        else:
            self._delegate(_lib.ClientSink, {"write": self._write})

    def _write(self, _snk, data, offset, length) -> int:
        rc = self.file.base.write(ctypes.addressof(self.file), data, offset, length)
        done = offset + length
        return self._report(rc, "receive", done, max(self._size_of(), done))

    def finish(self, ok: bool) -> None:
        """Puts a complete reply under its name, or removes the partial one."""
        if ok:
            os.replace(self.partial, self.path)
        else:
            try:
                os.unlink(self.partial)
            except FileNotFoundError:
                pass


class LuxReplyBuffer:
    """A LUX reply (at most 1008 bytes) in the library's memory sink."""

    def __init__(self) -> None:
        self._buffer = ctypes.create_string_buffer(_lib.LUX_MAX_PAYLOAD)
        self.record = _lib.ClientSinkBuffer()
        _lib.lib.client_sink_buffer_init(
            ctypes.byref(self.record), self._buffer, _lib.LUX_MAX_PAYLOAD
        )

    @property
    def pointer(self) -> int:
        return ctypes.addressof(self.record)

    def result(self, n: int) -> bytes:
        return ctypes.string_at(self._buffer, n) if n > 0 else b""

