// The client API against the loopback test server on 127.0.0.1, over UDP, over TCP and
// over TCP through a real squid that the test starts: the events of a clean connection in
// order, the tunnel builder's calls in order, ICMP echo through the tunnel descriptor in
// both directions, the connection data and counters, and a clean disconnect. Also: every
// control-channel wrapping, control messages both ways, a burst from the server larger
// than the tunnel descriptor holds, a tunnel descriptor nobody reads,
// squid refusing the proxy credentials, a tunnel builder that refuses a call, and the
// inactivity time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/client/tun_builder_client.hpp"
#include "tests/e2e/e2e_client.hpp"
#include "tests/support/transport/fake_proxy.hpp"
#include "tests/support/transport/proxy_harness.hpp"
#include "tests/support/case_names.hpp"

namespace quor::test::e2e {
namespace {

enum class Via
{
    udp,
    tcp,
    squid,
};

using quor::test::PrintTo;

struct ViaCase
{
    const char* name;
    Via via;
};

std::vector<std::string> pushed_with_routes_and_dns()
{
    std::vector<std::string> push = LoopbackServerConfig::default_push_options();
    push.push_back("route 10.9.0.0 255.255.0.0");
    push.push_back("dhcp-option DNS 10.8.0.1");
    push.push_back("dhcp-option DOMAIN corp.test");
    return push;
}

class EndToEnd : public testing::TestWithParam<ViaCase>
{
  protected:
    void SetUp() override
    {
        LoopbackServerConfig config = LoopbackServerConfig::standard();
        config.push_options = pushed_with_routes_and_dns();
        server_ = std::make_unique<LoopbackServer>(config);
        server_->start();
        const bool tcp = GetParam().via != Via::udp;
        client_config_.content =
            client_profile(server_->config(), tcp ? server_->tcp_port() : server_->udp_port(), tcp);
        if (GetParam().via == Via::squid)
        {
            proxy_ = std::make_unique<RealProxy>(RealProxy::Kind::SquidBasic);
            client_config_.proxyHost = "127.0.0.1";
            client_config_.proxyPort = std::to_string(proxy_->port());
            client_config_.proxyUsername = PROXY_USER;
            client_config_.proxyPassword = PROXY_PASSWORD;
            client_config_.proxyAllowCleartextAuth = true;
        }
    }

    void TearDown() override
    {
        if (HasFailure() && proxy_)
            std::printf("squid's log:\n%s\n", proxy_->log().c_str());
    }

    std::unique_ptr<LoopbackServer> server_;
    std::unique_ptr<RealProxy> proxy_;
    ClientAPI::Config client_config_;
};

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd,
                         testing::Values(ViaCase{"Udp", Via::udp}, ViaCase{"Tcp", Via::tcp},
                                         ViaCase{"TcpThroughSquid", Via::squid}),
                         quor::test::case_name);

TEST_P(EndToEnd, ConnectsCarriesPingsBothWaysAndDisconnects)
{
    E2EClient client;
    const ClientAPI::EvalConfig eval = client.eval_config(client_config_);
    ASSERT_FALSE(eval.error) << eval.message;
    EXPECT_EQ(eval.remoteHost, "127.0.0.1");

    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names()) << client.log_text();

    // The connection data of the CONNECTED event.
    const ClientAPI::ConnectionInfo ci = client.connection_info();
    EXPECT_TRUE(ci.defined);
    EXPECT_EQ(ci.vpnIPv4, CLIENT_VPN_IP);
    EXPECT_EQ(ci.gatewayIPv4, SERVER_VPN_IP);
    EXPECT_EQ(ci.serverHost, "127.0.0.1");
    EXPECT_EQ(ci.serverIP, "127.0.0.1");
    const char* proto[] = {"UDPv4", "TCPv4", "TCPv4-via-HTTP"};
    EXPECT_EQ(ci.serverProto, proto[int(GetParam().via)]);

    // Client to server: echo requests out through the descriptor, replies back in.
    for (std::uint16_t seq = 1; seq <= 3; ++seq)
        EXPECT_TRUE(ping(client, 0x4242, seq)) << "ping " << seq;

    // Server to client: a request the server injects comes out of the descriptor as it
    // was sent, and the reply written into the descriptor reaches the server.
    const std::vector<unsigned char> request = icmp_echo_request(SERVER_VPN_IP, CLIENT_VPN_IP, 0x0707, 9, 64);
    ASSERT_EQ(server_->inject(request), 1u);
    const std::optional<std::vector<unsigned char>> in = tunnel_read(client.tunnel());
    ASSERT_TRUE(in.has_value()) << "the injected request did not come out of the descriptor";
    EXPECT_EQ(*in, request);
    const std::vector<unsigned char> reply = icmp_echo_reply(in->data(), in->size());
    ASSERT_FALSE(reply.empty());
    ASSERT_TRUE(tunnel_write(client.tunnel(), reply));
    std::vector<std::vector<unsigned char>> received;
    EXPECT_TRUE(LoopbackServer::wait_for(
        [&] {
            for (auto& p : server_->take_received_packets())
                received.push_back(std::move(p));
            return !received.empty();
        },
        WAIT_BOUND));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], reply);
    EXPECT_EQ(server_->counters().echo_replies.load(), 3u);

    // Counted on both sides of the tunnel interface: four packets each way, three
    // echoes of 60 bytes and one of 92, each with its 4-byte family word.
    const ClientAPI::InterfaceStats ts = client.tun_stats();
    EXPECT_EQ(ts.packetsIn, 4);
    EXPECT_EQ(ts.packetsOut, 4);
    EXPECT_EQ(ts.bytesIn, 3 * (60 + 4) + (92 + 4));
    EXPECT_EQ(ts.bytesOut, 3 * (60 + 4) + (92 + 4));
    EXPECT_EQ(ts.errorsIn, 0);
    EXPECT_EQ(ts.errorsOut, 0);
    EXPECT_GT(client.transport_stats().bytesIn, 0);
    EXPECT_GE(client.transport_stats().lastPacketReceived, 0);

    const ClientAPI::Status status = run.stop_and_join();
    EXPECT_FALSE(status.error) << status.message;
    EXPECT_FALSE(run.overran());

    // The address is looked up (even a numeric one) before every attempt. Through the
    // proxy the first CONNECT is refused for want of credentials, and the Basic ones go
    // on a second connection to the proxy.
    std::vector<std::string> expected = {"RESOLVE",   "WAIT",      "CONNECTING",  "GET_CONFIG",
                                         "ASSIGN_IP", "CONNECTED", "DISCONNECTED"};
    if (GetParam().via == Via::squid)
        expected.insert(expected.begin() + 1, {"WAIT_PROXY", "WAIT", "WAIT_PROXY"});
    EXPECT_EQ(milestones(client.events()), expected);

    // The builder's calls for the pushed options, in order: addressing, routes, the
    // redirect-gateway decision (IPv4 flag only, no rerouting), DNS, then the remote
    // address, layer and session name (the server's name); the tunnel last, torn down
    // for the disconnect.
    const std::vector<std::string> calls = {"new",
                                            "add_address 10.8.0.2/24 gw 10.8.0.1",
                                            "add_route 10.9.0.0/16 -1",
                                            "reroute_gw 0 0 256",
                                            "dns 10.8.0.1",
                                            "search_domain corp.test",
                                            "block_ipv6 0",
                                            "remote_address 127.0.0.1",
                                            "layer 3",
                                            "session_name 127.0.0.1",
                                            "establish",
                                            "teardown disconnect"};
    EXPECT_EQ(client.builder_calls(), calls);
    // The data of the CONNECTED event outlives the connection.
    EXPECT_EQ(client.connection_info().vpnIPv4, CLIENT_VPN_IP);
    EXPECT_EQ(client.tunnels_established(), 1);
    EXPECT_EQ(client.tunnels_open(), 0);
    EXPECT_EQ(server_->counters().handshakes.load(), 1u);
    EXPECT_EQ(server_->counters().push_replies.load(), 1u);
    if (GetParam().via == Via::udp)
    {
        // A UDP server hears the goodbye.
        EXPECT_TRUE(LoopbackServer::wait_for([&] { return server_->counters().exit_notifications.load() == 1; }));
    }
}

// Every way of wrapping the control channel that the server offers connects and carries
// packets with the profile made for it.
class Wrapping : public testing::TestWithParam<ControlWrap::Mode>
{};

INSTANTIATE_TEST_SUITE_P(Modes, Wrapping,
                         testing::Values(ControlWrap::PLAIN, ControlWrap::TLS_AUTH, ControlWrap::TLS_CRYPT,
                                         ControlWrap::TLS_CRYPT_V2),
                         [](const auto& info) { return std::string(wrap_mode_name(info.param)); });

TEST_P(Wrapping, ConnectsAndCarriesAPing)
{
    LoopbackServer server(LoopbackServerConfig::standard(GetParam()));
    server.start();
    E2EClient client;
    ClientAPI::Config config;
    config.content = client_profile(server.config(), server.udp_port(), false);
    const ClientAPI::EvalConfig eval = client.eval_config(config);
    ASSERT_FALSE(eval.error) << eval.message;
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    EXPECT_TRUE(ping(client, 0x5151, 1));
    EXPECT_FALSE(run.stop_and_join().error);
}

TEST(Session, ControlMessagesGoBothWays)
{
    LoopbackServer server;
    server.start();
    E2EClient client;
    ClientAPI::Config config;
    config.content = client_profile(server.config(), server.udp_port(), false);
    config.info = true;
    ASSERT_FALSE(client.eval_config(config).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());

    // The application's message reaches the server as it was given.
    client.post_cc_msg("ACC,hello,from the app");
    EXPECT_TRUE(LoopbackServer::wait_for(
        [&] {
            const std::vector<std::string> got = server.received_control_messages();
            return std::find(got.begin(), got.end(), "ACC,hello,from the app") != got.end();
        },
        WAIT_BOUND));
    // With "info" on, the server's INFO becomes an event with the text after the keyword
    // (held until a second after CONNECTED at the latest).
    ASSERT_EQ(server.send_control("INFO,maintenance at noon"), 1u);
    ASSERT_TRUE(client.wait_event("INFO")) << testing::PrintToString(client.event_names()) << client.log_text();
    EXPECT_EQ(client.event_named("INFO")->info, "maintenance at noon");
    run.stop_and_join();
}

// The descriptor takes only some tens of packets at a time; a burst of a thousand from the
// server waits in the core and reaches a reader that keeps reading, whole and in order.
// Over TCP, so that no packet can be lost on the way to the client.
TEST(Session, BurstOfAThousandServerPacketsReachesASteadyTunnelReaderWhole)
{
    LoopbackServer server;
    server.start();
    E2EClient client;
    ClientAPI::Config config;
    config.content = client_profile(server.config(), server.tcp_port(), true);
    ASSERT_FALSE(client.eval_config(config).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());

    constexpr std::uint16_t burst = 1000;
    std::vector<std::vector<unsigned char>> packets;
    for (std::uint16_t seq = 0; seq < burst; ++seq)
        packets.push_back(icmp_echo_request(SERVER_VPN_IP, CLIENT_VPN_IP, 0x0b0b, seq, 200));

    std::vector<std::vector<unsigned char>> got;
    std::thread reader([&] {
        while (got.size() < burst)
        {
            std::optional<std::vector<unsigned char>> p = tunnel_read(client.tunnel(), 2s);
            if (!p)
                return;
            got.push_back(std::move(*p));
        }
    });
    const std::size_t sessions = server.inject_burst(packets);
    reader.join();
    ASSERT_EQ(sessions, 1u);

    const int write_errors = ClientAPI::VPNClient::N_TRAFFIC_STATS + Error::TUN_WRITE_ERROR;
    EXPECT_EQ(client.stats_value(write_errors), 0);
    ASSERT_EQ(got.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i)
        ASSERT_EQ(got[i], packets[i]) << "packet " << i;
    EXPECT_TRUE(ping(client, 0x0b0b, burst));
    EXPECT_FALSE(run.stop_and_join().error);
}

// How many datagrams of that size a fresh local datagram socket pair, as the platform's
// tunnel here, takes before a write would block.
std::size_t datagrams_a_socket_pair_holds(std::size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
        return 0;
    const std::vector<unsigned char> datagram(size);
    std::size_t n = 0;
    while (n < 100000 && ::send(fds[0], datagram.data(), size, MSG_DONTWAIT) == ssize_t(size))
        ++n;
    ::close(fds[0]);
    ::close(fds[1]);
    return n;
}

// An application that stops reading its tunnel: the core keeps a bounded number of
// packets for it, drops and counts the rest, keeps serving the connection, and passes
// packets again once the reader is back.
TEST(Session, FullTunnelDescriptorDropsAndCountsWithoutStalling)
{
    LoopbackServer server;
    server.start();
    E2EClient client;
    ClientAPI::Config config;
    config.content = client_profile(server.config(), server.udp_port(), false);
    ASSERT_FALSE(client.eval_config(config).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());

    const int write_errors = ClientAPI::VPNClient::N_TRAFFIC_STATS + Error::TUN_WRITE_ERROR;
    const std::vector<unsigned char> packet = icmp_echo_request(SERVER_VPN_IP, CLIENT_VPN_IP, 0x0909, 1, 1000);
    for (int i = 0; i < 20000 && client.stats_value(write_errors) == 0; ++i)
    {
        ASSERT_EQ(server.inject(packet), 1u);
        if (i % 64 == 63)
            LoopbackServer::wait_for([&] { return client.stats_value(write_errors) > 0; }, 5ms);
    }
    ASSERT_GT(client.stats_value(write_errors), 0) << "the descriptor never filled up";

    // Reading again: what was kept comes out, then a ping goes through.
    std::size_t drained = 0;
    while (tunnel_read(client.tunnel(), 200ms))
        ++drained;
    const std::size_t kept = TunBuilderClient::Tun::WRITE_QUEUE_MAX;
    EXPECT_EQ(drained, kept + datagrams_a_socket_pair_holds(framed(packet).size()))
        << "what the descriptor holds and a full ring of packets waited for the reader, nothing more";
    const int packets_out = SessionStats::TUN_PACKETS_OUT;
    EXPECT_EQ(client.stats_value(packets_out), std::int64_t(drained));
    EXPECT_TRUE(ping(client, 0x0909, 2));
    EXPECT_FALSE(run.stop_and_join().error);
    EXPECT_FALSE(run.overran());
}

// Through squid with missing or wrong proxy credentials, the attempt ends with a clear
// PROXY_NEED_CREDS and no retry.
struct ProxyCredsCase
{
    const char* name;
    const char* user;
    const char* password;
    const char* info;
};

class ProxyCredentials : public testing::TestWithParam<ProxyCredsCase>
{};

INSTANTIATE_TEST_SUITE_P(Squid, ProxyCredentials,
                         testing::Values(ProxyCredsCase{"Missing", "", "", "HTTP proxy requires credentials"},
                                         ProxyCredsCase{"Wrong", PROXY_USER, "not-it",
                                                        "HTTP proxy credentials were not accepted"}),
                         quor::test::case_name);

TEST_P(ProxyCredentials, EndTheConnectionWithProxyNeedCreds)
{
    LoopbackServer server;
    server.start();
    const RealProxy proxy(RealProxy::Kind::SquidBasic);
    E2EClient client;
    ClientAPI::Config config;
    config.content = client_profile(server.config(), server.tcp_port(), true);
    config.proxyHost = "127.0.0.1";
    config.proxyPort = std::to_string(proxy.port());
    config.proxyUsername = GetParam().user;
    config.proxyPassword = GetParam().password;
    config.proxyAllowCleartextAuth = true;
    ASSERT_FALSE(client.eval_config(config).error);
    ConnectRun run(client);
    ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
    const std::optional<ClientAPI::Event> ev = client.event_named("PROXY_NEED_CREDS");
    ASSERT_TRUE(ev.has_value()) << testing::PrintToString(client.event_names());
    EXPECT_TRUE(ev->fatal);
    EXPECT_NE(ev->info.find(GetParam().info), std::string::npos) << ev->info;
    EXPECT_EQ(client.event_names().back(), "DISCONNECTED");
    EXPECT_EQ(client.count("RECONNECTING"), 0u);
    EXPECT_EQ(server.counters().tcp_connections.load(), 0u);
}

// Proxy credentials with a line break could add header lines to the CONNECT request: the
// application hears of them as a proxy error, and the proxy never hears from the client.
TEST(ProxyCredentialsWithALineBreak, EndTheConnectionWithAProxyErrorBeforeTheProxyIsContacted)
{
    struct Case
    {
        const char* user;
        const char* password;
    };
    for (const Case c : {Case{"quor\r\nX-Injected: 1", "s3cret"}, Case{"quor", "s3cret\nX-Injected: 1"}})
    {
        LoopbackServer server;
        server.start();
        FakeProxy proxy;
        E2EClient client;
        ClientAPI::Config config;
        config.content = client_profile(server.config(), server.tcp_port(), true);
        config.proxyHost = "127.0.0.1";
        config.proxyPort = std::to_string(proxy.port());
        config.proxyUsername = c.user;
        config.proxyPassword = c.password;
        ASSERT_FALSE(client.eval_config(config).error);
        ConnectRun run(client);
        ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
        const std::optional<ClientAPI::Event> ev = client.event_named("PROXY_ERROR");
        ASSERT_TRUE(ev.has_value()) << testing::PrintToString(client.event_names());
        EXPECT_TRUE(ev->fatal);
        EXPECT_NE(ev->info.find("HTTP proxy user name or password contains CR or LF"), std::string::npos) << ev->info;
        EXPECT_EQ(client.event_names().back(), "DISCONNECTED");
        EXPECT_EQ(client.count("RECONNECTING"), 0u);
        EXPECT_EQ(proxy.connections(), 0u);
        EXPECT_EQ(server.counters().tcp_connections.load(), 0u);
    }
}

// A platform that refuses part of the tunnel: a refusal the tunnel cannot do without
// ends the connection with its event and no retry; a refused route is only logged.
struct RefusalCase
{
    const char* name;
    const char* refuse;
    const char* event; // empty: the connection comes up anyway
    const char* info;
};

class BuilderRefusal : public testing::TestWithParam<RefusalCase>
{};

INSTANTIATE_TEST_SUITE_P(Calls, BuilderRefusal,
                         testing::Values(RefusalCase{"New", "new", "TUN_SETUP_FAILED", "tun_builder_new failed"},
                                         RefusalCase{"RemoteAddress", "remote_address", "TUN_SETUP_FAILED",
                                                     "tun_builder_set_remote_address failed"},
                                         RefusalCase{"Establish", "establish", "TUN_IFACE_CREATE",
                                                     "cannot acquire tun interface socket"},
                                         RefusalCase{"Route", "add_route", "", ""}),
                         quor::test::case_name);

TEST_P(BuilderRefusal, EndsTheConnectionOnlyWhenTheTunnelCannotDoWithout)
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.push_options = pushed_with_routes_and_dns();
    LoopbackServer server(config);
    server.start();
    E2EClient client;
    client.refuse = GetParam().refuse;
    ClientAPI::Config c;
    c.content = client_profile(server.config(), server.udp_port(), false);
    ASSERT_FALSE(client.eval_config(c).error);
    ConnectRun run(client);

    if (std::string(GetParam().event).empty())
    {
        ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
        EXPECT_TRUE(ping(client, 0x6161, 1));
        run.stop_and_join();
        EXPECT_NE(client.log_text().find("10.9.0.0"), std::string::npos) << "the refused route is not logged";
    }
    else
    {
        ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
        const std::optional<ClientAPI::Event> ev = client.event_named(GetParam().event);
        ASSERT_TRUE(ev.has_value()) << testing::PrintToString(client.event_names());
        EXPECT_TRUE(ev->fatal);
        EXPECT_NE(ev->info.find(GetParam().info), std::string::npos) << ev->info;
        EXPECT_EQ(client.count("CONNECTED"), 0u);
        EXPECT_EQ(client.count("RECONNECTING"), 0u);
        EXPECT_EQ(client.event_names().back(), "DISCONNECTED");
    }
    EXPECT_EQ(client.tunnels_open(), 0);
}

// A pushed "inactive" ends a connection that carries no tunnel traffic for that long;
// keepalive pings do not count as traffic.
TEST(Session, InactivityTimeOutEndsAnIdleConnection)
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.push_options.push_back("inactive 1");
    LoopbackServer server(config);
    server.start();
    E2EClient client;
    ClientAPI::Config c;
    c.content = client_profile(server.config(), server.udp_port(), false);
    ASSERT_FALSE(client.eval_config(c).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    ASSERT_TRUE(run.wait_done()) << testing::PrintToString(client.event_names());
    const std::vector<std::string> names = milestones(client.events());
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"CONNECTED", "INACTIVE_TIMEOUT", "DISCONNECTED"}));
    EXPECT_EQ(client.tunnels_open(), 0);
}

} // namespace
} // namespace quor::test::e2e
