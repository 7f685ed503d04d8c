// SPDX-License-Identifier: MIT
// A library built with YAKV2_SSH=OFF: a request for the SSH transport, in
// either kind of authentication, gives no client and one line that says
// why; the direct transport is unchanged.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <syslog.h>

#include "yakv2/log.h"
#include "yakv2/yak/client.h"

namespace
{

// Collects the library's log lines in memory, so that the tests can count the errors that making a
// client reports. The fixture registers collect with a pointer to its own Lines, collect sorts
// what arrives by level, and each test reads the result back after its calls.
struct Lines {
    std::vector<std::string> errors;
    int others = 0;
};

int collect(void *context, int level, const char *, int, const char *text)
{
    auto *lines = static_cast<Lines *>(context);
    if (level == LOG_ERR)
        lines->errors.emplace_back(text);
    else
        lines->others++;
    return 1;
}

class NoSsh : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(yakv2_set_log_handler(collect, &lines), 0); }
    // The library holds a pointer into this fixture, so the handler must go before the object
    // does.
    void TearDown() override { yakv2_set_log_handler(nullptr, nullptr); }
    Lines lines;
};

TEST_F(NoSsh, SshCredentialsGiveNullAndOneLine)
{
    struct Case {
        const char *name;
        const char *host, *port;
        int use_password;
        const char *user, *password;
    } cases[] = {
        {"defaults, public key", nullptr, nullptr, 0, nullptr, nullptr},
        {"server and port, public key", "127.0.0.1", "2222", 0, nullptr, nullptr},
        {"password", "127.0.0.1", "22", 1, "admin", "secret"},
        {"password from the settings", nullptr, nullptr, 1, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // Emptied for each case, so the count of one below belongs to this call; the handler's
        // pointer stays good because the object is assigned, not replaced.
        lines = Lines();
        YakClient *client = yak_client_new(c.host, c.port, 1, c.use_password, c.user, c.password);
        EXPECT_EQ(client, nullptr) << c.name;
        // The client is null here, and freeing it must add no error line, or the count that
        // follows would be two.
        yak_client_free(client);
        ASSERT_EQ(lines.errors.size(), 1u) << c.name;
        EXPECT_EQ(lines.errors[0], "Error: yak_client_new: built without SSH support") << c.name;
        EXPECT_EQ(lines.errors[0].find("secret"), std::string::npos) << c.name;
    }
}

TEST_F(NoSsh, DirectClientIsMadeAsBefore)
{
    YakClient *client = yak_client_new(nullptr, nullptr, 0, 1, "admin", "secret");
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->host, "127.0.0.1");
    EXPECT_STREQ(client->port, "20002");
    EXPECT_EQ(client->session, nullptr);
    EXPECT_EQ(client->user, nullptr);
    yak_client_free(client);
    EXPECT_TRUE(lines.errors.empty());
}

} // namespace
