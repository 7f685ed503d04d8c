# SPDX-License-Identifier: MIT
"""The three scripts of yakv2.examples (and of README.md, which has the
same) run as written, against the peers in the sandbox."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import pytest

import yakv2.examples
from yakv2.testing import start_lux_peer, start_yak_peer

from conftest import needs_sandbox

README = os.path.join(os.path.dirname(__file__), "..", "README.md")


def docstring_scripts() -> list[str]:
    blocks = re.findall(r"::\n\n((?:    .*\n|\n)+)", yakv2.examples.__doc__ + "\n")
    return [textwrap.dedent(b).strip() + "\n" for b in blocks]


def readme_scripts() -> list[str]:
    with open(README, encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)[:3]


def test_readme_has_the_docstring_scripts():
    scripts = docstring_scripts()
    assert len(scripts) == 3
    assert readme_scripts() == scripts


def run(script: str, *argv: str, cwd: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), YAKV2_TRACE="0")
    return subprocess.run([sys.executable, "-c", script, *argv], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=60)


@pytest.fixture
def segment():
    subprocess.run(["ip", "addr", "add", "192.168.1.7/24", "brd", "192.168.1.255", "dev", "lo"],
                   check=True)
    yield
    subprocess.run(["ip", "addr", "del", "192.168.1.7/24", "dev", "lo"], check=False)


@needs_sandbox
def test_scripts_run(tmp_path, segment):
    discover, token, push = docstring_scripts()
    firmware = tmp_path / "fw.bin"
    firmware.write_bytes(os.urandom(300_000))
    with start_lux_peer("-q", "-b", "192.168.1.255", "--reply", "0102", host="192.168.1.7",
                        port=20002), start_yak_peer("-q", port=20002):
        found = run(discover, cwd=str(tmp_path))
        assert found.stdout == "192.168.1.7:20002 ok 0102\n", found.stderr
        got = run(token, "127.0.0.1", cwd=str(tmp_path))
        assert re.fullmatch(r"[0-9a-f]{64}\n", got.stdout), got.stderr
        pushed = run(push, str(firmware), cwd=str(tmp_path))
        assert pushed.returncode == 0, pushed.stderr
        assert "300000/300000 bytes" in pushed.stdout
        assert pushed.stdout.endswith("reply: 300000 bytes in reply.bin\n")
        assert (tmp_path / "reply.bin").read_bytes() == firmware.read_bytes()
    failed = run(token, "127.0.0.1", cwd=str(tmp_path))
    assert failed.returncode == 1
    assert failed.stderr.splitlines()[-1].startswith(
        "token: connection to 127.0.0.1:20002 failed: ")
