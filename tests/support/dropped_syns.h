// SPDX-License-Identifier: MIT
// SYNs to 127.0.0.1 on some ports vanish while one of these lives, as
// towards a host that is down: a connect there waits for the kernel's
// retries, minutes. An nftables rule in the output hook, so only inside
// the test sandbox, whose network namespace is the test's own.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "capture.h"

namespace yakv2_test
{

class DroppedSyns
{
  public:
    // `ports` as nft writes a set: "22, 20002".
    explicit DroppedSyns(const std::string &ports)
    {
        if (!in_sandbox()) {
            why_ = "the SYN-dropping rule is made only inside the test sandbox";
            return;
        }
        if (system("command -v nft >/dev/null 2>&1") != 0) {
            why_ = "nft (nftables) is not installed: SYNs cannot be dropped";
            return;
        }
        const std::string rules = "nft -f - <<'EOF'\n"
                                  "table inet yakv2_dropped_syns {\n"
                                  "  chain out {\n"
                                  "    type filter hook output priority 0;\n"
                                  "    ip daddr 127.0.0.1 tcp dport { " +
                                  ports +
                                  " } tcp flags & (syn | ack) == syn drop\n"
                                  "  }\n"
                                  "}\n"
                                  "EOF\n";
        if (system(rules.c_str()) != 0)
            why_ = "nft could not add the rule that drops SYNs";
        else
            added_ = true;
    }
    ~DroppedSyns()
    {
        if (added_ && system("nft delete table inet yakv2_dropped_syns") != 0)
            ADD_FAILURE() << "the SYN-dropping rule could not be removed";
    }
    DroppedSyns(const DroppedSyns &) = delete;
    DroppedSyns &operator=(const DroppedSyns &) = delete;
    // Why SYNs are not dropped; empty when they are.
    const std::string &why() const { return why_; }

  private:
    std::string why_;
    bool added_ = false;
};

} // namespace yakv2_test
