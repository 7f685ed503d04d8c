// Stub until association lands.
#include "client_internal.h"
extern "C" int yak_client_connect(YakClient *) { return -1; }
extern "C" int yak_client_disconnect(YakClient *) { return -1; }
