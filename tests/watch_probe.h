// SPDX-License-Identifier: MIT
// A watch hook that records what a client tells it, and a poll() loop that
// drives an operation while checking the hook against yak_client_pollfd().
#pragma once

#include <fcntl.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "yakv2/yak/client.h"

namespace watch_probe
{

struct Told {
    int fd;
    short events;
    bool open; // the descriptor named last was still open when this came
    bool operator==(const Told &o) const
    {
        return fd == o.fd && events == o.events && open == o.open;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Told &t)
{
    return os << "(" << t.fd << ", " << t.events << (t.open ? ", open" : ", closed") << ")";
}

class Watch
{
  public:
    explicit Watch(YakClient *c) { yak_client_set_watch(c, on_watch, this); }
    std::vector<Told> told;
    std::vector<int> closed; // descriptors told that were closed by then
    // Everything told since the last call.
    std::vector<Told> take()
    {
        std::vector<Told> out;
        out.swap(told);
        return out;
    }

  private:
    static void on_watch(void *ctx, int fd, short events)
    {
        auto *w = static_cast<Watch *>(ctx);
        const bool open = w->last_ < 0 || fcntl(w->last_, F_GETFD) != -1;
        w->told.push_back({fd, events, open});
        if (fd >= 0 && fcntl(fd, F_GETFD) == -1)
            w->closed.push_back(fd);
        if (fd >= 0)
            w->last_ = fd;
    }
    int last_ = -1;
};

// Steps an operation begun with `rc` to its end from poll(), as a loop
// would, checking after each step that the hook has said what
// yak_client_pollfd() says.
inline int drive(YakClient *c, int rc, const Watch &w)
{
    while (rc == YAKV2_PENDING) {
        pollfd pfd;
        const int ms = yak_client_pollfd(c, &pfd);
        EXPECT_FALSE(w.told.empty());
        if (!w.told.empty()) {
            EXPECT_EQ(w.told.back().fd, pfd.fd);
            EXPECT_EQ(w.told.back().events, pfd.events);
        }
        const int ready = poll(&pfd, 1, ms);
        rc = yak_client_step(c, ready > 0 ? pfd.revents : 0);
    }
    return rc;
}

// One request of `payload` to the echoing peer, driven so; the reply in `reply`.
inline int request(YakClient *c, const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply,
                   const Watch &w)
{
    ClientSourceBuffer src;
    ClientSinkBuffer snk;
    reply.assign(payload.size() + 64, 0);
    client_source_buffer_init(&src, payload.data(), static_cast<int>(payload.size()));
    client_sink_buffer_init(&snk, reply.data(), static_cast<int>(reply.size()));
    const int n = drive(c, yak_client_request_start(c, 0x20, &src.base, &snk.base), w);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

} // namespace watch_probe
