// Stub until the LUX client lands.
#include "yakv2/lux/client.h"
extern "C" LuxClient *lux_client_new(const char *, const char *) { return nullptr; }
extern "C" void lux_client_free(LuxClient *) {}
extern "C" int lux_client_send_request(LuxClient *, uint16_t, ClientSource *) { return -1; }
extern "C" int lux_client_recv_reply(LuxClient *, uint16_t, ClientSink *) { return -1; }
