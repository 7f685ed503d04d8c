// SPDX-License-Identifier: MIT
// The labels of an operation's waits, as the step interface meets them: the
// protocol's step and the transport's wait of each one, read from the
// client's state ("assoc: answer (direct: receive)"). Shared by the direct
// and the SSH tests.
#pragma once

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "yak/transport.h"
#include "yakv2/yak/client.h"

namespace wait_labels
{

struct Run {
    int result = -1;
    std::vector<std::string> labels; // each once, in the order met
};

// Runs the operation `start` begins to its end through the steps, and
// notes where it waits before each step.
inline Run step_through(YakClient *c, const std::function<int()> &start)
{
    Run run;
    int rc = start();
    while (rc == YAKV2_PENDING) {
        yakv2::YakWaitText text;
        const std::string label = yakv2::yak_wait_label(c, text);
        if (run.labels.empty() || run.labels.back() != label)
            run.labels.push_back(label);
        pollfd pfd;
        const int ms = yak_client_pollfd(c, &pfd);
        const int ready = poll(&pfd, 1, ms);
        rc = yak_client_step(c, ready > 0 ? pfd.revents : short{0});
    }
    run.result = rc;
    return run;
}

} // namespace wait_labels
