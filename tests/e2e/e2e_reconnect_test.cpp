// Reconnection end to end: after the server restarts (UDP and TCP), after it goes silent
// (the pushed ping-restart time-out), after a "RESTART" from the server, and across a
// pause and resume asked for by the application. Each time the client comes back by
// itself with a new tunnel, and packets pass again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tests/e2e/e2e_client.hpp"

namespace quor::test::e2e {
namespace {

// A server whose keepalive is quick: it pings every second and has the client give up
// after three seconds without a packet, so that a lost server is noticed fast.
LoopbackServerConfig quick_keepalive()
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.peer.keepalive_ping = Time::Duration::seconds(1);
    for (std::string& o : config.push_options)
    {
        if (o.rfind("ping-restart ", 0) == 0)
            o = "ping-restart 3";
        else if (o.rfind("ping ", 0) == 0)
            o = "ping 1";
    }
    return config;
}

// The events from the n-th of that name on (n counted from 1).
std::vector<std::string> from_nth(const std::vector<std::string>& names, const std::string& name, int n)
{
    auto it = names.begin();
    for (int seen = 0; it != names.end(); ++it)
        if (*it == name && ++seen == n)
            break;
    return std::vector<std::string>(it, names.end());
}

struct Connected
{
    // before_run sets up what must be in place before connect() starts on its own
    // thread (the client's hooks, which that thread reads).
    Connected(const LoopbackServerConfig& config, bool tcp, const std::function<void(Connected&)>& before_run = {})
        : server(config)
    {
        server.start();
        ClientAPI::Config c;
        c.content = client_profile(server.config(), tcp ? server.tcp_port() : server.udp_port(), tcp);
        const ClientAPI::EvalConfig eval = client.eval_config(c);
        EXPECT_FALSE(eval.error) << eval.message;
        if (before_run)
            before_run(*this);
        run = std::make_unique<ConnectRun>(client);
    }

    LoopbackServer server;
    E2EClient client;
    std::unique_ptr<ConnectRun> run;
};

class ServerRestart : public testing::TestWithParam<bool>
{};

INSTANTIATE_TEST_SUITE_P(Transports, ServerRestart, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Udp"; });

TEST_P(ServerRestart, ClientReconnectsOnTheSamePortsWithANewTunnel)
{
    Connected c(quick_keepalive(), GetParam());
    ASSERT_TRUE(c.client.wait_event("CONNECTED")) << testing::PrintToString(c.client.event_names());
    ASSERT_TRUE(ping(c.client, 1, 1));

    // A server that lost its state: the UDP client times out on its keepalive, the TCP
    // client sees its connection closed.
    c.server.restart();
    ASSERT_TRUE(c.client.wait_event("CONNECTED", 2)) << testing::PrintToString(c.client.event_names());
    EXPECT_TRUE(ping(c.client, 1, 2)) << "no echo through the new tunnel";

    c.run->stop_and_join();
    EXPECT_FALSE(c.run->overran());
    const std::vector<std::string> names = milestones(c.client.events());
    const std::vector<std::string> after = from_nth(names, "CONNECTED", 1);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(count_of(after, "RECONNECTING"), 1u) << testing::PrintToString(names);
    EXPECT_EQ(from_nth(after, "RECONNECTING", 1).back(), "DISCONNECTED");
    const std::vector<std::string> back = from_nth(after, "RECONNECTING", 1);
    const std::vector<std::string> expected_back = {"RECONNECTING", "RESOLVE",   "WAIT",      "CONNECTING",
                                                    "GET_CONFIG",   "ASSIGN_IP", "CONNECTED", "DISCONNECTED"};
    EXPECT_EQ(back, expected_back) << testing::PrintToString(names);
    // A closed TCP connection is a transport error. A UDP server that lost the session
    // just stops answering, which the keepalive notices without an event of its own
    // (unless a keepalive ping hit the closed port in the moment of the restart, which
    // the socket reports as an error).
    if (GetParam())
        EXPECT_EQ(after[1], "TRANSPORT_ERROR") << testing::PrintToString(names);
    else
        EXPECT_TRUE(after[1] == "RECONNECTING" || after[1] == "TRANSPORT_ERROR") << testing::PrintToString(names);

    // Two tunnels, the first torn down for a reconnect, the second for the disconnect.
    EXPECT_EQ(c.client.tunnels_established(), 2);
    EXPECT_EQ(c.client.tunnels_open(), 0);
    const std::vector<std::string> calls = c.client.builder_calls();
    EXPECT_EQ(count_of(calls, "teardown reconnect"), 1u) << testing::PrintToString(calls);
    EXPECT_EQ(count_of(calls, "teardown disconnect"), 1u) << testing::PrintToString(calls);
    EXPECT_EQ(c.server.counters().handshakes.load(), 2u);
}

class ServerSilence : public testing::TestWithParam<bool>
{};

INSTANTIATE_TEST_SUITE_P(Transports, ServerSilence, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Udp"; });

TEST_P(ServerSilence, PingRestartTimeOutReconnectsOnceTheServerSpeaksAgain)
{
    // The server speaks again the moment the client gives up on it: the hook runs on the
    // connection's thread as RECONNECTING is reported, before the next attempt sends
    // anything. Ending the silence from the test's thread after seeing that event would
    // race the new attempt, and over TCP an attempt whose first packet met the silent
    // server hears nothing until the server-poll time-out, as the stream is trusted to
    // deliver and nothing is sent again.
    Connected c(quick_keepalive(), GetParam(), [](Connected& self) {
        self.client.on_event = [&server = self.server](const ClientAPI::Event& ev) {
            if (ev.name == "RECONNECTING")
                server.set_silent(false);
        };
    });
    ASSERT_TRUE(c.client.wait_event("CONNECTED")) << testing::PrintToString(c.client.event_names());
    // The client keeps the link alive with pings of its own.
    EXPECT_TRUE(LoopbackServer::wait_for([&] { return c.server.counters().keepalive_pings.load() > 0; }, WAIT_BOUND));

    c.server.set_silent(true);
    ASSERT_TRUE(c.client.wait_event("RECONNECTING")) << testing::PrintToString(c.client.event_names());
    ASSERT_TRUE(c.client.wait_event("CONNECTED", 2)) << testing::PrintToString(c.client.event_names());
    EXPECT_TRUE(ping(c.client, 2, 1));

    c.run->stop_and_join();
    EXPECT_FALSE(c.run->overran());
    EXPECT_NE(c.client.log_text().find("Session invalidated: KEEPALIVE_TIMEOUT"), std::string::npos)
        << "no word of the keepalive time-out";
    // The time-out ends the session without an error event, and one new attempt, made
    // while the server answers, brings the connection back.
    const std::vector<std::string> names = milestones(c.client.events());
    const std::vector<std::string> expected = {"CONNECTED",  "RECONNECTING", "RESOLVE",   "WAIT",        "CONNECTING",
                                               "GET_CONFIG", "ASSIGN_IP",    "CONNECTED", "DISCONNECTED"};
    EXPECT_EQ(from_nth(names, "CONNECTED", 1), expected) << testing::PrintToString(names);
    EXPECT_EQ(c.client.tunnels_open(), 0);
}

TEST(ServerRestartMessage, ClientReportsItAndComesBack)
{
    Connected c(LoopbackServerConfig::standard(), false);
    ASSERT_TRUE(c.client.wait_event("CONNECTED")) << testing::PrintToString(c.client.event_names());
    ASSERT_EQ(c.server.send_control("RESTART,maintenance"), 1u);

    ASSERT_TRUE(c.client.wait_event("CONNECTED", 2)) << testing::PrintToString(c.client.event_names());
    EXPECT_TRUE(ping(c.client, 3, 1));
    c.run->stop_and_join();

    const std::optional<ClientAPI::Event> restart = c.client.event_named("CLIENT_RESTART");
    ASSERT_TRUE(restart.has_value());
    EXPECT_TRUE(restart->error);
    EXPECT_FALSE(restart->fatal);
    EXPECT_EQ(restart->info, "maintenance");
    const std::vector<std::string> names = milestones(c.client.events());
    const std::vector<std::string> expected = {"CLIENT_RESTART", "RECONNECTING", "RESOLVE",
                                               "WAIT",           "CONNECTING",   "GET_CONFIG",
                                               "ASSIGN_IP",      "CONNECTED",    "DISCONNECTED"};
    EXPECT_EQ(from_nth(names, "CLIENT_RESTART", 1), expected) << testing::PrintToString(names);
}

TEST(PauseResume, PauseDropsTheConnectionUntilResume)
{
    Connected c(LoopbackServerConfig::standard(), false);
    ASSERT_TRUE(c.client.wait_event("CONNECTED")) << testing::PrintToString(c.client.event_names());
    ASSERT_TRUE(ping(c.client, 4, 1));

    c.client.pause("screen locked");
    ASSERT_TRUE(c.client.wait_event("PAUSE"));
    // The server is told goodbye and the tunnel is torn down.
    EXPECT_TRUE(LoopbackServer::wait_for([&] { return c.server.counters().exit_notifications.load() == 1; }));
    EXPECT_TRUE(LoopbackServer::wait_for([&] { return c.client.tunnels_open() == 0; }));
    // Paused, the client does not come back by itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.client.count("RECONNECTING"), 0u);
    EXPECT_EQ(c.server.counters().handshakes.load(), 1u);
    EXPECT_FALSE(c.run->done());

    c.client.resume();
    ASSERT_TRUE(c.client.wait_event("CONNECTED", 2)) << testing::PrintToString(c.client.event_names());
    EXPECT_TRUE(ping(c.client, 4, 2));
    c.run->stop_and_join();
    EXPECT_FALSE(c.run->overran());

    const std::optional<ClientAPI::Event> pause = c.client.event_named("PAUSE");
    ASSERT_TRUE(pause.has_value());
    EXPECT_EQ(pause->info, "screen locked");
    const std::vector<std::string> names = milestones(c.client.events());
    const std::vector<std::string> expected = {"PAUSE",      "RESUME",     "RECONNECTING", "RESOLVE",   "WAIT",
                                               "CONNECTING", "GET_CONFIG", "ASSIGN_IP",    "CONNECTED", "DISCONNECTED"};
    EXPECT_EQ(from_nth(names, "PAUSE", 1), expected) << testing::PrintToString(names);
    EXPECT_EQ(c.client.tunnels_established(), 2);
    EXPECT_EQ(c.client.tunnels_open(), 0);
}

// The application's reconnect: the connection goes on until the delay has passed, then
// the client connects again with a new tunnel.
TEST(ApplicationReconnect, ReconnectsAfterTheDelay)
{
    Connected c(LoopbackServerConfig::standard(), false);
    ASSERT_TRUE(c.client.wait_event("CONNECTED")) << testing::PrintToString(c.client.event_names());
    c.client.reconnect(0);
    ASSERT_TRUE(c.client.wait_event("CONNECTED", 2)) << testing::PrintToString(c.client.event_names());
    EXPECT_TRUE(ping(c.client, 5, 1));
    c.run->stop_and_join();
    const std::vector<std::string> names = milestones(c.client.events());
    const std::vector<std::string> expected = {"RECONNECTING", "RESOLVE",   "WAIT",      "CONNECTING",
                                               "GET_CONFIG",   "ASSIGN_IP", "CONNECTED", "DISCONNECTED"};
    EXPECT_EQ(from_nth(names, "RECONNECTING", 1), expected) << testing::PrintToString(names);
    EXPECT_EQ(c.client.tunnels_established(), 2);
    EXPECT_EQ(c.client.tunnels_open(), 0);
    // Both sessions said goodbye: the old one before the new one started, the new one at
    // the stop (the server may read that last datagram a moment after the client ended).
    EXPECT_TRUE(LoopbackServer::wait_for([&] { return c.server.counters().exit_notifications.load() == 2u; }));
}

// A pause before the connection is up drops the attempt; resume starts a new one.
TEST(PauseResume, PauseWhileConnectingThenResumeConnects)
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.answer_push_request = false;
    Connected c(config, false);
    ASSERT_TRUE(c.client.wait_event("GET_CONFIG")) << testing::PrintToString(c.client.event_names());
    c.client.pause("network change");
    ASSERT_TRUE(c.client.wait_event("PAUSE"));
    // A second pause changes nothing.
    c.client.pause("again");

    config.answer_push_request = true;
    c.server.set_config(config);
    c.client.resume();
    ASSERT_TRUE(c.client.wait_event("CONNECTED")) << testing::PrintToString(c.client.event_names());
    EXPECT_TRUE(ping(c.client, 6, 1));
    c.run->stop_and_join();
    EXPECT_EQ(c.client.count("PAUSE"), 1u);
    EXPECT_EQ(c.client.count("RESUME"), 1u);
    EXPECT_EQ(c.client.tunnels_established(), 1);
    EXPECT_EQ(c.client.tunnels_open(), 0);
}

} // namespace
} // namespace quor::test::e2e
