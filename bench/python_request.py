#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Blocking YAKv1.1 requests through the Python package beside the same
requests through the C API, in one run against one peer, the library's
trace off in both; the rounds alternate, the medians are compared.

    /usr/bin/python3 bench/python_request.py [--build DIR] [--sizes 0,1K,16M]
        [--rounds N] [--min-time SECONDS] [--cpus PEER,CLIENT|auto|none]
        [--peer plain|yak-peer]

DIR is a configured and built tree (default: build) holding libyakv2.so.1
and tools/yak-peer; the C side is compiled here with cc against it. The
peer is the plain one of bench/plain_yak.c (the default: sockets and crc32,
a process a connection, so that the peer's own cost is the least there is
and the ratios tell the clients' work), compiled here too, or the shipped
yak-peer (--echo). A round
of a size is as many requests as fill --min-time (one at least), the same
count on both sides; a row gives the time of one request. Prints a
Markdown table.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Iterator, NamedTuple

from pybench import here, pin, root, use_build


def parse_size(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20}
    return int(text[:-1]) * units[text[-1].upper()] if text[-1:].upper() in units else int(text)


def size_name(n: int) -> str:
    if n and n % (1 << 20) == 0:
        return f"{n >> 20} MiB"
    if n and n % 1024 == 0:
        return f"{n >> 10} KiB"
    return f"{n} B"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(root, "build"))
    ap.add_argument("--sizes", default="0,1K,16M")
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--min-time", type=float, default=0.05)
    ap.add_argument("--peer", choices=("plain", "yak-peer"), default="plain",
                    help="the peer: the plain one of bench/plain_yak.c, or the shipped yak-peer")
    ap.add_argument("--cpus", default="auto",
                    help="PEER,CLIENT: the CPUs of the peer and of both clients "
                         "(auto: the last two this process may use; none: no pinning)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    yakv2 = use_build(build)
    from yakv2.testing import start_yak_peer

    sizes = [parse_size(s) for s in args.sizes.split(",")]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        c_bench = os.path.join(tmp, "python_request")
        subprocess.run(["cc", "-O2", "-I", os.path.join(root, "include"), "-o", c_bench,
                        os.path.join(here, "python_request.c"), "-L", build, "-lyakv2",
                        f"-Wl,-rpath,{build}"], check=True)
        plain_bench = os.path.join(tmp, "plain_peer")
        if args.peer == "plain":
            subprocess.run(["cc", "-O2", "-o", plain_bench, os.path.join(here, "plain_peer.c"),
                            os.path.join(here, "plain_yak.c"), "-lz"], check=True)
        for size in sizes:
            # An empty request is answered with 32 bytes, as the plain peer of bench/ does.
            with (plain_peer(plain_bench) if args.peer == "plain" else
                  start_yak_peer("-q", *(["--echo"] if size else ["--size", "32"]))) as peer:
                # The C side, started in measure(), inherits the client's CPU.
                pin(args.cpus, peer.process.pid)
                rows.append(measure(yakv2, peer, c_bench, size, args))
    print(f"| request / reply | C, us | Python, us | Python / C, medians | median of the "
          f"rounds' ratios | client thread CPU, C, us | Python, us | Python / C |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(r)
    print()
    print(f"- library {yakv2.library_version()} ({yakv2.library_path()}), trace "
          f"{'on' if yakv2.trace() else 'off'}, {args.rounds} rounds of at least "
          f"{args.min_time} s, CPUs {args.cpus}, peer {args.peer}")
    return 0


class PlainPeer(NamedTuple):
    process: "subprocess.Popen[str]"
    host: str
    port: int


@contextlib.contextmanager
def plain_peer(program: str) -> Iterator[PlainPeer]:
    """The plain peer, listening; killed at the end (with the children that
    serve its connections, which leave once their client has)."""
    process = subprocess.Popen([program], stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout is not None
        port = int(process.stdout.readline() or 0)
        if port <= 0:
            raise SystemExit("the plain peer did not start")
        yield PlainPeer(process, "127.0.0.1", port)
    finally:
        process.kill()
        process.wait()


def measure(yakv2, peer, c_bench: str, size: int, args) -> str:  # type: ignore[no-untyped-def]
    payload = bytes((i * 7 + 3) & 0xFF for i in range(256)) * (size // 256)
    payload += payload[: size - len(payload)]
    c_side = subprocess.Popen([c_bench, str(peer.port), str(size)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    c_times: list[float] = []
    py_times: list[float] = []
    c_cpu: list[float] = []
    py_cpu: list[float] = []
    with yakv2.YakClient(peer.host, peer.port) as client:
        def c_run(count: int) -> tuple[float, float, int]:
            assert c_side.stdin is not None and c_side.stdout is not None
            c_side.stdin.write(f"{count}\n")
            c_side.stdin.flush()
            line = c_side.stdout.readline()
            if not line:
                raise SystemExit("the C side failed")
            wall, cpu, got = line.split()
            return float(wall), float(cpu), int(got)

        def py_run(count: int) -> tuple[float, float, int]:
            t0 = time.perf_counter()
            c0 = time.thread_time()
            for _ in range(count):
                reply = client.request(0x10, payload)
            wall = time.perf_counter() - t0
            cpu = time.thread_time() - c0
            if size and reply != payload:
                raise SystemExit("the Python side's reply differs")
            return wall, cpu, len(reply)

        # As many requests a round as fill the minimum time, from a first look.
        wall, _, c_got = c_run(1)
        count = max(1, int(args.min_time / max(wall, 1e-6)))
        _, _, py_got = py_run(1)
        if c_got != py_got:
            raise SystemExit(f"replies of {c_got} and {py_got} bytes")
        # The order alternates, so that neither side always follows the
        # other; each round's pair is compared too, which cancels the slow
        # drifts of a shared machine.
        for r in range(args.rounds):
            for side in (0, 1) if r % 2 == 0 else (1, 0):
                wall, cpu, _ = (c_run if side == 0 else py_run)(count)
                (c_times if side == 0 else py_times).append(wall / count)
                (c_cpu if side == 0 else py_cpu).append(cpu / count)
    assert c_side.stdin is not None
    c_side.stdin.close()
    if c_side.wait() != 0:
        raise SystemExit("the C side failed")
    c_med = statistics.median(c_times)
    py_med = statistics.median(py_times)
    pairs = statistics.median(p / c for p, c in zip(py_times, c_times))
    c_cpu_med = statistics.median(c_cpu)
    py_cpu_med = statistics.median(py_cpu)
    label = f"{size_name(size)} / {size_name(size if size else c_got)}"
    return (f"| {label} | {c_med * 1e6:.1f} | {py_med * 1e6:.1f} | {py_med / c_med:.3f} | "
            f"{pairs:.3f} | {c_cpu_med * 1e6:.1f} | {py_cpu_med * 1e6:.1f} | "
            f"{py_cpu_med / c_cpu_med:.3f} |")


if __name__ == "__main__":
    sys.exit(main())
