// SPDX-License-Identifier: MIT
// Shared pieces of the LUX tests: a client handle, endpoints that record or
// fail, and exchanges in one line.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "client_ptr.h"
#include "lux_responder.h"
#include "yakv2/lux/client.h"

namespace yakv2_test
{

// Skips the test outside the sandbox, where 127.0.0.1:20002 is not ours.
#define LUX_REQUIRE_SANDBOX()                                                                      \
    do {                                                                                           \
        if (!yakv2_test::in_sandbox())                                                             \
            GTEST_SKIP() << "needs the test sandbox (private network namespace)";                  \
    } while (0)

// Runs a shell command inside the sandbox; fails the test when it fails.
void lux_shell(const std::string &command);

// A buffer source whose open, close or getsize can be made to fail, and
// which counts the calls.
struct RecordingSource {
    ClientSourceBuffer buf;
    int opens = 0, closes = 0;
    int close_result = 0;
    explicit RecordingSource(const std::vector<uint8_t> &data);
};

// A buffer sink that counts its calls; close can be made to fail.
struct RecordingSink {
    ClientSinkBuffer buf;
    std::vector<uint8_t> data;
    int opens = 0, writes = 0, closes = 0;
    int open_result = 0, close_result = 0;
    int checksum_result = 0;    // below 0: the checksum step fails
    bool checksum_lies = false; // the checksum step reports other bytes
    explicit RecordingSink(size_t capacity = LUX_MAX_PAYLOAD, uint8_t fill = 0xEE);
};

// Sends `payload` from a buffer source.
int lux_send(LuxClient *client, uint16_t opcode, const std::vector<uint8_t> &payload);
// Receives into a buffer sink; the payload lands in `out`.
int lux_recv(LuxClient *client, uint16_t opcode, std::vector<uint8_t> *out = nullptr);

std::string lux_addr_text(const sockaddr_in &addr);
// The peer the next request goes to, as "host:port".
std::string lux_peer_text(const LuxClient *client);

std::vector<uint8_t> lux_pattern(size_t size);

} // namespace yakv2_test
