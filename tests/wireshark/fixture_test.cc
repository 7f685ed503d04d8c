// The dissector on a capture kept in the tree (made by wireshark_capture_test
// with YAKV2_WIRESHARK_FIXTURE=tests/wireshark), against what the peers
// recorded when it was made. Needs tshark, not root.
#include <gtest/gtest.h>

#include "decode.h"

using namespace yakv2_wireshark;

namespace
{

const std::string kDir = YAKV2_WIRESHARK_FIXTURES;

TEST(WiresharkFixture, DecodeAgreesWithTheRecordedConversations)
{
    const std::string why = dissector_unusable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Expected e;
    ASSERT_TRUE(read_expected(kDir + "/conversations.expected", &e));
    ASSERT_FALSE(e.yak.empty());
    check_capture(kDir + "/conversations.pcapng", e);
}

} // namespace
