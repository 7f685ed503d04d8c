# SPDX-License-Identifier: MIT
"""The package's ctypes records against the C headers, as a C compiler lays
them out: a field at the wrong offset would read or write the wrong bytes."""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess

import pytest

from yakv2 import _lib
from yakv2 import server as _server

INCLUDE = os.environ.get("YAKV2_INCLUDE") or os.path.join(
    os.path.dirname(__file__), "..", "..", "include")

RECORDS = {
    "YakClient": (_lib.YakClientRecord, ["timeout", "sock", "timedout", "token", "outsize",
                                         "version", "packet", "disconnect"]),
    "LuxClient": (_lib.LuxClientRecord, ["timeout", "sock", "status", "packet"]),
    "LuxPacket": (_lib.LuxPacketRecord, ["addr", "addrlen", "pkt"]),
    "YAK_PACKET": (_lib.YakPacket, ["business_hdr", "payload"]),
    "ClientSourceFile": (_lib.ClientSourceFile, ["path", "fd", "size"]),
    "ClientSinkFile": (_lib.ClientSinkFile, ["path", "fd"]),
    "ClientSourceBuffer": (_lib.ClientSourceBuffer, ["data", "size"]),
    "ClientSinkBuffer": (_lib.ClientSinkBuffer, ["data", "size"]),
    "pollfd": (_lib.PollFd, ["fd", "events", "revents"]),
    "Yakv2Error": (_lib.ErrorRecord, ["kind", "detail", "sys_errno", "peer_code", "text"]),
    "YakServerRequest": (_server._YakRequest, ["opcode", "business_type", "version", "tid",
                                               "size", "token", "payload", "peer", "peer_len",
                                               "association", "data"]),
    "YakServerHandlers": (_server._YakHandlers, ["sink", "request", "done"]),
    "LuxResponderRequest": (_server._LuxRequest, ["opcode", "size", "payload", "hdr", "peer",
                                                  "local", "ifindex"]),
}


@pytest.fixture(scope="module")
def c_layout(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc or not os.path.isdir(INCLUDE):
        pytest.skip("needs a C compiler and the library's headers (YAKV2_INCLUDE)")
    d = tmp_path_factory.mktemp("layout")
    lines = ["#include <poll.h>", "#include <stddef.h>", "#include <stdio.h>",
             "#include <yakv2/yak/client.h>", "#include <yakv2/lux/client.h>",
             "#include <yakv2/yak/server.h>", "#include <yakv2/lux/server.h>",
             "int main(void) {"]
    for name, (_, fields) in RECORDS.items():
        ctype = "struct pollfd" if name == "pollfd" else name
        lines.append(f'printf("{name} size %zu\\n", sizeof({ctype}));')
        for f in fields:
            lines.append(f'printf("{name} {f} %zu\\n", offsetof({ctype}, {f}));')
    lines.append("return 0; }")
    (d / "layout.c").write_text("\n".join(lines))
    subprocess.run([cc, "-I", INCLUDE, "-o", str(d / "layout"), str(d / "layout.c")],
                   check=True)
    out = subprocess.run([str(d / "layout")], capture_output=True, text=True, check=True).stdout
    return {tuple(line.rsplit(" ", 1)[0].split(" ", 1)): int(line.rsplit(" ", 1)[1])
            for line in out.splitlines()}


@pytest.mark.parametrize("name", RECORDS)
def test_record_layout(c_layout, name):
    record, fields = RECORDS[name]
    got = {(name, "size"): ctypes.sizeof(record)}
    got.update({(name, f): getattr(record, f).offset for f in fields})
    assert got == {k: v for k, v in c_layout.items() if k[0] == name}
