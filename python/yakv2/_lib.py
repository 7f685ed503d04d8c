# SPDX-License-Identifier: MIT
"""The loaded libyakv2: its records as ctypes structures and its functions.

The library is looked for, in this order, at ``$YAKV2_LIBRARY`` (a file, or
a build directory holding ``libyakv2.so.1``), under its soname
``libyakv2.so.1`` through the dynamic loader, through
:func:`ctypes.util.find_library`, and in the usual library directories.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import sysconfig
from typing import Any
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_bool,
    c_char,
    c_char_p,
    c_int,
    c_int32,
    c_long,
    c_short,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

SONAME = "libyakv2.so.1"

YAK_PACKET_SIZE = 8192
YAK_CTRL_HDR_SIZE = 16
YAK_BUSINESS_HDR_SIZE = 20
YAK_MAX_PAYLOAD = YAK_PACKET_SIZE - YAK_CTRL_HDR_SIZE - YAK_BUSINESS_HDR_SIZE  # 8156
YAK_TOKEN_SIZE = 32
YAK_VERSION_1_0 = 0
YAK_VERSION_1_1 = 1
LUX_HDR_SIZE = 16
LUX_PACKET_SIZE = 1024
LUX_MAX_PAYLOAD = LUX_PACKET_SIZE - LUX_HDR_SIZE  # 1008
LUX_STATUS_TIMEOUT = 1
LUX_STATUS_OPCODE_MISMATCH = 2
# The largest size a source or sink can give: the endpoints count in int.
MAX_SIZE = 2**31 - 1
PENDING = -2

# Endpoint slots.
SRC_OP = CFUNCTYPE(c_int, c_void_p)
SRC_READ = CFUNCTYPE(c_int, c_void_p, c_void_p, c_int, c_int)
SRC_CHECKSUM = CFUNCTYPE(c_int, c_void_p, POINTER(c_uint32))
SNK_OP = CFUNCTYPE(c_int, c_void_p)
SNK_WRITE = CFUNCTYPE(c_int, c_void_p, c_void_p, c_int, c_int)
SNK_CHECKSUM = CFUNCTYPE(c_int, c_void_p, POINTER(c_uint32), c_int)
LOG_HANDLER = CFUNCTYPE(c_int, c_void_p, c_int, c_char_p, c_int, c_char_p)


class ClientSource(Structure):
    _fields_ = [
        ("open", SRC_OP),
        ("close", SRC_OP),
        ("getsize", SRC_OP),
        ("read", SRC_READ),
        ("calc_checksum", SRC_CHECKSUM),
    ]


class ClientSink(Structure):
    _fields_ = [
        ("open", SNK_OP),
        ("close", SNK_OP),
        ("write", SNK_WRITE),
        ("calc_checksum", SNK_CHECKSUM),
    ]


class ClientSourceBuffer(Structure):
    _fields_ = [("base", ClientSource), ("data", c_void_p), ("size", c_int)]


class ClientSinkBuffer(Structure):
    _fields_ = [("base", ClientSink), ("data", c_void_p), ("size", c_int)]


class ClientSourceFile(Structure):
    _fields_ = [("base", ClientSource), ("path", c_char_p), ("fd", c_int), ("size", c_int)]


class ClientSinkFile(Structure):
    _fields_ = [("base", ClientSink), ("path", c_char_p), ("fd", c_int)]


class YakCtrlHdr(Structure):
    _pack_ = 1
    _fields_ = [
        ("major_ver", c_uint8),
        ("minor_ver", c_uint8),
        ("code", c_uint8),
        ("reserved1", c_uint8),
        ("size", c_uint16),
        ("reserved2", c_uint8),
        ("error_code", c_uint8),
        ("reserved3", c_uint32),
        ("checksum", c_uint32),
    ]


class YakBusinessHdr(Structure):
    _pack_ = 1
    _fields_ = [
        ("type", c_uint8),
        ("ver", c_uint8),
        ("opcode", c_uint16),
        ("flags", c_uint8),
        ("error_code", c_uint8),
        ("tid", c_uint16),
        ("checksum", c_uint32),
        ("total_size", c_uint32),
        ("cursor", c_uint32),
    ]


class YakPacket(Structure):
    _pack_ = 1
    _fields_ = [
        ("ctrl_hdr", YakCtrlHdr),
        ("business_hdr", YakBusinessHdr),
        ("payload", c_uint8 * YAK_MAX_PAYLOAD),
    ]


class YakClientRecord(Structure):
    _fields_ = [
        ("connect", c_void_p),
        ("disconnect", c_void_p),
        ("set_timeout", c_void_p),
        ("send", c_void_p),
        ("recv", c_void_p),
        ("session", c_void_p),
        ("channel", c_void_p),
        ("timeout", c_long),
        ("sock", c_int),
        ("host", c_char_p),
        ("port", c_char_p),
        ("use_password", c_bool),
        ("user", c_char_p),
        ("password", c_char_p),
        ("timedout", c_int32),
        ("token", c_uint8 * YAK_TOKEN_SIZE),
        ("tid", c_uint16),
        ("opcode", c_uint16),
        ("insize", c_uint32),
        ("incrc", c_uint32),
        ("outsize", c_uint32),
        ("outcrc", c_uint32),
        ("sent", c_uint32),
        ("cursor", c_uint32),
        ("version", c_uint32),
        ("business_type", c_uint8),
        ("packet", YakPacket),
    ]


class LuxPacketRecord(Structure):
    _fields_ = [
        ("next", c_void_p),
        ("prev", c_void_p),
        ("mark", c_int),
        # struct sockaddr_storage: 128 bytes, aligned as an unsigned long.
        ("addr", c_uint64 * 16),
        ("addrlen", c_uint32),
        ("pkt", c_uint8 * LUX_PACKET_SIZE),
    ]


class LuxClientRecord(Structure):
    _fields_ = [
        ("timeout", c_int),
        ("sock", c_int),
        ("status", c_int),
        ("packet", LuxPacketRecord),
    ]


class PollFd(Structure):
    _fields_ = [("fd", c_int), ("events", c_short), ("revents", c_short)]


ERROR_TEXT_SIZE = 256


class ErrorRecord(Structure):
    """Why a client's last operation failed (Yakv2Error, yakv2/error.h)."""

    _fields_ = [
        ("kind", c_int),
        ("detail", c_int),
        ("sys_errno", c_int),
        ("peer_code", c_int),
        ("text", c_char * ERROR_TEXT_SIZE),
    ]


def _candidates() -> list[str]:
    """Where the library may be, most specific first."""
    found: list[str] = []
    env = os.environ.get("YAKV2_LIBRARY")
    if env:
        found.append(os.path.join(env, SONAME) if os.path.isdir(env) else env)
        return found
    found.append(SONAME)
    name = ctypes.util.find_library("yakv2")
    if name and name not in found:
        found.append(name)
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for d in ("/usr/local/lib", "/usr/lib", "/lib"):
        for sub in (multiarch, ""):
            path = os.path.join(d, sub, SONAME) if sub else os.path.join(d, SONAME)
            if path not in found:
                found.append(path)
    return found


def _load() -> tuple[ctypes.CDLL, str]:
    errors = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as e:
            errors.append(str(e))
    hint = "install libyakv2-1, or set YAKV2_LIBRARY to a built libyakv2.so.1"
    raise ImportError(f"cannot load {SONAME} ({hint}): " + "; ".join(errors))


lib, _loaded_as = _load()


def library_path() -> str:
    """The file the loaded library was read from, links resolved."""
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        for line in maps:
            path = line.split(None, 5)[-1].strip()
            if re.search(r"/libyakv2\.so[.0-9]*$", path):
                return os.path.realpath(path)
    return os.path.realpath(_loaded_as)


def library_version() -> str:
    """The loaded library's version, from its file name (libyakv2.so.X.Y.Z)."""
    m = re.search(r"\.so\.(\d+\.\d+\.\d+)$", library_path())
    if m:
        return m.group(1)
    # A library without the full version in its name: the soname's part.
    return "1"


def _bind(name: str, restype: Any, argtypes: list[Any]) -> None:
    fn = getattr(lib, name)
    fn.restype = restype
    fn.argtypes = argtypes


def _optional(name: str, restype: Any, argtypes: list[Any]) -> bool:
    try:
        _bind(name, restype, argtypes)
    except AttributeError:
        return False
    return True


P_YAK = POINTER(YakClientRecord)
P_LUX = POINTER(LuxClientRecord)

_bind("client_source_buffer_init", None, [c_void_p, c_void_p, c_int])
_bind("client_sink_buffer_init", None, [c_void_p, c_void_p, c_int])
_bind("client_source_file_init", None, [c_void_p, c_char_p])
_bind("client_sink_file_init", None, [c_void_p, c_char_p])
_bind("client_source_dummy_init", None, [c_void_p])
_bind("client_sink_dummy_init", None, [c_void_p])
_bind("yak_client_new", P_YAK, [c_char_p, c_char_p, c_int, c_int, c_char_p, c_char_p])
_bind("yak_client_set_timeout", c_int, [P_YAK, c_int])
_bind("yak_client_free", None, [P_YAK])
_bind("yak_client_connect", c_int, [P_YAK])
_bind("yak_client_disconnect", c_int, [P_YAK])
_bind("yak_client_request", c_int, [P_YAK, c_uint16, c_void_p, c_void_p])
_bind("lux_client_new", P_LUX, [c_char_p, c_char_p])
_bind("lux_client_free", None, [P_LUX])
_bind("lux_client_send_request", c_int, [P_LUX, c_uint16, c_void_p])
_bind("lux_client_recv_reply", c_int, [P_LUX, c_uint16, c_void_p])

# Names of versions 1.1 and 1.2: the loaded library may be older.
HAVE = {
    "yakv2_set_trace": _optional("yakv2_set_trace", None, [c_int]),
    "yakv2_trace": _optional("yakv2_trace", c_int, []),
    "yakv2_set_log_handler": _optional("yakv2_set_log_handler", c_int, [LOG_HANDLER, c_void_p]),
    "yakv2_get_log_handler": _optional("yakv2_get_log_handler", c_void_p, [POINTER(c_void_p)]),
    "yak_client_connect_start": _optional("yak_client_connect_start", c_int, [P_YAK]),
    "yak_client_request_start": _optional(
        "yak_client_request_start", c_int, [P_YAK, c_uint16, c_void_p, c_void_p]
    ),
    "yak_client_disconnect_start": _optional("yak_client_disconnect_start", c_int, [P_YAK]),
    "yak_client_pollfd": _optional("yak_client_pollfd", c_int, [P_YAK, POINTER(PollFd)]),
    "yak_client_step": _optional("yak_client_step", c_int, [P_YAK, c_short]),
    "lux_client_recv_reply_nowait": _optional(
        "lux_client_recv_reply_nowait", c_int, [P_LUX, c_uint16, c_void_p]
    ),
    # Version 1.2.
    "yak_client_last_error": _optional(
        "yak_client_last_error", POINTER(ErrorRecord), [P_YAK]
    ),
    "lux_client_last_error": _optional(
        "lux_client_last_error", POINTER(ErrorRecord), [P_LUX]
    ),
}


def missing(*names: str) -> str | None:
    """The first of these library names the loaded library lacks, or None."""
    for n in names:
        if not HAVE.get(n):
            return n
    return None


def require(*names: str) -> None:
    """Raises NotImplementedError naming the first missing library function."""
    n = missing(*names)
    if n is not None:
        raise NotImplementedError(
            f"the loaded libyakv2 ({library_path()}, version {library_version()}) "
            f"has no {n}(): it needs version 1.1 or later"
        )
