// Statistics names and values of the client API, before and after a connection.
#include <gtest/gtest.h>

#include <string>

#include "QuorVPNTunnel/Sources/VPNClient/library/client_hooks.hpp"
#include "tests/vpncli/test_client.hpp"

namespace quor::test::vpncli {
namespace {

using ClientAPI::VPNClient;

// The tests check that a statistic can be looked up by index, by name, singly or in a bundle, and
// that the ways agree. Indexes run from 0 to 75, with traffic counters first and error counters
// from 8 on; an index outside gives an empty name or a zero. Values are read before a connection,
// on a bare counter object, and after a short run.
TEST(VpncliStats, NamesByIndex)
{
    // An error's index is 8 plus its code, so code 24 is found at 32. The lowest int is written as
    // a subtraction because 2147483648 does not fit an int.
    const struct
    {
        int index;
        const char* name;
    } cases[] = {
        {0, "BYTES_IN"},
        {3, "PACKETS_OUT"},
        {7, "TUN_PACKETS_OUT"},
        {8, "SUCCESS"},
        {8 + 24, "TRANSPORT_ERROR"},
        {75, "PKTID_TIME_BACKTRACK"},
        {76, ""},
        {-1, ""},
        {-2147483647 - 1, ""},
        {2147483647, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VPNClient::stats_name(c.index), c.name) << c.index;
}

TEST(VpncliStats, EverythingIsZeroBeforeTheConnection)
{
    TestClient client;
    EXPECT_EQ(client.stats_value(0), 0);
    EXPECT_EQ(client.stats_value(-1), 0);
    EXPECT_EQ(client.stats_value(76), 0);
    EXPECT_EQ(client.stats_bundle(), std::vector<std::int64_t>(76, 0));
    const ClientAPI::InterfaceStats ts = client.tun_stats();
    EXPECT_EQ(ts.bytesIn, 0);
    EXPECT_EQ(ts.errorsOut, 0);
    EXPECT_EQ(client.transport_stats().lastPacketReceived, -1);
    EXPECT_FALSE(client.connection_info().defined);
}

TEST(VpncliStats, ErrorCountersAreSixtyFourBitAndReachTheRightIndex)
{
    // Built with nullptr, so counting is tested apart from any client.
    ClientAPI::MySessionStats::Ptr ptr(new ClientAPI::MySessionStats(nullptr));
    ClientAPI::MySessionStats& stats = *ptr;
    stats.error(Error::TUN_WRITE_ERROR);
    stats.error(Error::TUN_WRITE_ERROR);
    stats.error(Error::N_ERRORS); // past the table: ignored
    stats.error(std::size_t(-1)); // likewise
    EXPECT_EQ(stats.get_error_count(Error::TUN_WRITE_ERROR), 2);
    EXPECT_EQ(stats.get_error_count(Error::N_ERRORS), 0);
    // sizeof does not evaluate the call; the width is checked at compile time.
    static_assert(sizeof(stats.get_error_count(0)) == 8);
    static_assert(sizeof(ClientAPI::InterfaceStats::bytesIn) == 8);
    static_assert(sizeof(ClientAPI::TransportStats::packetsOut) == 8);
}

TEST(VpncliStats, AfterAConnectionTheCountersAreReadable)
{
    TestClient client;
    ASSERT_FALSE(client.eval_config(loopback_config()).error);
    // The stop comes as soon as the socket is announced, before any session exists, so
    // connection_info() stays undefined below.
    client.on_protect = [&client]() { client.stop(); };
    ASSERT_FALSE(client.connect().error);
    const std::vector<std::int64_t> bundle = client.stats_bundle();
    ASSERT_EQ(bundle.size(), 76u);
    // The run is over and the counters stand still, so the earlier bundle can be compared with
    // values read one by one.
    for (int i = 0; i < 76; ++i)
        EXPECT_EQ(bundle[std::size_t(i)], client.stats_value(i)) << i;
    EXPECT_EQ(client.stats_value(-1), 0);
    // Nothing arrived from the server.
    EXPECT_EQ(client.transport_stats().lastPacketReceived, -1);
    EXPECT_FALSE(client.connection_info().defined);
}

} // namespace
} // namespace quor::test::vpncli
