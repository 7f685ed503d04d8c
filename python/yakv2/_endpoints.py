# SPDX-License-Identifier: MIT
"""Sources and sinks for the calls.

The library's own buffer and file endpoints do the work; Python slots put
in place of some of theirs report progress and end the transfer at the
next chunk once Ctrl-C came (see _interrupt), and where no chunk needs
Python (a request payload of one chunk) none runs.
A reply kept in memory grows with the chunks that arrive, never with the
size the peer announces; a reply file appears under its name only once it is
whole and verified.
"""

from __future__ import annotations

import ctypes
import errno
import os
import secrets
import stat
import zlib
from typing import Any, Callable, Optional, Union

from . import _lib
from ._interrupt import pending

Progress = Callable[[str, int, int], None]
SizeOf = Callable[[], int]


class _Slots:
    """A table of endpoint slots made in Python. A slot that fails keeps
    its exception in ``error`` and returns -1: nothing may leave a C
    callback."""

    error: Optional[BaseException] = None
    record: ctypes.Structure

    def _table(self, table: Any, slots: dict[str, Callable[..., int]],
               inner: Optional[ctypes.Structure] = None) -> None:
        """Fills ``record`` with ``slots`` and, for the slots not given, the
        library endpoint ``inner``'s own (called with its record)."""
        made = []
        for name, kind in table._fields_:
            if name in slots:
                made.append(kind(self._guarded(slots[name])))
            elif inner is not None and getattr(inner.base, name):
                at = ctypes.addressof(inner)
                slot = getattr(inner.base, name)
                made.append(kind(lambda _self, *args, _f=slot, _at=at: _f(_at, *args)))
            else:
                made.append(kind())
        self._made = tuple(made)
        self.record = table(*self._made)

    def _guarded(self, slot: Callable[..., int]) -> Callable[..., int]:
        def call(*args: Any) -> int:
            try:
                return slot(*args)
            except BaseException as e:  # noqa: BLE001 - nothing may leave a C callback
                if self.error is None:
                    self.error = e
                return -1

        return call

    @property
    def pointer(self) -> int:
        return ctypes.addressof(self.record)


def _address(function: Any) -> int:
    """The address a function pointer of a record holds now: a copy that
    stays when the record's slot is given another function."""
    return int(ctypes.cast(function, ctypes.c_void_p).value or 0)


def _moved(progress: Optional[Progress], direction: str, done: int, total: int) -> None:
    """After each chunk: the progress callback, then a Ctrl-C that came."""
    if progress is not None:
        progress(direction, done, total)
    if pending():
        raise KeyboardInterrupt


class _Source(_Slots):
    """A request payload from the library's buffer or file source."""

    def __init__(self, inner: ctypes.Structure, progress: Optional[Progress]) -> None:
        self._inner = inner
        self._progress = progress
        self._total = 0
        self._table(_lib.ClientSource, {"getsize": self._getsize, "read": self._read}, inner)

    def _getsize(self, _src: int) -> int:
        self._total = int(self._inner.base.getsize(ctypes.addressof(self._inner)))
        return self._total

    def _read(self, _src: int, buf: int, offset: int, length: int) -> int:
        rc = int(self._inner.base.read(ctypes.addressof(self._inner), buf, offset, length))
        if rc >= 0:
            _moved(self._progress, "send", offset + length, self._total)
        return rc


class BytesSource(_Slots):
    """A request payload served from a bytes object, without a copy, by
    the library's buffer source itself. Only a payload of more than one
    chunk (or one whose progress is reported) runs Python, once a chunk, to
    end the transfer at the next chunk after Ctrl-C."""

    def __init__(self, payload: bytes, progress: Optional[Progress] = None) -> None:
        self._keep = payload
        self._progress = progress
        self._total = len(payload)
        self.record = _lib.ClientSourceBuffer()
        data = ctypes.cast(ctypes.c_char_p(payload), ctypes.c_void_p) if payload else None
        _lib.lib.client_source_buffer_init(ctypes.byref(self.record), data, len(payload))
        if len(payload) > _lib.YAK_MAX_PAYLOAD or progress is not None:
            # The library's read, with the record it was made for.
            self._read_chunk = _lib.SRC_READ(_address(self.record.base.read))
            self._made = (_lib.SRC_READ(self._guarded(self._read)),)
            self.record.base.read = self._made[0]

    def _read(self, src: int, buf: int, offset: int, length: int) -> int:
        rc = int(self._read_chunk(src, buf, offset, length))
        if rc >= 0:
            _moved(self._progress, "send", offset + length, self._total)
        return rc


class FileSource(_Source):
    """A request payload streamed from a regular file by the library's
    file source."""

    def __init__(self, path: str, progress: Optional[Progress] = None) -> None:
        self._path = os.fsencode(path)
        file = _lib.ClientSourceFile()
        _lib.lib.client_source_file_init(ctypes.byref(file), self._path)
        super().__init__(file, progress)


def check_source(path: Union[str, "os.PathLike[str]"]) -> int:
    """The size of a source file; ValueError unless it is a regular file
    (a directory or a device has no size to announce)."""
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):
        raise ValueError(f"cannot read {os.fspath(path)}: not a regular file")
    return st.st_size


try:
    _new_bytes = ctypes.pythonapi.PyBytes_FromStringAndSize
    _new_bytes.restype = ctypes.py_object
    _new_bytes.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    _bytes_address = ctypes.pythonapi.PyBytes_AsString
    _bytes_address.restype = ctypes.c_void_p
    _bytes_address.argtypes = [ctypes.py_object]
    _HAVE_C_API = True
except (AttributeError, OSError):  # a Python without the C API
    _HAVE_C_API = False


def _new_buffer(size: int) -> tuple[Union[bytes, bytearray], int]:
    """A buffer of size bytes and its address; only what the reply has
    written into it is ever read. A bytes object just made and not yet
    shared may be filled in place: the reply needs no copy when it fills
    the buffer exactly."""
    if _HAVE_C_API:
        made: bytes = _new_bytes(None, size)
        return made, int(_bytes_address(made))
    array = bytearray(size)
    return array, ctypes.addressof((ctypes.c_char * size).from_buffer(array))


class ReplyBuffer(_Slots):
    """A reply kept in memory: the library's buffer sink, over a bytes
    object that becomes the reply, with only the chunk's write in Python.

    The buffer grows as the chunks arrive: to the announced size
    (``size_of()``) at most while the chunks stay within it, and never to
    more than twice what has arrived, or 1 MiB. A peer announcing gigabytes
    costs only what it sends. The library writes each chunk straight into
    the buffer; a reply that fills it exactly is returned without a copy.
    """

    FIRST = 1 << 20
    # The sinks whose request runs, by their record's address: one write
    # slot made once serves them all.
    _running: dict[int, "ReplyBuffer"] = {}

    def __init__(self, size_of: SizeOf) -> None:
        self._size_of = size_of
        self._buffer: Union[bytes, bytearray, None] = None
        self._filled = 0
        self.record = _lib.ClientSinkBuffer()
        _lib.lib.client_sink_buffer_init(ctypes.byref(self.record), None, 0)
        self.record.base.write = _reply_write
        self._at = ctypes.addressof(self.record)
        ReplyBuffer._running[self._at] = self

    def __del__(self) -> None:
        ReplyBuffer._running.pop(self._at, None)

    def _grow(self, end: int) -> None:
        old = len(self._buffer) if self._buffer is not None else 0
        size = max(2 * old, self.FIRST)
        announced = self._size_of()
        if announced >= end:
            size = min(size, announced)
        size = max(size, end)
        if size > _lib.MAX_SIZE:
            raise MemoryError(f"a reply of {size} bytes")
        buffer, address = _new_buffer(size)
        if self._filled:
            ctypes.memmove(address, self.record.data, self._filled)
        self._buffer = buffer
        self.record.data = address
        self.record.size = size

    def _write(self, snk: int, data: int, offset: int, length: int) -> int:
        end = offset + length
        if offset >= 0 and length >= 0 and end > self.record.size:
            self._grow(end)
        rc = int(_buffer_write(snk, data, offset, length))
        if rc >= 0 and end > self._filled:
            self._filled = end
        if pending():
            raise KeyboardInterrupt
        return rc

    def result(self, n: int) -> bytes:
        if self._buffer is None or n <= 0:
            return b""
        if isinstance(self._buffer, bytes) and n == len(self._buffer):
            return self._buffer
        return bytes(memoryview(self._buffer)[:n])

    def finish(self, ok: bool) -> None:
        """Nothing to put away: the reply is returned or dropped."""


def _library_write() -> Any:
    """The library's buffer sink write, as a function of its own: a copy of
    the address, since a record's field changes with the record."""
    record = _lib.ClientSinkBuffer()
    _lib.lib.client_sink_buffer_init(ctypes.byref(record), None, 0)
    return _lib.SNK_WRITE(_address(record.base.write))


def _reply_write_slot(snk: int, data: int, offset: int, length: int) -> int:
    sink = ReplyBuffer._running.get(snk)
    if sink is None:
        return -1
    try:
        return sink._write(snk, data, offset, length)
    except BaseException as e:  # noqa: BLE001 - nothing may leave a C callback
        if sink.error is None:
            sink.error = e
        return -1


_buffer_write = _library_write()
_reply_write = _lib.SNK_WRITE(_reply_write_slot)


class FileSink(_Slots):
    """A reply streamed into a file, as ``yak -o`` writes one.

    Checked before anything is sent: a directory is refused, the file (the
    target of a symbolic link) must be writable and so must its directory.
    A regular file, or a new one, is written as a temporary file beside the
    target by the library's file sink, with the target's mode (a new file's
    with the umask's), and renamed onto the target once the reply is whole
    and verified; on any failure the temporary file is removed and the
    target is as it was. A device or a FIFO is written as the chunks arrive.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"], progress: Optional[Progress],
                 size_of: SizeOf) -> None:
        self.path = os.fspath(path)
        self._progress = progress
        self._size_of = size_of
        self.partial: Optional[str] = None
        self._fd = -1
        try:
            st: Optional[os.stat_result] = os.stat(self.path)
        except FileNotFoundError:
            st = None
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, "cannot write the reply into a directory",
                                    self.path)
        if st is not None and not stat.S_ISREG(st.st_mode):
            self._open_special()
        else:
            self._make_partial(st)

    def _open_special(self) -> None:
        # Not waiting for a FIFO's reader: ENXIO when there is none.
        fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        os.set_blocking(fd, True)
        self._fd = fd
        self._received = 0
        self._crc = 0
        self._table(_lib.ClientSink, {"open": self._special_open, "write": self._special_write,
                                      "calc_checksum": self._special_checksum})

    def _make_partial(self, st: Optional[os.stat_result]) -> None:
        target = os.path.realpath(self.path)
        if st is not None and not os.access(target, os.W_OK):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), self.path)
        directory, name = os.path.split(target)
        while True:
            partial = os.path.join(directory, f".{name}.{secrets.token_hex(4)}.partial")
            try:
                # 0666 less the umask, as a new file gets; the target's own
                # mode where there is one.
                fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                break
            except FileExistsError:
                continue
        self.partial = partial
        self._target = target
        try:
            if st is not None:
                os.fchmod(fd, stat.S_IMODE(st.st_mode))
        except OSError:
            os.close(fd)
            self._remove_partial()
            raise
        os.close(fd)
        self._partial_b = os.fsencode(partial)
        self._file = _lib.ClientSinkFile()
        _lib.lib.client_sink_file_init(ctypes.byref(self._file), self._partial_b)
        self._table(_lib.ClientSink, {"write": self._file_write}, self._file)

    def _file_write(self, _snk: int, data: int, offset: int, length: int) -> int:
        rc = int(self._file.base.write(ctypes.addressof(self._file), data, offset, length))
        if rc >= 0:
            done = offset + length
            _moved(self._progress, "receive", done, max(self._size_of(), done))
        return rc

    def _special_open(self, _snk: int) -> int:
        self._received = 0
        self._crc = 0
        return 0

    def _special_write(self, _snk: int, data: int, offset: int, length: int) -> int:
        # A descriptor is written in order; the library never writes otherwise.
        if offset != self._received or length < 0:
            return -1
        chunk = ctypes.string_at(data, length)
        view = memoryview(chunk)
        while view:
            view = view[os.write(self._fd, view):]
        self._crc = zlib.crc32(chunk, self._crc)
        self._received += length
        _moved(self._progress, "receive", self._received, max(self._size_of(), self._received))
        return 0

    def _special_checksum(self, _snk: int, crc: Any, size: int) -> int:
        if size != self._received:
            return -1
        crc[0] = self._crc
        return 0

    def _remove_partial(self) -> None:
        if self.partial is not None:
            try:
                os.unlink(self.partial)
            except FileNotFoundError:
                pass
            self.partial = None

    def result(self, n: int) -> int:
        return n

    def finish(self, ok: bool) -> None:
        """Puts a complete reply under its name (durable first), or removes
        the partial one; a device is closed."""
        if self._fd >= 0:
            fd, self._fd = self._fd, -1
            os.close(fd)
            return
        if self.partial is None:
            return
        try:
            if ok:
                fd = os.open(self.partial, os.O_RDONLY | os.O_CLOEXEC)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
                os.replace(self.partial, self._target)
                self.partial = None
        finally:
            self._remove_partial()

    def __del__(self) -> None:
        # Never left behind, even by a failure before the call began.
        try:
            self.finish(False)
        except Exception:  # noqa: BLE001
            pass


Sink = Union[FileSink, ReplyBuffer]


def endpoints(payload: bytes, source: Optional[Union[str, "os.PathLike[str]"]],
              sink: Optional[Union[str, "os.PathLike[str]"]], progress: Optional[Progress],
              size_of: SizeOf) -> tuple[Union[_Source, BytesSource], Sink]:
    """The source and sink of one YAK request; the sink's file is checked
    (and its temporary file made) here, before anything is sent."""
    src: Union[_Source, BytesSource]
    if source is not None:
        src = FileSource(os.fspath(source), progress)
    else:
        src = BytesSource(payload)
    snk: Sink = FileSink(sink, progress, size_of) if sink is not None else ReplyBuffer(size_of)
    return src, snk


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
