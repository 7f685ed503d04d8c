// Stub until the request transfer lands.
#include "client_internal.h"
extern "C" int yak_client_request(YakClient *, uint16_t, ClientSource *, ClientSink *) { return -1; }
