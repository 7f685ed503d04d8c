// Stub until the direct transport lands.
#include "client_internal.h"
int yak_client_connect_direct(YakClient *) { return -1; }
int yak_client_disconnect_direct(YakClient *) { return 0; }
int yak_client_set_timeout_direct(YakClient *self, int s) { self->timeout = s; return 0; }
int yak_client_send_direct(YakClient *, const void *, unsigned int) { return -1; }
int yak_client_recv_direct(YakClient *, void *, unsigned int) { return -1; }
