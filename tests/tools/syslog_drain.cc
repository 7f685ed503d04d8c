// SPDX-License-Identifier: MIT
// syslog-drain SOCKET FILE: binds the datagram socket SOCKET (inside the
// test sandbox: /dev/log) and appends every message received, one per line,
// to FILE until SIGTERM. Touches FILE.ready once bound.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: syslog-drain SOCKET FILE\n");
        return 2;
    }
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (out < 0 || fd < 0 || strlen(argv[1]) >= sizeof(addr.sun_path)) {
        perror("syslog-drain");
        return 1;
    }
    strcpy(addr.sun_path, argv[1]);
    unlink(argv[1]);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        perror("syslog-drain: bind");
        return 1;
    }
    const std::string ready = std::string(argv[2]) + ".ready";
    close(open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
        if (n <= 0)
            continue;
        buf[n] = '\n';
        if (write(out, buf, static_cast<size_t>(n) + 1) < 0)
            return 1;
    }
}
