"""YAK through an SSH forwarding channel of a real OpenSSH server, in the
sandbox (the channel reaches the peer at 127.0.0.1:20002 of the server)."""

from __future__ import annotations

import os
import socket
import subprocess
import time

import pytest

import yakv2
from yakv2.testing import start_yak_peer

from conftest import data, needs_sandbox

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
