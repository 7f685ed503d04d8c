# SPDX-License-Identifier: MIT
"""YAK conversations under asyncio on the library's step interface."""

from __future__ import annotations

import asyncio
import selectors

import pytest

import yakv2
import yakv2.aio
from yakv2.testing import start_yak_peer

from conftest import data, needs

pytestmark = needs("yak_client_connect_start", "yak_client_request_start",
                   "yak_client_disconnect_start", "yak_client_pollfd", "yak_client_step")

# 32 conversations: both dialects, sizes up to 1 MiB.
CONVERSATIONS = [("1.0" if i % 4 == 0 else "1.1", [0, 1, 8156, 100_000, 1 << 20][i % 5])
                 for i in range(32)]


def test_32_conversations_at_once(yak_peer):
    async def main():
        clients = [yakv2.aio.YakClient(yak_peer.host, yak_peer.port, version=v)
                   for v, _ in CONVERSATIONS]
        await asyncio.gather(*(c.connect() for c in clients))
        tokens = [c.token for c in clients if c.version == "1.1"]
        bodies = [data(min(n, 8156) if v == "1.0" else max(n, 1), seed=i)
                  for i, (v, n) in enumerate(CONVERSATIONS)]
        replies = await asyncio.gather(*(c.request(0x10 + i, b)
                                         for i, (c, b) in enumerate(zip(clients, bodies))))
        await asyncio.gather(*(c.close() for c in clients))
        return tokens, bodies, replies

    tokens, bodies, replies = asyncio.run(main())
    assert replies == bodies
    assert tokens and all(len(t) == 32 for t in tokens)


def test_a_stalled_peer_times_out_while_others_go_on(yak_peer):
    async def main(stalled_port):
        async with yakv2.aio.YakClient(yak_peer.host, stalled_port, version="1.0",
                                       timeout=1) as stuck, \
                yakv2.aio.YakClient(yak_peer.host, yak_peer.port) as fine:
            async def others():
                return [await fine.request(7, data(5000, seed=i)) for i in range(20)]
            results = await asyncio.gather(stuck.request(7, b"x"), others(),
                                           return_exceptions=True)
            return results, stuck.connected

    with start_yak_peer("-q", "--fault", "stall") as stalled:
        (timed_out, replies), connected = asyncio.run(main(stalled.port))
    assert isinstance(timed_out, yakv2.ReplyTimeout)
    assert replies == [data(5000, seed=i) for i in range(20)]
    assert not connected
    assert "exceeded timeout" in str(timed_out)


def test_cancel_abandons_the_operation():
    async def main(port):
        c = yakv2.aio.YakClient("127.0.0.1", port, version="1.0", timeout=30)
        await c.connect()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.request(7, b"x"), 0.2)
        assert not c.connected
        with pytest.raises(yakv2.ClientClosed, match="abandoned"):
            await c.request(7, b"x")

    with start_yak_peer("-q", "--fault", "stall") as stalled:
        asyncio.run(main(stalled.port))


def test_one_operation_at_a_time(yak_peer):
    async def main():
        async with yakv2.aio.YakClient(yak_peer.host, yak_peer.port) as c:
            first = asyncio.ensure_future(c.request(7, data(1 << 20)))
            await asyncio.sleep(0)
            with pytest.raises(yakv2.ClientInUse):
                await c.request(7, b"second")
            assert await first == data(1 << 20)

    asyncio.run(main())


def test_errors_and_bad_input(tmp_path):
    async def main(port):
        with pytest.raises(yakv2.ConnectError):
            await yakv2.aio.YakClient("127.0.0.1", port).connect()

    asyncio.run(main(yakv2.testing.free_port(__import__("socket").SOCK_STREAM)))

    async def refused(port):
        async with yakv2.aio.YakClient("127.0.0.1", port, version="1.0") as c:
            with pytest.raises(ValueError, match="at most 8156"):
                await c.request(7, bytes(8157))
            with pytest.raises(yakv2.ErrorReply) as e:
                await c.request(7, b"x")
            assert c.connected
            return e.value

    with start_yak_peer("-q", "--dir", str(tmp_path)) as peer:
        err = asyncio.run(refused(peer.port))
    assert err.error_code == 0x10


def test_names_are_resolved(yak_peer):
    async def main():
        async with yakv2.aio.YakClient("localhost", yak_peer.port) as c:
            return await c.request(7, b"by name")

    assert asyncio.run(main()) == b"by name"


class _CountingSelector(selectors.EpollSelector):
    """The loop's selector, counting what becomes epoll_ctl."""

    def __init__(self) -> None:
        super().__init__()
        self.ctl = 0

    def register(self, fileobj, events, data=None):  # type: ignore[no-untyped-def]
        self.ctl += 1
        return super().register(fileobj, events, data)

    def modify(self, fileobj, events, data=None):  # type: ignore[no-untyped-def]
        self.ctl += 1
        return super().modify(fileobj, events, data)

    def unregister(self, fileobj):  # type: ignore[no-untyped-def]
        self.ctl += 1
        return super().unregister(fileobj)


def test_a_conversation_in_its_stride_leaves_the_registration_alone(yak_peer):
    """Requests one after another on a client keep its reader registered:
    no epoll_ctl once the first has run; a multi-chunk request as well. The
    registration goes when the client closes, before its descriptor, and
    a reconnected client (another descriptor) is served as well."""
    selector = _CountingSelector()
    loop = asyncio.SelectorEventLoop(selector)

    async def main():
        c = yakv2.aio.YakClient(yak_peer.host, yak_peer.port)
        await c.connect()
        assert await c.request(7, b"first") == b"first"
        before = selector.ctl
        for i, body in enumerate([b"x", data(20_000), b"y" * 100]):
            assert await c.request(8 + i, body) == body
        in_stride = selector.ctl - before
        await c.close()
        left = len(selector.get_map())
        await c.connect()
        again = await c.request(9, b"again")
        await c.close()
        return in_stride, left, again

    try:
        in_stride, left, again = loop.run_until_complete(main())
    finally:
        loop.close()
    assert in_stride == 0
    assert left == 1  # the loop's own self-pipe
    assert again == b"again"
