/* SPDX-License-Identifier: MIT */
/*
 * Includes every public header and prints the layout of the public records;
 * built as C11 and as C++ with warnings as errors, and the two outputs must
 * be the same.
 */
#include <yakv2/checksum.h>
#include <yakv2/client-io.h>
#include <yakv2/export.h>
#include <yakv2/log.h>
#include <yakv2/lux/client.h>
#include <yakv2/lux/lux.h>
#include <yakv2/lux/server.h>
#include <yakv2/yak/client.h>
#include <yakv2/yak/server.h>
#include <yakv2/yak/yak.h>

#include <stddef.h>
#include <stdio.h>

#define SHOW(type) printf("%s %zu\n", #type, sizeof(type))
#define AT(type, field) printf("%s.%s %zu\n", #type, #field, offsetof(type, field))

int main(void)
{
    static const unsigned char bytes[3] = {1, 2, 3};
    ClientSourceBuffer src;
    unsigned char copy[3] = {0, 0, 0};

    SHOW(YAK_CTRL_HDR);
    SHOW(_YAK_BUSINESS_HDR_V1);
    SHOW(YAK_BUSINESS_HDR);
    SHOW(YAK_PACKET);
    SHOW(LUX_HDR);
    SHOW(LUX_PACKET);
    SHOW(LuxPacket);
    AT(LuxPacket, addr);
    AT(LuxPacket, addrlen);
    AT(LuxPacket, pkt);
    SHOW(LuxClient);
    AT(LuxClient, packet);
    SHOW(YakClient);
    AT(YakClient, timeout);
    AT(YakClient, use_password);
    AT(YakClient, timedout);
    AT(YakClient, token);
    AT(YakClient, version);
    AT(YakClient, business_type);
    AT(YakClient, packet);
    SHOW(ClientSource);
    SHOW(ClientSink);
    SHOW(ClientSourceBuffer);
    AT(ClientSourceBuffer, size);
    SHOW(ClientSinkBuffer);
    SHOW(ClientSourceFile);
    AT(ClientSourceFile, fd);
    SHOW(ClientSinkFile);
    SHOW(YakServerRequest);
    AT(YakServerRequest, size);
    AT(YakServerRequest, token);
    AT(YakServerRequest, peer_len);
    AT(YakServerRequest, data);
    SHOW(YakServerHandlers);
    SHOW(LuxResponderRequest);
    AT(LuxResponderRequest, hdr);
    AT(LuxResponderRequest, peer);
    AT(LuxResponderRequest, ifindex);
    printf("placeholder %08x\n", (unsigned)CHECKSUM_PLACEHOLDER);

    /* The inline operations and an exported function, called from this language. */
    client_source_buffer_init(&src, bytes, 3);
    if (client_source_getsize(&src.base) != 3 || client_source_read(&src.base, copy, 0, 3) != 0 ||
        copy[2] != 3)
        return 1;
    return 0;
}
