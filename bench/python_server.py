# SPDX-License-Identifier: MIT
"""The benchmark's Python service: yakv2.server echoing each request (32
bytes for an empty one, as the plain peer answers), on a free port that it
prints, until killed. Run by yakv2-server-bench --python."""

import asyncio
import sys

import yakv2
from yakv2.server import Request, start_yak_server

EMPTY_REPLY = bytes(32)


def handle(req: Request) -> bytes:
    return req.payload or EMPTY_REPLY


async def main() -> None:
    yakv2.set_trace(False)
    server = await start_yak_server(handle, "127.0.0.1", 0, timeout=0)
    print(server.port, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
