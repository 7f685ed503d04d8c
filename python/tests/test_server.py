# SPDX-License-Identifier: MIT
"""The Python server (yakv2.server) against the library's clients: sync,
async and failing handlers, the token kept from the handler, a handler that
awaits while other associations go on, and the LUX responder."""

from __future__ import annotations

import asyncio
import logging

import pytest

import yakv2
import yakv2.aio
from yakv2 import _lib
from yakv2.server import ErrorReply, Request, start_lux_responder, start_yak_server

from conftest import data, needs

pytestmark = [
    needs("yak_client_connect_start", "yak_client_request_start", "yak_client_pollfd",
          "yak_client_step"),
    pytest.mark.skipif(not yakv2.server._HAVE, reason="the loaded libyakv2 has no server"),
]


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("version", ["1.0", "1.1"])
def test_sync_handler_sees_what_the_request_means(version, yak_service):
    seen: list[Request] = []

    def handle(req: Request) -> bytes:
        seen.append(req)
        return req.payload[::-1] + bytes([req.opcode & 0xff])

    async def main():
        async with yak_service(handle) as server:
            async with yakv2.aio.YakClient("127.0.0.1", server.port, version=version) as c:
                small = await c.request(0x1234, b"abc")
                big = await c.request(0x0102, data(20000 if version == "1.1" else 8000))
                return small, big, c.token if version == "1.1" else None

    small, big, token = run(main())
    assert small == b"cba\x34"
    assert big == data(20000 if version == "1.1" else 8000)[::-1] + b"\x02"
    assert [r.opcode for r in seen] == [0x1234, 0x0102]  # no token request among them
    assert seen[0].version == version and seen[0].business_type == 0
    assert seen[0].peer[0] == "127.0.0.1" and seen[0].peer[1] > 0
    if token is not None:
        assert seen[0].token == token


def test_an_awaiting_handler_holds_up_no_other_association(yak_service):
    release = None

    async def handle(req: Request) -> bytes:
        if req.opcode == 1 + 100:
            await release.wait()
        return req.payload

    async def main():
        nonlocal release
        release = asyncio.Event()
        async with yak_service(handle) as server:
            async with yakv2.aio.YakClient("127.0.0.1", server.port) as slow, \
                    yakv2.aio.YakClient("127.0.0.1", server.port) as quick:
                held = asyncio.ensure_future(slow.request(101, b"late"))
                quick_replies = [await quick.request(5, data(9000, seed=i)) for i in range(3)]
                assert not held.done()
                release.set()
                return quick_replies, await held

    quick_replies, late = run(main())
    assert quick_replies == [data(9000, seed=i) for i in range(3)]
    assert late == b"late"


def test_failing_handlers_answer_error_codes_and_serving_goes_on(yak_service, caplog):
    def handle(req: Request) -> bytes:
        if req.opcode == 1 + 1:
            raise ErrorReply(0x42)
        if req.opcode == 3:
            raise RuntimeError("the handler's own fault")
        return b"fine"

    async def main():
        async with yak_service(handle) as server:
            async with yakv2.aio.YakClient("127.0.0.1", server.port) as c:
                results = []
                for opcode in (2, 3, 4):
                    try:
                        results.append(await c.request(opcode, b"x"))
                    except yakv2.ErrorReply as e:
                        results.append(e.error_code)
                return results

    with caplog.at_level(logging.ERROR, logger="yakv2"):
        results = run(main())
    assert results == [0x42, yakv2.server.HANDLER_FAILED, b"fine"]
    assert "the handler's own fault" in caplog.text


def test_lux_responder_sync_async_and_failing():
    async def handle(req: Request):
        if req.opcode == 9:
            raise ErrorReply(0x33)
        if req.opcode == 8:
            await asyncio.sleep(0.01)
        assert req.version == "lux" and req.token is None
        return req.payload.upper()

    async def main():
        async with await start_lux_responder(handle, "127.0.0.1", 0) as responder:
            loop = asyncio.get_running_loop()

            def ask(opcode):
                with yakv2.LuxClient("127.0.0.1", responder.port, timeout=5) as c:
                    try:
                        return c.request(opcode, b"abc")
                    except yakv2.ErrorReply as e:
                        return e.error_code

            return [await loop.run_in_executor(None, ask, op) for op in (7, 8, 9)]

    assert run(main()) == [b"ABC", b"ABC", 0x33]


def test_start_and_close_by_hand():
    async def main():
        server = await start_yak_server(lambda req: None, port=0, timeout=5)
        port = server.port
        async with yakv2.aio.YakClient("127.0.0.1", port) as c:
            with pytest.raises(yakv2.YakError):
                await c.request(5, b"x")  # an empty reply: YAKv1.1 cannot carry it
        server.close()
        await server.wait_closed()
        return port

    assert run(main()) > 0
