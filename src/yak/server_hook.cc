// SPDX-License-Identifier: MIT
// The YAK server's packet hook: each packet about to leave shown to a test
// service that wants to bend it, and the packets it holds back, kept in a
// list by the time they are due so the other associations go on meanwhile.
#include "server_internal.h"
#include "trace.h"
#include "transport.h"
#include "wire.h"

namespace yakv2
{

int assoc_hook(YakServerAssoc *a, bool answer, int *delay_ms)
{
    *delay_ms = 0;
    YakServer *s = a->server;
    if (!s->hook || !a->out)
        return YAK_SERVER_PACKET_SEND;
    const bool control = a->out == a->ctl;
    YakServerPacket p = {};
    p.association = a->req.association;
    p.request = answer ? &a->req : nullptr;
    p.index = answer ? a->answers : 0;
    p.bytes = control ? a->ctl : yak_packet_bytes(a->pkt);
    p.length = a->out_len;
    p.room = control ? sizeof(a->ctl) : sizeof(YAK_PACKET);
    // Under the handlers' rules: no step or free of the server from in there.
    s->in_step++;
    const int verdict = s->hook(s->hook_user, &p);
    s->in_step--;
    if (answer)
        a->answers++;
    a->out_len = p.length < p.room ? p.length : p.room;
    *delay_ms = p.delay_ms > 0 ? p.delay_ms : 0;
    switch (verdict) {
    case YAK_SERVER_PACKET_DROP:
        a->out_len = 0;
        break;
    case YAK_SERVER_PACKET_CLOSE:
        a->close_after_send = true;
        break;
    case YAK_SERVER_PACKET_SEND:
    case YAK_SERVER_PACKET_UNSENT:
        break;
    default:
        log_error("Error: the packet hook's verdict %d is none of YAK_SERVER_PACKET_*: sent",
                  verdict);
        return YAK_SERVER_PACKET_SEND;
    }
    return verdict;
}

bool assoc_send(YakServerAssoc *a, int delay_ms)
{
    if (delay_ms <= 0)
        return assoc_flush(a);
    YakServer *s = a->server;
    // Nothing is read meanwhile (the client's next packet follows this
    // one); only its leaving is news.
    server_watch_hangup(a);
    server_disarm(a);
    a->held = true;
    a->hold_until = yak_now_ms() + delay_ms;
    YakServerAssoc **at = &s->held;
    while (*at && (*at)->hold_until <= a->hold_until)
        at = &(*at)->next_held;
    a->next_held = *at;
    *at = a;
    return true;
}

void server_unhold(YakServerAssoc *a)
{
    if (!a->held)
        return;
    for (YakServerAssoc **at = &a->server->held; *at; at = &(*at)->next_held) {
        if (*at == a) {
            *at = a->next_held;
            break;
        }
    }
    a->held = false;
    a->next_held = nullptr;
}

void server_release_held(YakServer *s)
{
    const int64_t now = yak_now_ms();
    while (s->held && s->held->hold_until <= now) {
        YakServerAssoc *a = s->held;
        server_unhold(a);
        assoc_flush(a);
    }
}

int64_t server_held_due(const YakServer *s)
{
    if (!s->held)
        return -1;
    const int64_t left = s->held->hold_until - yak_now_ms();
    return left < 0 ? 0 : left;
}

} // namespace yakv2

extern "C" {

void yak_server_set_packet_hook(YakServer *s, yak_server_packet_fn hook, void *user)
{
    s->hook = hook;
    s->hook_user = user;
}

} // extern "C"
