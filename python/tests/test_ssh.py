# SPDX-License-Identifier: MIT
"""YAK through an SSH forwarding channel of a real OpenSSH server, in the
sandbox (the channel reaches the peer at 127.0.0.1:20002 of the server)."""

from __future__ import annotations

import asyncio
import os
import socket
import subprocess
import time

import pytest

import yakv2
import yakv2.aio
from yakv2.testing import start_yak_peer

from conftest import data, needs, needs_sandbox

SERVERS = os.environ.get("YAKV2_SSH_SERVERS", "")
SETUP = os.environ.get("YAKV2_SSH_SETUP", "")

pytestmark = [
    needs_sandbox,
    pytest.mark.skipif(
        not os.access(os.path.join(SERVERS, "usr/sbin/sshd"), os.X_OK),
        reason="no SSH servers: set YAKV2_SSH_SERVERS (tests/ssh/fetch-servers.sh unpacks them)",
    ),
]


@pytest.fixture(scope="module")
def sshd():
    subprocess.run(["bash", SETUP, SERVERS], check=True, stdout=subprocess.DEVNULL)
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True,
                               check=True).stdout.strip()
    env = dict(os.environ,
               LD_LIBRARY_PATH=f"{SERVERS}/usr/lib/{multiarch}:{SERVERS}/usr/lib")
    log = open("/run/yakv2-ssh/sshd.log", "wb")
    server = subprocess.Popen([f"{SERVERS}/usr/sbin/sshd", "-D", "-e", "-f",
                               "/run/yakv2-ssh/sshd_config"], env=env, stderr=log)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", 22), 0.1).close()
            break
        except OSError:
            time.sleep(0.05)
    with start_yak_peer("-q", port=20002):
        yield
    server.terminate()
    server.wait()
    log.close()


@pytest.mark.parametrize("version", ["1.0", "1.1"])
def test_public_key(sshd, version):
    body = data(100_000 if version == "1.1" else 8000)
    with yakv2.YakClient("127.0.0.1", 22, ssh="key", version=version) as c:
        if version == "1.1":
            assert len(c.token) == 32
        assert c.request(0x10, body) == body


def test_password(sshd):
    with yakv2.YakClient("127.0.0.1", ssh="password", user="yaktest",
                         password="correct horse 7") as c:
        assert c.request(0x10, b"through the channel") == b"through the channel"


def test_wrong_password(sshd):
    with pytest.raises(yakv2.ConnectError) as e:
        with yakv2.YakClient("127.0.0.1", 22, ssh="password", user="yaktest", password="wrong"):
            pass
    assert str(e.value).startswith("connection to 127.0.0.1:22 failed: ")
    if yakv2._log.capturing():
        assert "ssh_userauth_password" in str(e.value)


def other_key() -> str:
    with open("/run/yakv2-ssh/other.pub") as f:
        return "127.0.0.1 " + " ".join(f.read().split()[:2]) + "\n"


@pytest.mark.parametrize("known_hosts,cause", [
    (None, "there is no /etc/dropbear/known_hosts to check the server against"),
    ("", "the server is not listed in /etc/dropbear/known_hosts"),
    (other_key, "the server's key has changed since it was put in /etc/dropbear/known_hosts"),
])
def test_server_refused(sshd, known_hosts, cause):
    known = "/etc/dropbear/known_hosts"
    os.rename(known, known + ".kept")
    try:
        if known_hosts is not None:
            with open(known, "w") as f:
                f.write(known_hosts() if callable(known_hosts) else known_hosts)
        with pytest.raises(yakv2.ConnectError) as e:
            yakv2.YakClient("127.0.0.1", 22, ssh="key").connect()
    finally:
        os.replace(known + ".kept", known)
    if yakv2._log.capturing():
        assert str(e.value) == f"connection to 127.0.0.1:22 failed: {cause}"


@needs("yak_client_connect_start", "yak_client_request_start", "yak_client_pollfd",
       "yak_client_step", "yak_client_disconnect_start")
def test_asyncio_through_ssh(sshd):
    bodies = [data(n, seed=n) for n in (1, 8156, 100_000, 1 << 20)]

    async def main():
        clients = [yakv2.aio.YakClient("127.0.0.1", 22, ssh="key") for _ in bodies]
        await asyncio.gather(*(c.connect() for c in clients))
        try:
            return await asyncio.gather(*(c.request(0x10, b) for c, b in zip(clients, bodies)))
        finally:
            await asyncio.gather(*(c.close() for c in clients))

    assert asyncio.run(main()) == bodies
