#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Many YAKv1.1 conversations on one thread through ``yakv2.aio`` beside
the library's step interface driven from C on epoll (bench/many.cc, the
library's side only), against one yak-peer that answers every packet late;
the CPU time a request costs on each side, and the loop's registrations.

    /usr/bin/python3 bench/python_aio.py [--build DIR] [--clients N]
        [--payload BYTES] [--delay MS] [--seconds S] [--rounds N]
        [--cpus PEER,CLIENT|auto|none]

DIR is a configured and built tree (default: build) holding libyakv2.so.1,
tools/yak-peer and bench/yakv2-many. An empty request is answered with 32
bytes (yak-peer --size 32), others are echoed. The Python side counts the
calls the loop's selector makes that are epoll_ctl (register, modify,
unregister); the C side counts its own. Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import re
import selectors
import statistics
import subprocess
import sys
import time

from pybench import pin, root, use_build


class CountingSelector(selectors.EpollSelector):
    """The default selector of the loop, counting its epoll_ctl calls."""

    ctl = 0

    def register(self, fileobj, events, data=None):  # type: ignore[no-untyped-def]
        CountingSelector.ctl += 1
        return super().register(fileobj, events, data)

    def unregister(self, fileobj):  # type: ignore[no-untyped-def]
        CountingSelector.ctl += 1
        return super().unregister(fileobj)

    def modify(self, fileobj, events, data=None):  # type: ignore[no-untyped-def]
        CountingSelector.ctl += 1
        return super().modify(fileobj, events, data)


async def python_round(yakv2, port: int, args) -> tuple[float, float]:  # type: ignore[no-untyped-def]
    payload = bytes((i * 7 + 3) & 0xFF for i in range(args.payload))
    clients = [yakv2.aio.YakClient("127.0.0.1", port) for _ in range(args.clients)]
    await asyncio.gather(*(c.connect() for c in clients))
    counting = False
    done = 0
    stop = time.monotonic() + args.warmup + args.seconds

    async def run(c) -> None:  # type: ignore[no-untyped-def]
        nonlocal done
        while time.monotonic() < stop:
            reply = await c.request(0x10, payload)
            if args.payload and reply != payload:
                raise SystemExit("a reply differs")
            done += counting

    tasks = [asyncio.ensure_future(run(c)) for c in clients]
    await asyncio.sleep(args.warmup)
    counting = True
    ctl0 = CountingSelector.ctl
    c0 = time.thread_time()
    await asyncio.sleep(args.seconds)
    cpu = time.thread_time() - c0
    ctl = CountingSelector.ctl - ctl0
    counting = False
    await asyncio.gather(*tasks)
    await asyncio.gather(*(c.close() for c in clients))
    return cpu * 1e6 / done, ctl / done


def c_round(many: str, port: int, args) -> tuple[float, float]:  # type: ignore[no-untyped-def]
    out = subprocess.run([many, "--port", str(port), "--conversations", str(args.clients),
                          "--payload", str(args.payload), "--seconds", str(args.seconds),
                          "--warmup", str(args.warmup), "--rounds", "1", "--cpu", "none",
                          "--peer-cpu", "none"], check=True, capture_output=True,
                         text=True).stdout
    row = next(line for line in out.splitlines() if re.match(rf"\| {args.clients} \|", line))
    cells = [c.strip() for c in row.strip("|").split("|")]
    return float(cells[4]), float(cells[9])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(root, "build"))
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--payload", type=int, default=0)
    ap.add_argument("--delay", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--warmup", type=float, default=0.5)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", default="auto")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    yakv2 = use_build(build)
    from yakv2.testing import start_yak_peer

    many = os.path.join(build, "bench", "yakv2-many")
    answer = ["--echo"] if args.payload else ["--size", "32"]
    py_cpu: list[float] = []
    py_ctl: list[float] = []
    c_cpu: list[float] = []
    c_ctl: list[float] = []
    with start_yak_peer("-q", "--delay", str(args.delay), *answer) as peer:
        pin(args.cpus, peer.process.pid)  # the C side inherits the client's CPU
        for r in range(args.rounds):
            for side in (0, 1) if r % 2 == 0 else (1, 0):
                if side == 0:
                    cpu, ctl = c_round(many, peer.port, args)
                    c_cpu.append(cpu)
                    c_ctl.append(ctl)
                else:
                    loop = asyncio.SelectorEventLoop(CountingSelector())
                    try:
                        cpu, ctl = loop.run_until_complete(python_round(yakv2, peer.port, args))
                    finally:
                        loop.close()
                    py_cpu.append(cpu)
                    py_ctl.append(ctl)
    reply = args.payload if args.payload else 32
    c_med, py_med = statistics.median(c_cpu), statistics.median(py_cpu)
    print("| clients | request / reply | C step loop, CPU us/request | yakv2.aio, CPU us/request "
          "| ratio | C, epoll_ctl/request | yakv2.aio, epoll_ctl/request |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    print(f"| {args.clients} | {args.payload} B / {reply} B | {c_med:.2f} | {py_med:.2f} | "
          f"{py_med / c_med:.2f} | {statistics.median(c_ctl):.3f} | "
          f"{statistics.median(py_ctl):.3f} |")
    print()
    print(f"- library {yakv2.library_version()} ({yakv2.library_path()}), trace off; yak-peer "
          f"answering {args.delay} ms late; {args.rounds} rounds of {args.seconds} s after "
          f"{args.warmup} s of warm-up, alternating; CPUs {args.cpus}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
