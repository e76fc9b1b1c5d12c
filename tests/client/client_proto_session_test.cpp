// A client session from start to CONNECTED and through its data path, against the
// in-memory server peer.
#include <gtest/gtest.h>

#include "tests/support/client/session_harness.hpp"

namespace quor {
namespace {

using test::SessionHarness;

TEST(ClientSession, ConnectsAndReportsEventsInOrder)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect()) << h.log.text();
    EXPECT_EQ(h.events->names(), (std::vector<std::string>{"RESOLVE", "WAIT", "CONNECTING", "GET_CONFIG", "ASSIGN_IP",
                                                            "CONNECTED"}));
    EXPECT_EQ(h.notify.connected, 1);
    EXPECT_EQ(h.notify.terminated, 0);
    EXPECT_TRUE(h.session->reached_connected_state());
    EXPECT_TRUE(h.session->first_packet_received());
}

} // namespace
} // namespace quor
