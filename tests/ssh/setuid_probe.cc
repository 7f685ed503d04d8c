// Connects over SSH and says whether it got through: in password mode as
// the sandbox's password user (the SSH tests install it set-user-ID root and
// run it as that user), or with "key" in public-key mode (run on a terminal
// of its own, where a prompt would show).
#include <stdio.h>
#include <string.h>

#include "ssh_fixture.h"
#include "yakv2/yak/client.h"

int main(int argc, char **argv)
{
    const bool key = argc > 1 && strcmp(argv[1], "key") == 0;
    YakClient *c = yak_client_new(nullptr, nullptr, 1, key ? 0 : 1, yakv2_ssh_test::kUser,
                                  yakv2_ssh_test::kPassword);
    if (!c)
        return 2;
    const int rc = c->connect(c);
    if (rc == 0)
        c->disconnect(c);
    yak_client_free(c);
    printf("%s\n", rc == 0 ? "connected" : "refused");
    return rc == 0 ? 0 : 1;
}
