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
from ._interrupt import _noted, pending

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


class _Reused(_Slots):
    """Endpoints made once and used for call after call: their record's
    address is kept."""

    pointer = 0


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


class BytesSource(_Reused):
    """A request payload served from a bytes object, without a copy, by
    the library's buffer source itself. Only a payload of more than one
    chunk (or one whose progress is reported) runs Python, once a chunk, to
    end the transfer at the next chunk after Ctrl-C.

    One source serves a client's requests one after another (:meth:`load`
    before each)."""

    def __init__(self, payload: bytes = b"", progress: Optional[Progress] = None) -> None:
        self._progress = progress
        self.record = _lib.ClientSourceBuffer()
        _lib.lib.client_source_buffer_init(ctypes.byref(self.record), None, 0)
        self.pointer = ctypes.addressof(self.record)
        # The library's read, with the record it was made for, and ours.
        self._read_chunk = _lib.SRC_READ(_address(self.record.base.read))
        self._made = (_lib.SRC_READ(self._read),)
        self._ours = False
        self.load(payload)

    def load(self, payload: bytes) -> None:
        """Serves payload next; no error."""
        self.error = None
        self._keep = payload
        self._total = size = len(payload)
        record = self.record
        record.data = _bytes_at(payload) if size else None
        record.size = size
        # Python reads only a payload of more than one chunk.
        ours = size > _lib.YAK_MAX_PAYLOAD or self._progress is not None
        if ours != self._ours:
            self._ours = ours
            record.base.read = self._made[0] if ours else self._read_chunk

    def _read(self, src: int, buf: int, offset: int, length: int) -> int:
        try:
            rc = int(self._read_chunk(src, buf, offset, length))
            if rc >= 0:
                if self._progress is not None:
                    self._progress("send", offset + length, self._total)
                if _noted:
                    raise KeyboardInterrupt
            return rc
        except BaseException as e:  # noqa: BLE001 - nothing may leave a C callback
            if self.error is None:
                self.error = e
            return -1


def _cast_bytes_at(payload: bytes) -> Optional[int]:
    """The address of a bytes object's contents."""
    return ctypes.cast(ctypes.c_char_p(payload), ctypes.c_void_p).value


def _find_bytes_offset() -> Optional[int]:
    """Where CPython keeps a bytes object's contents from the object's
    address (its id()), when this interpreter is seen to keep them there."""
    probe = b"where the bytes are"
    at = _cast_bytes_at(probe)
    offset = (at or 0) - id(probe)
    if at is None or not 0 < offset <= 64:
        return None
    other = bytes(range(40))
    if _cast_bytes_at(other) != id(other) + offset:
        return None
    return offset


_BYTES_OFFSET = _find_bytes_offset()


def _bytes_at(payload: bytes) -> Optional[int]:
    """The address of a bytes object's contents."""
    if _BYTES_OFFSET is not None and type(payload) is bytes:
        return id(payload) + _BYTES_OFFSET
    return _cast_bytes_at(payload)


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
    _api = ctypes.pythonapi
    # A bytes object made, grown and shrunk while this module holds its
    # only reference, by its address: handed out only once it is whole.
    _new_bytes = _api.PyBytes_FromStringAndSize
    _new_bytes.restype = ctypes.c_void_p
    _new_bytes.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    _resize_bytes = _api._PyBytes_Resize
    _resize_bytes.restype = ctypes.c_int
    _resize_bytes.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_ssize_t]
    _bytes_address = _api.PyBytes_AsString
    _bytes_address.restype = ctypes.c_void_p
    _bytes_address.argtypes = [ctypes.c_void_p]
    _release = _api.Py_DecRef
    _release.restype = None
    _release.argtypes = [ctypes.c_void_p]
    _HAVE_C_API = True
except (AttributeError, OSError):  # a Python without the C API
    _HAVE_C_API = False

_memmove = ctypes.memmove


class ReplyBuffer(_Reused):
    """A reply kept in memory: the library's buffer sink over the bytes
    object that becomes the reply, with only the chunk's write in Python.

    The buffer grows as the chunks arrive: to the announced size
    (``size_of()``) at most while the chunks stay within it, and never to
    more than twice what has arrived, or 1 MiB. A peer announcing gigabytes
    costs only what it sends. Each chunk is copied once, straight into the
    object that is returned. The object is resized in place (a large block
    is remapped by the allocator, not copied) while this sink holds its
    only reference, and cut to the reply's size at the end. Without
    CPython's C API the buffer is a bytearray, copied as it grows.

    One sink serves a client's requests one after another (:meth:`start`
    before each).
    """

    FIRST = 1 << 20

    def __init__(self, size_of: SizeOf) -> None:
        self._size_of = size_of
        # The reply's object while it is written (its address; ours alone).
        self._cell = ctypes.c_void_p()
        self._cell_ref = ctypes.byref(self._cell)
        self._as_object: "ctypes.py_object[bytes]" = ctypes.py_object.from_address(
            ctypes.addressof(self._cell))
        self._array: Optional[bytearray] = None
        self._size = 0
        self._data = 0
        self._filled = 0
        self.record = _lib.ClientSinkBuffer()
        _lib.lib.client_sink_buffer_init(ctypes.byref(self.record), None, 0)
        self.pointer = ctypes.addressof(self.record)
        self._made = (_lib.SNK_WRITE(self._write),)
        self.record.base.write = self._made[0]

    def start(self) -> None:
        """Ready for the next request: nothing held, no error."""
        self._drop()
        self.error = None

    def _drop(self) -> None:
        at, self._cell.value = self._cell.value, None
        if at:
            _release(at)
        self._array = None
        self._size = self._data = self._filled = 0
        self.record.data = None
        self.record.size = 0

    def __del__(self) -> None:
        try:
            self._drop()
        except Exception:  # noqa: BLE001 - at the interpreter's exit
            pass

    def _grow(self, data: int, offset: int, length: int) -> bool:
        """Makes room for the chunk [offset, offset + length); True when the
        chunk was written in doing so."""
        end = offset + length
        size = max(2 * self._size, self.FIRST)
        announced = self._size_of()
        if announced >= end:
            size = min(size, announced)
        size = max(size, end)
        if size > _lib.MAX_SIZE:
            raise MemoryError(f"a reply of {size} bytes")
        written = False
        if not _HAVE_C_API:
            array = bytearray(size)
            if self._array is not None:
                array[: self._filled] = memoryview(self._array)[: self._filled]
            self._array = array
            self._data = ctypes.addressof((ctypes.c_char * size).from_buffer(array))
        elif not self._cell.value:
            # The first chunk: made from it when it is the start of a reply
            # that fits it.
            written = offset == 0 and size == length
            self._cell.value = _new_bytes(data if written else None, size)
            self._data = int(_bytes_address(self._cell.value))
        else:
            _resize_bytes(self._cell_ref, size)
            self._data = int(_bytes_address(self._cell.value))
        self._size = size
        self.record.data = self._data
        self.record.size = size
        return written

    def _write(self, _snk: int, data: int, offset: int, length: int) -> int:
        try:
            end = offset + length
            if offset < 0 or length < 0:
                return -1
            if end > self._size and self._grow(data, offset, length):
                pass
            elif length:
                _memmove(self._data + offset, data, length)
            if end > self._filled:
                self._filled = end
            if _noted:
                raise KeyboardInterrupt
            return 0
        except BaseException as e:  # noqa: BLE001 - nothing may leave a C callback
            if self.error is None:
                self.error = e
            return -1

    def result(self, n: int) -> bytes:
        """The reply of n bytes, which this sink then no longer holds."""
        try:
            # Never more than was written.
            n = min(n, self._filled)
            if n <= 0:
                return b""
            if self._array is not None:
                return bytes(memoryview(self._array)[:n])
            if n != self._size:
                _resize_bytes(self._cell_ref, n)
            reply: bytes = self._as_object.value
            return reply
        finally:
            self._drop()

    def finish(self, ok: bool) -> None:
        """A failed reply is let go at once; a good one waits for result()."""
        if not ok:
            self._drop()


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
