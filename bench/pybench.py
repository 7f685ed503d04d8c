# SPDX-License-Identifier: MIT
"""What the Python benchmarks of bench/ share: the package and peers of a
built tree, and the CPUs the two ends run on."""

from __future__ import annotations

import os
import sys
from typing import Any

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
# What the process may use before pin() narrows it.
_allowed = sorted(os.sched_getaffinity(0))


def use_build(build: str) -> Any:
    """Imports yakv2 from this checkout with the library and peers of the
    built tree DIR, the trace off; returns the module."""
    build = os.path.abspath(build)
    os.environ["YAKV2_LIBRARY"] = os.path.join(build, "libyakv2.so.1")
    os.environ["YAKV2_PEERS"] = os.path.join(build, "tools")
    sys.path.insert(0, os.path.join(root, "python"))
    import yakv2
    import yakv2.aio  # noqa: F401 - the module the aio benchmark drives

    yakv2.set_trace(False)
    return yakv2


def pin(cpus: str, peer_pid: int) -> None:
    """PEER,CLIENT: the CPU of every thread of the peer, and this process's
    (which its children inherit); auto: the last two this process may use;
    none: no pinning."""
    if cpus in ("none", ""):
        return
    peer_cpu, client_cpu = _allowed[-2:] if cpus == "auto" else map(int, cpus.split(","))
    # Every thread of the peer: sched_setaffinity moves only the one it
    # names, and a peer serving from threads it started before this call
    # would otherwise run them wherever the scheduler likes, beside the
    # client too. Threads they start later inherit the pin.
    for tid in os.listdir(f"/proc/{peer_pid}/task"):
        try:
            os.sched_setaffinity(int(tid), {peer_cpu})
        except ProcessLookupError:
            pass  # a thread that has ended meanwhile
    os.sched_setaffinity(0, {client_cpu})
