# SPDX-License-Identifier: MIT
"""Three short scripts with yakv2.

Discover the devices on a segment
---------------------------------
Every device answers a LUX broadcast; the replies are listed as they come::

    import yakv2

    with yakv2.LuxClient("192.168.1.255", 20002) as lux:
        for reply in lux.broadcast(0x0010, b"hello", wait=1.0):
            status = f"error 0x{reply.error_code:02x}" if reply.error_code else "ok"
            print(f"{reply.address}:{reply.port} {status} {reply.payload.hex()}")

Fetch a device's token
----------------------
A YAKv1.1 association brings the device's 32-byte token; a failure says
why, in the library's words::

    import sys
    import yakv2

    try:
        with yakv2.YakClient(sys.argv[1], 20002, timeout=5) as device:
            print(device.token.hex())
    except yakv2.YakError as e:
        sys.exit(f"token: {e}")

Push a file with a progress bar
-------------------------------
The file streams through the library's file source; the reply is written
to a file only once complete::

    import sys
    import yakv2

    def bar(direction, done, total):
        if direction == "send":
            filled = 40 * done // max(total, 1)
            print(f"\\r[{'#' * filled:40}] {done}/{total} bytes", end="", flush=True)

    with yakv2.YakClient("127.0.0.1", 20002) as device:
        n = device.request(0x0007, source=sys.argv[1], sink="reply.bin", progress=bar)
    print(f"\\nreply: {n} bytes in reply.bin")
"""
