#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A 16 MiB YAKv1.1 request through the Python package beside the same
request through the C API, in one run against one yak-peer, the library's
trace off in both; the rounds alternate, the medians are compared.

    /usr/bin/python3 bench/python_request.py [--build DIR] [--size BYTES] [--rounds N]

DIR is a configured and built tree (default: build) holding libyakv2.so.1
and tools/yak-peer; the C side is compiled here with cc against it.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(root, "build"))
    ap.add_argument("--size", type=int, default=16 << 20)
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--cpus", default="none",
                    help="PEER,CLIENT: the CPUs of yak-peer and of both clients "
                         "(auto: the last two this process may use; default none: no pinning)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ["YAKV2_LIBRARY"] = os.path.join(build, "libyakv2.so.1")
    os.environ["YAKV2_PEERS"] = os.path.join(build, "tools")
    sys.path.insert(0, os.path.join(root, "python"))
    import yakv2
    from yakv2.testing import start_yak_peer

    yakv2.set_trace(False)
    with tempfile.TemporaryDirectory() as tmp:
        c_bench = os.path.join(tmp, "python_request")
        subprocess.run(["cc", "-O2", "-I", os.path.join(root, "include"), "-o", c_bench,
                        os.path.join(here, "python_request.c"), "-L", build, "-lyakv2",
                        f"-Wl,-rpath,{build}"], check=True)
        payload = bytes((i * 7 + 3) & 0xFF for i in range(256)) * (args.size // 256)
        payload += payload[: args.size - len(payload)]
        c_times: list[float] = []
        py_times: list[float] = []
        c_cpu: list[float] = []
        py_cpu: list[float] = []
        with start_yak_peer("-q") as peer:
            if args.cpus not in ("none", ""):
                allowed = sorted(os.sched_getaffinity(0))
                peer_cpu, client_cpu = (allowed[-2:] if args.cpus == "auto"
                                        else map(int, args.cpus.split(",")))
                os.sched_setaffinity(peer.process.pid, {peer_cpu})
                # The C side, started below, inherits the client's CPU.
                os.sched_setaffinity(0, {client_cpu})
            c_side = subprocess.Popen([c_bench, str(peer.port), str(args.size)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                      env=dict(os.environ, YAKV2_TRACE="0"))
            with yakv2.YakClient(peer.host, peer.port) as client:
                def c_round() -> None:
                    c_side.stdin.write("go\n")
                    c_side.stdin.flush()
                    line = c_side.stdout.readline()
                    if not line:
                        raise SystemExit("the C side failed")
                    wall, cpu = map(float, line.split())
                    c_times.append(wall)
                    c_cpu.append(cpu)

                def python_round() -> None:
                    t0 = time.perf_counter()
                    c0 = time.thread_time()
                    reply = client.request(0x10, payload)
                    py_times.append(time.perf_counter() - t0)
                    py_cpu.append(time.thread_time() - c0)
                    assert reply == payload

                # The order alternates, so that neither side always follows
                # the other; each round's pair is compared too, which cancels
                # the slow drifts of a shared machine.
                for r in range(args.rounds):
                    for run in (c_round, python_round) if r % 2 == 0 else (python_round, c_round):
                        run()
            c_side.stdin.close()
            if c_side.wait() != 0:
                raise SystemExit("the C side failed")
    c_med = statistics.median(c_times)
    py_med = statistics.median(py_times)
    print(f"library {yakv2.library_version()} ({yakv2.library_path()}), "
          f"trace {'on' if yakv2.trace() else 'off'}, {args.rounds} rounds, CPUs {args.cpus}, "
          f"YAKv1.1 request and reply of {args.size} bytes each")
    print(f"C API:  median {c_med * 1000:.1f} ms (min {min(c_times) * 1000:.1f}, "
          f"max {max(c_times) * 1000:.1f})")
    print(f"Python: median {py_med * 1000:.1f} ms (min {min(py_times) * 1000:.1f}, "
          f"max {max(py_times) * 1000:.1f})")
    pairs = statistics.median(p / c for p, c in zip(py_times, c_times))
    print(f"Python / C: {py_med / c_med:.3f} (medians), {pairs:.3f} (median of the rounds' ratios)")
    c_cpu_med = statistics.median(c_cpu)
    py_cpu_med = statistics.median(py_cpu)
    print(f"CPU time of the client's thread: C {c_cpu_med * 1000:.1f} ms, Python "
          f"{py_cpu_med * 1000:.1f} ms, Python / C {py_cpu_med / c_cpu_med:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
