# SPDX-License-Identifier: MIT
"""The package's ctypes declarations against the C headers: every exported
function the package binds, and every callback slot of a record it fills
(the endpoints', the server's handlers), must have the return and argument
types the headers give, or a call would pass or read the wrong bytes.

The headers are read as the C compiler's preprocessor leaves them (comments
gone, the export markers expanded), with a small parser that knows only what
the public headers use: typedefs of records and of function pointers,
declarations, and records of callback slots."""

from __future__ import annotations

import ctypes
import glob
import os
import re
import shutil
import subprocess
from dataclasses import dataclass

import pytest

from yakv2 import _lib

CHECKOUT_INCLUDE = os.path.join(os.path.dirname(__file__), "..", "..", "include")
# The marker every exported declaration carries once the preprocessor has
# expanded it as for the library's own build.
EXPORTED = '__attribute__((visibility("default")))'

try:
    from yakv2 import server as _server
except ImportError:  # a package from before the server
    _server = None

# The records the package mirrors, by their C tag: where its class is.
RECORDS = {
    "YakClient": (_lib, "YakClientRecord"),
    "LuxClient": (_lib, "LuxClientRecord"),
    "LuxPacket": (_lib, "LuxPacketRecord"),
    "ClientSource": (_lib, "ClientSource"),
    "ClientSink": (_lib, "ClientSink"),
    "ClientSourceBuffer": (_lib, "ClientSourceBuffer"),
    "ClientSinkBuffer": (_lib, "ClientSinkBuffer"),
    "ClientSourceFile": (_lib, "ClientSourceFile"),
    "ClientSinkFile": (_lib, "ClientSinkFile"),
    "pollfd": (_lib, "PollFd"),
    "Yakv2Error": (_lib, "ErrorRecord"),
    "YakServerRequest": (_server, "_YakRequest"),
    "YakServerHandlers": (_server, "_YakHandlers"),
    "LuxResponderRequest": (_server, "_LuxRequest"),
}


def mirror_of(tag: str):
    """The package's class for the C record `tag`, or None."""
    module, name = RECORDS.get(tag, (None, ""))
    return getattr(module, name, None)


SCALARS = {
    "char": ctypes.c_char,
    "signed char": ctypes.c_byte,
    "unsigned char": ctypes.c_ubyte,
    "short": ctypes.c_short,
    "unsigned short": ctypes.c_ushort,
    "int": ctypes.c_int,
    "unsigned": ctypes.c_uint,
    "long": ctypes.c_long,
    "unsigned long": ctypes.c_ulong,
    "long long": ctypes.c_longlong,
    "unsigned long long": ctypes.c_ulonglong,
    "_Bool": ctypes.c_bool,
    "bool": ctypes.c_bool,
    "int8_t": ctypes.c_int8,
    "uint8_t": ctypes.c_uint8,
    "int16_t": ctypes.c_int16,
    "uint16_t": ctypes.c_uint16,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "int64_t": ctypes.c_int64,
    "uint64_t": ctypes.c_uint64,
    "size_t": ctypes.c_size_t,
    "ssize_t": ctypes.c_ssize_t,
}
QUALIFIERS = {"const", "volatile", "restrict", "__restrict", "extern", "static", "inline"}
TYPE_WORDS = {"void", "char", "short", "int", "long", "unsigned", "signed", "_Bool", "bool",
              "float", "double", "struct"}


# A C type, as far as the comparison needs it.
@dataclass(frozen=True)
class CType:
    kind: str  # "void", "scalar", "record", "pointer", "function"
    name: str = ""  # scalar: its spelling in SCALARS; record: its tag
    target: CType | None = None  # pointer: what it points to; function: its result
    params: tuple[CType, ...] = ()  # function: the parameters
    variadic: bool = False

    def __str__(self) -> str:
        if self.kind == "pointer":
            return str(self.target) if self.target.kind == "function" else f"{self.target} *"
        if self.kind == "function":
            return f"{self.target} (*)({', '.join(map(str, self.params))})"
        return self.name or self.kind


def strip_attributes(text: str) -> str:
    """`text` without its __attribute__((...)) groups."""
    while True:
        at = text.find("__attribute__")
        if at < 0:
            return text
        depth, end = 0, text.index("(", at)
        for end in range(end, len(text)):
            depth += {"(": 1, ")": -1}.get(text[end], 0)
            if depth == 0:
                break
        text = text[:at] + " " + text[end + 1:]


def split_top(text: str, sep: str) -> list[str]:
    """`text` split at each `sep` outside parentheses and braces."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "({":
            depth += 1
        elif ch in ")}":
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


class Headers:
    """The public headers' typedefs, exported functions and records' slots."""

    def __init__(self, text: str):
        self.typedefs: dict[str, CType] = {}
        self.functions: dict[str, CType] = {}
        self.slots: dict[str, dict[str, CType]] = {}  # record tag -> slot -> type
        bodies: list[tuple[str, str]] = []
        flat, depth, start, tag = [], 0, 0, ""
        for i, ch in enumerate(text):
            if ch == "{":
                if depth == 0:
                    m = re.search(r"struct\s+(\w+)\s*$", strip_attributes(text[start:i]))
                    tag = m.group(1) if m else ""
                    flat.append(text[start:i])
                    body_at = i + 1
                depth += 1
            elif ch == "}":
                depth -= 1
                if depth == 0:
                    if tag:
                        bodies.append((tag, text[body_at:i]))
                    # A function's body ends its definition as a ';' would.
                    flat.append(" {} " if tag or not flat[-1].rstrip().endswith(")") else ";")
                    start = i + 1
        flat.append(text[start:])
        for statement in split_top("".join(flat), ";"):
            self._statement(statement)
        for tag, body in bodies:
            slots = {}
            for member in split_top(body, ";"):
                m = re.fullmatch(r"(.+?)\(\s*\*\s*(\w+)\s*\)\s*\((.*)\)", member, re.S)
                if m:
                    slots[m.group(2)] = self._function(m.group(1), m.group(3))
            if slots:
                self.slots[tag] = slots

    def _statement(self, s: str) -> None:
        s = " ".join(s.split())
        if s.startswith("typedef "):
            self._typedef(" ".join(strip_attributes(s[len("typedef "):]).split()))
            return
        if EXPORTED not in s:
            return
        s = strip_attributes(s).strip()
        m = re.fullmatch(r"(.+?)\b(\w+)\s*\((.*)\)", s)
        if m:  # a variable (debug_level, log_name) has no parameter list
            self.functions[m.group(2)] = self._function(m.group(1), m.group(3))

    def _typedef(self, s: str) -> None:
        s = s.replace(" {} ", " ")
        fn = re.fullmatch(r"(.+?)\(\s*\*\s*(\w+)\s*\)\s*\((.*)\)", s)
        if fn:
            self.typedefs[fn.group(2)] = CType(
                "pointer", target=self._function(fn.group(1), fn.group(3)))
            return
        rest, name = re.fullmatch(r"(.*?)\s*\b(\w+)", s).groups()
        self.typedefs[name] = self.type_of(rest)

    def _function(self, result: str, params: str) -> CType:
        parts = split_top(params, ",")
        variadic = bool(parts) and parts[-1] == "..."
        if variadic:
            parts = parts[:-1]
        if parts == ["void"]:
            parts = []
        return CType("function", target=self.type_of(result),
                     params=tuple(self.type_of(p, named=True) for p in parts),
                     variadic=variadic)

    def type_of(self, text: str, named: bool = False) -> CType:
        """The type `text` spells, its declared name (when `named`) left out."""
        if "(" in text:
            raise ValueError(f"cannot read the type {text!r}: name it with a typedef")
        tokens = [t for t in re.findall(r"\w+|\*", text) if t not in QUALIFIERS]
        if (named and len(tokens) > 1 and tokens[-1] != "*"
                and tokens[-1] not in TYPE_WORDS and tokens[-2] != "struct"
                and (tokens[-2] == "*" or tokens[-2] in TYPE_WORDS
                     or tokens[-2] in self.typedefs or tokens[-2] in SCALARS)):
            tokens = tokens[:-1]
        stars = 0
        while tokens and tokens[-1] == "*":
            tokens.pop()
            stars += 1
        base = " ".join(tokens)
        base = re.sub(r"\b(unsigned|signed|short|long) int\b", r"\1", base)
        if base == "void":
            t = CType("void")
        elif base.startswith("struct "):
            t = CType("record", name=base.split()[1])
        elif base in self.typedefs:
            t = self.typedefs[base]
        elif base in SCALARS:
            t = CType("scalar", name=base)
        else:
            raise ValueError(f"cannot read the type {text!r}")
        for _ in range(stars):
            t = CType("pointer", target=t)
        return t


def mismatch(c: CType, py, where: str) -> str | None:
    """Why the ctypes type `py` does not carry the C type `c`, or None."""
    bad = f"{where}: C has {c}, the package {getattr(py, '__name__', py)}"
    if c.kind == "void":
        return None if py is None else bad
    if c.kind == "scalar":
        return None if py is SCALARS[c.name] else bad
    if c.kind != "pointer":
        return bad  # records by value: the headers pass none
    target = c.target
    if py is ctypes.c_void_p:
        return None  # any pointer, unchecked: still the right size
    if py is ctypes.c_char_p:
        ok = target.kind == "void" or (
            target.kind == "scalar" and target.name in ("char", "int8_t", "uint8_t",
                                                         "signed char", "unsigned char"))
        return None if ok else bad
    if target.kind == "function":
        if not (isinstance(py, type) and issubclass(py, ctypes._CFuncPtr)):
            return bad
        return signature_mismatch(target, py._restype_, list(py._argtypes_), where)
    if not (isinstance(py, type) and issubclass(py, ctypes._Pointer)):
        return bad
    pointee = py._type_
    if target.kind == "void":
        return None
    if target.kind == "record":
        mirror = mirror_of(target.name)
        if mirror is None:
            return f"{where}: the package mirrors no record for struct {target.name}"
        return None if pointee is mirror else bad
    return mismatch(target, pointee, where + " (what it points to)")


def signature_mismatch(fn: CType, restype, argtypes, where: str) -> str | None:
    if (len(argtypes) != len(fn.params)) if not fn.variadic else len(argtypes) < len(fn.params):
        return f"{where}: C takes {len(fn.params)} arguments, the package declares {len(argtypes)}"
    for why in [mismatch(fn.target, restype, f"{where} result")] + [
            mismatch(p, a, f"{where} argument {i + 1}")
            for i, (p, a) in enumerate(zip(fn.params, argtypes))]:
        if why:
            return why
    return None


def include_dir() -> str | None:
    for d in (os.environ.get("YAKV2_INCLUDE"), CHECKOUT_INCLUDE, "/usr/include"):
        if d and os.path.isfile(os.path.join(d, "yakv2", "yak", "client.h")):
            return d
    return None


@pytest.fixture(scope="module")
def headers(tmp_path_factory) -> Headers:
    cc = shutil.which("cc") or shutil.which("gcc")
    include = include_dir()
    if not cc or not include:
        pytest.skip("needs a C compiler and the library's headers (YAKV2_INCLUDE)")
    root = os.path.join(include, "yakv2")
    # The event-loop adapters are static inline code over other libraries'
    # headers: nothing of them is bound.
    names = sorted(os.path.relpath(p, include)
                   for p in glob.glob(os.path.join(root, "**", "*.h"), recursive=True)
                   if os.sep + "adapters" + os.sep not in p)
    src = tmp_path_factory.mktemp("signatures") / "all.c"
    src.write_text("".join(f"#include <{n}>\n" for n in names))
    out = subprocess.run([cc, "-E", "-DYAKV2_BUILDING", "-I", include, str(src)],
                         capture_output=True, text=True, check=True).stdout
    # Only what the public headers say themselves, not the system's headers.
    ours, keep = [], False
    for line in out.splitlines():
        m = re.match(r'# \d+ "([^"]+)"', line)
        if m:
            keep = os.path.realpath(m.group(1)).startswith(os.path.realpath(root) + os.sep)
        elif keep:
            ours.append(line)
    return Headers("\n".join(ours))


def bound() -> dict[str, object]:
    """The library's functions the package declared types for."""
    return {name: fn for name, fn in vars(_lib.lib).items()
            if isinstance(fn, _lib.lib._FuncPtr) and fn.argtypes is not None}


def test_headers_are_read_whole(headers):
    # Every exported name of the version script's markers, and the slots.
    assert {"yak_client_new", "yak_client_step", "yakv2_set_log_handler",
            "lux_client_recv_reply", "client_sink_dummy_init"} <= set(headers.functions)
    assert {"read", "calc_checksum"} <= set(headers.slots["ClientSource"])
    assert len(bound()) >= 16


def test_every_bound_function_is_exported(headers):
    unknown = sorted(set(bound()) - set(headers.functions))
    assert not unknown, f"bound, but no exported function of the headers: {unknown}"


def test_bound_functions_match_the_headers(headers):
    problems = [signature_mismatch(headers.functions[name], fn.restype, list(fn.argtypes), name)
                for name, fn in sorted(bound().items()) if name in headers.functions]
    problems = [p for p in problems if p]
    assert not problems, "\n".join(problems)


def test_callback_slots_match_the_headers(headers):
    problems = []
    for tag, slots in sorted(headers.slots.items()):
        mirror = mirror_of(tag)
        if mirror is None:
            continue
        for field, ftype in mirror._fields_:
            if field in slots and issubclass(ftype, ctypes._CFuncPtr):
                problems.append(signature_mismatch(slots[field], ftype._restype_,
                                                   list(ftype._argtypes_), f"{tag}.{field}"))
    problems = [p for p in problems if p]
    assert not problems, "\n".join(problems)
    # The endpoints' slots and the server's handlers are callbacks the package
    # writes: all of them compared.
    records = [_lib.ClientSource, _lib.ClientSink] + ([_server._YakHandlers] if _server else [])
    callbacks = {f for r in records for f, t in r._fields_ if issubclass(t, ctypes._CFuncPtr)}
    assert {"open", "read", "write"} <= callbacks
    assert _server is None or {"sink", "request", "done"} <= callbacks
