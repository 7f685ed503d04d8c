// The step interface of a YAK client: operations begun, polled and stepped
// by the caller's event loop.
#include "transport.h"
#include "trace.h"

extern "C" {

int yak_client_connect_start(YakClient *self)
{
    (void)self;
    log_error("Error: yak_client_connect_start: not supported yet");
    return -1;
}

int yak_client_request_start(YakClient *self, uint16_t opcode, ClientSource *src, ClientSink *snk)
{
    (void)self;
    (void)opcode;
    (void)src;
    (void)snk;
    log_error("Error: yak_client_request_start: not supported yet");
    return -1;
}

int yak_client_disconnect_start(YakClient *self)
{
    (void)self;
    log_error("Error: yak_client_disconnect_start: not supported yet");
    return -1;
}

int yak_client_pollfd(const YakClient *self, struct pollfd *pfd)
{
    (void)self;
    pfd->fd = -1;
    pfd->events = 0;
    pfd->revents = 0;
    return -1;
}

int yak_client_step(YakClient *self, short revents)
{
    (void)self;
    (void)revents;
    log_error("Error: yak_client_step: no operation in progress");
    return -1;
}

} // extern "C"
