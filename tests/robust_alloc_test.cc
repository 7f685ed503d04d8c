// SPDX-License-Identifier: MIT
// The constructors under allocation failure: the n-th heap allocation of a
// construction fails, for n = 1, 2, ... until one runs through without a
// forced failure. Each attempt must give NULL or a complete client, and
// leave no heap block and no descriptor behind once the client is freed.
//
// The failures and the leak check come from the suite's allocation watch
// (tests/alloc), which works in both builds.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if YAKV2_SSH
#include <libssh/libssh.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "alloc_watch.h"
#include "robust_support.h"
#include "yakv2/lux/client.h"
#include "yakv2/yak/client.h"

namespace
{

int open_descriptors()
{
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            n++;
    return n;
}

struct Outcome {
    bool injected = false; // the chosen allocation happened, and failed
    bool made = false;     // a client came back
    std::string invalid;   // what is wrong with the client that came back
    size_t leaked_blocks = 0, leaked_bytes = 0;
    int descriptors = 0; // left open, compared with before
    bool table_full = false;
};

// make() constructs, inspect() judges a returned client (with allocations
// neither counted nor failed), release() frees it.
template <typename T>
Outcome run_attempt(long fail_at, const std::function<T *()> &make,
                    const std::function<std::string(T *)> &inspect,
                    const std::function<void(T *)> &release)
{
    const int fds = open_descriptors();
    alloc_watch::begin(fail_at);
    T *obj = make();
    alloc_watch::stop_failing();
    Outcome o;
    if (obj) {
        o.made = true;
        alloc_watch::pause();
        o.invalid = inspect(obj);
        alloc_watch::resume();
        release(obj);
    }
    const alloc_watch::Result r = alloc_watch::end();
    o.injected = r.failed;
    o.leaked_blocks = r.leaked_blocks;
    o.leaked_bytes = r.leaked_bytes;
    o.table_full = r.overflow;
    o.descriptors = open_descriptors() - fds;
    return o;
}

class ConstructorsUnderAllocationFailure : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        unsetenv("YAKV2_SSH_USER");
        unsetenv("YAKV2_SSH_PASSWORD");
        quiet_ = std::make_unique<robust::QuietLibrary>();
    }
    void TearDown() override { quiet_.reset(); }

    // Walks n from 1 until a construction needs no more than n - 1
    // allocations; at most `cap` steps.
    template <typename T>
    void torture(const char *name, long cap, const std::function<T *()> &make,
                 const std::function<std::string(T *)> &inspect,
                 const std::function<void(T *)> &release)
    {
        // Once-only set-up in the C library and libssh happens here, so it
        // does not count as a leak below.
        for (int i = 0; i < 2; i++) {
            const Outcome warm = run_attempt<T>(0, make, inspect, release);
            ASSERT_TRUE(warm.made) << name << " fails without any allocation failure";
            ASSERT_EQ(warm.invalid, "") << name;
        }
        int failures = 0;
        long n = 1;
        for (; n <= cap && failures < 5; n++) {
            Outcome o = run_attempt<T>(n, make, inspect, release);
            if (o.leaked_blocks > 0) // a cache filled on this path the first time?
                o = run_attempt<T>(n, make, inspect, release);
            std::ostringstream f;
            if (o.made && !o.invalid.empty())
                f << "returned an incomplete client: " << o.invalid;
            if (o.leaked_blocks > 0)
                f << "leaked " << o.leaked_blocks << " blocks of " << o.leaked_bytes
                  << " bytes in all; ";
            if (o.descriptors != 0)
                f << o.descriptors << " descriptors left open; ";
            if (o.table_full)
                f << "too many live blocks to track; ";
            if (!o.injected && !o.made)
                f << "returned NULL without an allocation failure; ";
            if (f.tellp() != 0) {
                ADD_FAILURE() << name << " with allocation " << n << " failing: " << f.str();
                failures++;
            }
            if (!o.injected)
                break;
        }
        EXPECT_LE(n, cap) << name << " still allocates after " << cap << " steps";
        RecordProperty(name, std::to_string(n - 1));
    }

    std::unique_ptr<robust::QuietLibrary> quiet_;
};

std::string compare(const char *what, const char *got, const char *want)
{
    if (got && strcmp(got, want) == 0)
        return {};
    return std::string(what) + " is " + (got ? got : "NULL") + ", not " + want + "; ";
}

#if YAKV2_SSH
// The libssh options a client must carry: without them it would talk to
// another host, or trust other known-hosts files or keys than its own.
std::string ssh_options(YakClient *c, const char *host, unsigned port, const char *identity)
{
    struct Want {
        ssh_options_e option;
        const char *name, *value;
    };
    const Want want[] = {
        {SSH_OPTIONS_HOST, "host", host},
        {SSH_OPTIONS_KNOWNHOSTS, "known hosts", "/etc/dropbear/known_hosts"},
        {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "global known hosts", "/etc/dropbear/known_hosts"},
        {SSH_OPTIONS_IDENTITY, "identity", identity},
    };
    std::string out;
    for (const Want &w : want) {
        if (!w.value)
            continue;
        char *got = nullptr;
        if (ssh_options_get(c->session, w.option, &got) != SSH_OK)
            got = nullptr;
        out += compare(w.name, got, w.value);
        ssh_string_free_char(got);
    }
    unsigned got_port = 0;
    if (ssh_options_get_port(c->session, &got_port) != SSH_OK || got_port != port)
        out += "port is " + std::to_string(got_port) + "; ";
    return out;
}

std::string ssh_client(YakClient *c, bool password)
{
    std::string out;
    if (!c->session || c->channel || !c->connect || !c->send || !c->recv)
        out += "not an unconnected SSH client; ";
    if (c->use_password != password)
        out += "wrong authentication mode; ";
    if (password)
        out += compare("user", c->user, "admin") + compare("password", c->password, "secret");
    return out;
}

YakClient *new_key_client()
{
    return yak_client_new(nullptr, nullptr, 1, 0, nullptr, nullptr);
}

YakClient *new_password_client()
{
    return yak_client_new("127.0.0.1", "2222", 1, 1, "admin", "secret");
}
#endif

void free_yak(YakClient *c)
{
    yak_client_free(c);
}

// The interposer must really see, fail and track this binary's heap
// calls, or every test below would pass without having tested anything.
TEST_F(ConstructorsUnderAllocationFailure, MechanismFailsAndTracks)
{
    static void *kept = nullptr;
    const std::function<char *()> make = [] {
        kept = malloc(24);
        return strdup("x");
    };
    const std::function<std::string(char *)> inspect = [](char *) { return std::string(); };
    const std::function<void(char *)> release = [](char *p) { free(p); };
    Outcome o = run_attempt<char>(0, make, inspect, release);
    EXPECT_TRUE(o.made);
    EXPECT_FALSE(o.injected);
    EXPECT_EQ(o.leaked_blocks, 1u);
    EXPECT_EQ(o.leaked_bytes, 24u);
    free(kept);
    o = run_attempt<char>(2, make, inspect, release);
    EXPECT_TRUE(o.injected);
    EXPECT_FALSE(o.made);
    free(kept);
}

// Each YAK client that comes back must be complete and carry every option
// it was given.
TEST_F(ConstructorsUnderAllocationFailure, YakClients)
{
    struct Case {
        const char *name;
        long cap;
        std::function<YakClient *()> make;
        std::function<std::string(YakClient *)> inspect;
    };
    const Case cases[] = {
        {"direct", 100, [] { return yak_client_new("10.1.2.3", "4567", 0, 0, nullptr, nullptr); },
         [](YakClient *c) {
             std::string out =
                 compare("host", c->host, "10.1.2.3") + compare("port", c->port, "4567");
             if (c->sock != -1 || c->session || !c->connect || !c->send || !c->recv)
                 out += "not a closed direct client; ";
             return out;
         }},
#if YAKV2_SSH
        {"ssh key", 2000, new_key_client,
         [](YakClient *c) {
             return ssh_client(c, false) + ssh_options(c, "127.0.0.1", 22, "/etc/dropbear/id_rsa");
         }},
        {"ssh password", 2000, new_password_client,
         [](YakClient *c) {
             return ssh_client(c, true) + ssh_options(c, "127.0.0.1", 2222, nullptr);
         }},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        torture<YakClient>(c.name, c.cap, c.make, c.inspect, free_yak);
    }
}

TEST_F(ConstructorsUnderAllocationFailure, LuxClient)
{
    torture<LuxClient>(
        "lux", 200, [] { return lux_client_new("127.0.0.1", "20002"); },
        [](LuxClient *c) {
            return c->sock >= 0 && c->timeout == 10 && c->status == 0 ? std::string()
                                                                      : "not a fresh client";
        },
        [](LuxClient *c) { lux_client_free(c); });
}

} // namespace
