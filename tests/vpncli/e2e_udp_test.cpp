// End to end over UDP on 127.0.0.1: the client API against the loopback test server,
// with a socket pair standing in for the platform's tunnel. The client connects,
// reports its events in order, carries an ICMP echo through the tunnel descriptor both
// ways, and is stopped from another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/foundation/scoped_fd.hpp"
#include "tests/support/server/icmp_echo.hpp"
#include "tests/support/server/loopback_server.hpp"
#include "tests/vpncli/test_client.hpp"

namespace quor::test::vpncli {
namespace {

// A tunnel builder that takes every setting and hands out one end of a datagram socket
// pair as the tunnel descriptor, keeping the other end for the test.
class TunnelClient : public TestClient
{
  public:
    ~TunnelClient() override { close_pair(); }

    bool tun_builder_new() override
    {
        builder_calls.push_back("new");
        return true;
    }
    bool tun_builder_set_remote_address(const std::string&, bool) override { return true; }
    bool tun_builder_add_address(const std::string& address, int prefix, const std::string&, bool, bool) override
    {
        builder_calls.push_back("address " + address + "/" + std::to_string(prefix));
        return true;
    }
    bool tun_builder_reroute_gw(bool, bool, unsigned int) override { return true; }
    bool tun_builder_add_route(const std::string&, int, int, bool) override { return true; }
    bool tun_builder_exclude_route(const std::string&, int, int, bool) override { return true; }
    bool tun_builder_add_dns_server(const std::string&, bool) override { return true; }
    bool tun_builder_add_search_domain(const std::string&) override { return true; }
    bool tun_builder_set_mtu(int) override { return true; }
    bool tun_builder_set_session_name(const std::string&) override { return true; }
    int tun_builder_establish() override
    {
        builder_calls.push_back("establish");
        close_pair();
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0)
            return -1;
        core_end_ = fds[0];
        test_end = fds[1];
        return core_end_;
    }

    std::vector<std::string> builder_calls;
    int test_end = -1;

  private:
    void close_pair()
    {
        if (core_end_ >= 0)
            ::close(core_end_);
        if (test_end >= 0)
            ::close(test_end);
        core_end_ = test_end = -1;
    }
    int core_end_ = -1;
};

bool wait_for(const std::function<bool()>& pred)
{
    for (int i = 0; i < 5000; ++i)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

std::vector<std::string> names_of(const std::vector<ClientAPI::Event>& events)
{
    std::vector<std::string> names;
    for (const auto& e : events)
        names.push_back(e.name);
    return names;
}

TEST(VpncliEndToEnd, ConnectsOverUdpCarriesAPingAndStopsFromAnotherThread)
{
    LoopbackServer server;
    server.start();

    TunnelClient client;
    ClientAPI::Config config;
    config.content = client_profile(server.config(), server.udp_port(), false);
    const ClientAPI::EvalConfig eval = client.eval_config(config);
    ASSERT_FALSE(eval.error) << eval.message;

    ClientAPI::Status status;
    std::thread runner([&]() { status = client.connect(); });
    const bool connected = wait_for([&]() {
        const auto names = client.event_names();
        return std::find(names.begin(), names.end(), "CONNECTED") != names.end() || client.disconnected;
    });
    EXPECT_TRUE(connected);

    const ClientAPI::ConnectionInfo ci = client.connection_info();
    EXPECT_TRUE(ci.defined);
    // Checks that could end the test early wait until the connection is up, so that the
    // connect thread is always stopped and joined below.
    if (connected && ci.defined)
    {
        EXPECT_EQ(ci.vpnIPv4, "10.8.0.2");
        EXPECT_EQ(ci.serverIP, "127.0.0.1");

        // An echo request into the tunnel, framed with the IPv4 family word.
        const std::vector<unsigned char> ping = icmp_echo_request("10.8.0.2", "10.8.0.1", 77, 1);
        std::vector<unsigned char> framed = {0, 0, 0, 2};
        framed.insert(framed.end(), ping.begin(), ping.end());
        ASSERT_EQ(::send(client.test_end, framed.data(), framed.size(), 0), ssize_t(framed.size()));

        pollfd pfd{client.test_end, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "no answer through the tunnel";
        unsigned char buf[2048];
        const ssize_t n = ::recv(client.test_end, buf, sizeof(buf), 0);
        ASSERT_GT(n, 4);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + 4), (std::vector<unsigned char>{0, 0, 0, 2}));
        EXPECT_TRUE(is_icmp_echo_reply(std::vector<unsigned char>(buf + 4, buf + n), 77, 1));

        EXPECT_GT(client.stats_value(2), 0); // PACKETS_IN
        // The core counts a packet it wrote after the write, so the reader may be first.
        EXPECT_TRUE(wait_for([&]() { return client.tun_stats().packetsIn >= 1; }));
        const auto ts = client.transport_stats();
        EXPECT_GE(ts.lastPacketReceived, 0);
    }

    client.stop();
    runner.join();
    EXPECT_FALSE(status.error) << status.message;

    const std::vector<std::string> names = names_of(client.events());
    const std::vector<std::string> expected = {"WAIT",      "CONNECTING", "GET_CONFIG",
                                               "ASSIGN_IP", "CONNECTED",  "DISCONNECTED"};
    // The events of a clean run, in order (a resolve step may come first).
    std::vector<std::string> seen;
    for (const auto& n : names)
        if (std::find(expected.begin(), expected.end(), n) != expected.end())
            seen.push_back(n);
    EXPECT_EQ(seen, expected) << ::testing::PrintToString(names);
    EXPECT_EQ(client.builder_calls.front(), "new");
    EXPECT_EQ(client.builder_calls.back(), "establish");
    // The data of the CONNECTED event outlives the connection.
    EXPECT_TRUE(client.connection_info().defined);
    server.stop();
}

} // namespace
} // namespace quor::test::vpncli
