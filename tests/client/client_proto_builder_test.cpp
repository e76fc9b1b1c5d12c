// A client session with the core's real tunnel client: the pushed options reach a
// recording tunnel builder, and packets cross between the tunnel descriptor and the
// server both ways.
#include <gtest/gtest.h>

#include "core/client/client_proto.hpp"
#include "tests/support/client/session_builder.hpp"
#include "tests/support/client/session_harness.hpp"

namespace quor {
namespace {

using test::SessionHarness;

// Fixture for sessions that use the real tunnel client on the core end of a descriptor, while the
// tests play the operating system through platform_send and platform_recv. The builder records the
// tunnel client's requests, so pushed options can be compared with the calls they caused.
class ClientSessionWithTunnelBuilder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs without a
        // descriptor.
        ASSERT_GE(descriptor.core_end(), 0);
        builder->descriptor = descriptor.core_end();
        h.base.peer_config.push_reply = "PUSH_REPLY,topology subnet,ifconfig 10.8.0.2 255.255.255.0,"
                                        "route-gateway 10.8.0.1";
        // The factory gets a bare pointer to the builder and the harness's own stats object, so
        // the packet counts can be read back from h.base.
        h.config->tun_factory =
            test::session_tun_factory(builder.get(), h.base.client_config->frame, h.base.client_stats);
    }

    // Returns the first CONNECTED event, or null if none came. The event stays owned by h.events,
    // and the id check is what justifies the downcast.
    const ClientEvent::Connected* connected() const
    {
        for (const auto& e : h.events->events)
            if (e->id() == ClientEvent::CONNECTED)
                return static_cast<const ClientEvent::Connected*>(e.get());
        return nullptr;
    }

    // Members are destroyed in reverse order: first the harness with its session, then the builder
    // its factory points to, then the descriptor.
    test::SessionTunnelDescriptor descriptor;
    test::SessionCaptureBuilder::Ptr builder{new test::SessionCaptureBuilder()};
    SessionHarness h;
};

TEST_F(ClientSessionWithTunnelBuilder, PushedOptionsConfigureTheBuilderAndTheConnectedEvent)
{
    h.base.peer_config.push_reply =
        "PUSH_REPLY,topology subnet,ifconfig 10.8.0.2 255.255.255.0,route-gateway 10.8.0.1,ifconfig-ipv6 fd00::2/64 fd00::1,"
        "route 192.0.2.0 255.255.255.0,dhcp-option DNS 10.8.0.53,dhcp-option DOMAIN corp.example,"
        "redirect-gateway def1";
    ASSERT_TRUE(h.connect()) << h.log.text();
    EXPECT_EQ(builder->new_calls, 1);
    EXPECT_EQ(builder->establish_calls, 1);
    ASSERT_EQ(builder->tunnel_addresses.size(), 2u);
    EXPECT_EQ(builder->tunnel_addresses[0].address, "10.8.0.2");
    EXPECT_EQ(builder->tunnel_addresses[0].prefix_length, 24);
    EXPECT_EQ(builder->tunnel_addresses[1].address, "fd00::2");
    EXPECT_TRUE(builder->reroute_gw.ipv4);
    bool route_seen = false;
    for (const auto& r : builder->add_routes)
        route_seen = route_seen || (r.address == "192.0.2.0" && r.prefix_length == 24);
    EXPECT_TRUE(route_seen) << builder->to_string();
    ASSERT_EQ(builder->dns_servers.size(), 1u);
    EXPECT_EQ(builder->dns_servers[0].address, "10.8.0.53");
    ASSERT_EQ(builder->search_domains.size(), 1u);
    EXPECT_EQ(builder->search_domains[0].domain, "corp.example");
    EXPECT_EQ(builder->remote_address.address, "127.0.0.1");

    const ClientEvent::Connected* c = connected();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->vpn_ip4, "10.8.0.2");
    EXPECT_EQ(c->vpn_gw4, "10.8.0.1");
    EXPECT_EQ(c->vpn_ip6, "fd00::2");
    EXPECT_EQ(c->tun_name, "tun");
    // The whole list is compared, so an extra, missing or reordered event fails too.
    EXPECT_EQ(h.events->names(), (std::vector<std::string>{"RESOLVE", "WAIT", "CONNECTING", "GET_CONFIG", "ASSIGN_IP",
                                                            "CONNECTED"}));
}

TEST_F(ClientSessionWithTunnelBuilder, PacketsCrossTheDescriptorBothWays)
{
    ASSERT_TRUE(h.connect()) << h.log.text();

    const auto out4 = SessionHarness::ip_packet(4, 1400, 0x61);
    const auto out6 = SessionHarness::ip_packet(6, 1280, 0x62);
    ASSERT_TRUE(descriptor.platform_send(out4));
    ASSERT_TRUE(descriptor.platform_send(out6));
    std::vector<std::vector<unsigned char>> at_server;
    ASSERT_TRUE(h.run_until([&] {
        // Taking the data empties the peer's store, and the two packets may arrive in different
        // passes, so they are gathered across calls.
        for (auto& p : h.peer->take_received_data())
            at_server.push_back(std::move(p));
        return at_server.size() == 2;
    }));
    EXPECT_EQ(at_server[0], out4);
    EXPECT_EQ(at_server[1], out6);

    const auto in6 = SessionHarness::ip_packet(6, 900, 0x63);
    ASSERT_TRUE(h.peer->send_data(in6.data(), in6.size()));
    std::vector<unsigned char> got;
    ASSERT_TRUE(h.run_until([&] {
        // Once a packet is in hand, no further read may overwrite it.
        if (got.empty())
            got = descriptor.platform_recv();
        return !got.empty();
    })) << "errors " << h.base.client_stats->total() << " tun out "
        << h.base.client_stats->get_stat(SessionStats::TUN_PACKETS_OUT) << " in " << h.base.client_stats->get_stat(SessionStats::TUN_PACKETS_IN);
    EXPECT_EQ(got, in6);
    EXPECT_EQ(descriptor.last_family, 30u);
    // IN counts packets read from the descriptor (out4 and out6), OUT those written to it (in6).
    EXPECT_EQ(h.base.client_stats->get_stat(SessionStats::TUN_PACKETS_IN), 2u);
    EXPECT_EQ(h.base.client_stats->get_stat(SessionStats::TUN_PACKETS_OUT), 1u);
}

TEST_F(ClientSessionWithTunnelBuilder, BuilderWithoutAddressesEndsTheAttemptWithASetupError)
{
    // With no ifconfig there is no address to give the builder, so the session halts before
    // CONNECTED; hence make and start instead of connect.
    h.base.peer_config.push_reply = "PUSH_REPLY,route-gateway 10.8.0.1";
    h.make();
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.halted(); })) << h.log.text();
    EXPECT_EQ(h.session->fatal_error(), Error::TUN_SETUP_FAILED);
    EXPECT_EQ(h.notify.terminated, 1);
    EXPECT_FALSE(h.events->has("CONNECTED"));
}

} // namespace
} // namespace quor
