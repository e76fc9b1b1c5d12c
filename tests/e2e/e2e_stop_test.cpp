// stop() from another thread at every stage of a connection: before connect() has set
// itself up, racing its start, while it waits for the server, while it waits for the
// push reply, while the tunnel is being built, while packets flow, while paused and while
// it waits to reconnect. Each time connect() returns, DISCONNECTED is the one last event,
// and no tunnel descriptor is left open.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_client.hpp"

namespace quor::test::e2e {
namespace {

// Calls client.stop() on a thread of its own and waits for that call to return.
void stop_from_another_thread(E2EClient& client)
{
    std::thread([&client] { client.stop(); }).join();
}

// What every stopped connection must show.
void expect_clean_end(const E2EClient& client, ConnectRun& run)
{
    ASSERT_TRUE(run.wait_done()) << "connect() did not return after stop(): "
                                 << testing::PrintToString(client.event_names());
    EXPECT_FALSE(run.overran());
    EXPECT_FALSE(run.status().error) << run.status().message;
    const std::vector<std::string> names = client.event_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "DISCONNECTED") << testing::PrintToString(names);
    EXPECT_EQ(count_of(names, "DISCONNECTED"), 1u) << testing::PrintToString(names);
    EXPECT_EQ(client.tunnels_open(), 0);
}

struct StopRig
{
    explicit StopRig(const LoopbackServerConfig& config = LoopbackServerConfig::standard()) : server(config)
    {
        server.start();
        profile.content = client_profile(server.config(), server.udp_port(), false);
    }
    LoopbackServer server;
    ClientAPI::Config profile;
};

TEST(Stop, BeforeConnectIsCalledIsNotLost)
{
    StopRig rig;
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    client.stop();
    ConnectRun run(client);
    expect_clean_end(client, run);
    EXPECT_EQ(client.count("CONNECTED"), 0u);
    EXPECT_EQ(client.tunnels_established(), 0);
}

// The connect run logs its platform first, before any of its set-up: a stop from another
// thread at that moment comes before the run is ready.
TEST(Stop, FromAnotherThreadBeforeTheRunIsReadyIsNotLost)
{
    StopRig rig;
    struct FirstLogStops : E2EClient
    {
        void log(const ClientAPI::LogInfo& info) override
        {
            if (!stopped.exchange(true))
                stop_from_another_thread(*this);
            E2EClient::log(info);
        }
        std::atomic<bool> stopped{false};
    } client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    expect_clean_end(client, run);
    EXPECT_TRUE(client.stopped.load());
    EXPECT_EQ(client.count("CONNECTED"), 0u);
}

// Stops racing the start of the run at a few points in its first milliseconds.
TEST(Stop, RacingTheStartOfTheRunAlwaysEndsIt)
{
    StopRig rig;
    for (const int delay_us : {0, 100, 500, 2000, 5000})
    {
        SCOPED_TRACE("stop after " + std::to_string(delay_us) + " us");
        E2EClient client;
        ASSERT_FALSE(client.eval_config(rig.profile).error);
        ConnectRun run(client);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        client.stop();
        expect_clean_end(client, run);
    }
}

TEST(Stop, WhileTheServerDoesNotAnswer)
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.silent = true;
    StopRig rig(config);
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("WAIT"));
    ASSERT_TRUE(LoopbackServer::wait_for([&] { return rig.server.counters().packets_in.load() > 0; }, WAIT_BOUND));
    stop_from_another_thread(client);
    expect_clean_end(client, run);
    EXPECT_EQ(client.count("CONNECTED"), 0u);
}

TEST(Stop, WhileWaitingForThePushReply)
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.answer_push_request = false;
    StopRig rig(config);
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("GET_CONFIG")) << testing::PrintToString(client.event_names());
    stop_from_another_thread(client);
    expect_clean_end(client, run);
    EXPECT_EQ(client.count("CONNECTED"), 0u);
    EXPECT_EQ(client.tunnels_established(), 0);
}

// The stop comes from another thread while the connection's thread is inside the tunnel
// builder; the tunnel it was building is torn down again.
TEST(Stop, WhileTheTunnelIsBeingBuilt)
{
    StopRig rig;
    E2EClient client;
    client.on_builder_new = [&client] { stop_from_another_thread(client); };
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    expect_clean_end(client, run);
    const std::vector<std::string> calls = client.builder_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "new");
    EXPECT_EQ(count_of(calls, "establish"), count_of(calls, "teardown disconnect")) << testing::PrintToString(calls);
}

TEST(Stop, WhilePacketsFlow)
{
    StopRig rig;
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    ASSERT_TRUE(ping(client, 20, 1));

    // Echo requests keep going into the descriptor while another thread stops.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(2ms);
        client.stop();
        stopped = true;
    });
    const int fd = client.tunnel();
    for (std::uint16_t seq = 2; seq < 2000 && !run.done(); ++seq)
    {
        tunnel_write(fd, icmp_echo_request(CLIENT_VPN_IP, SERVER_VPN_IP, 20, seq));
        if (seq % 16 == 0)
            std::this_thread::sleep_for(100us);
    }
    stopper.join();
    EXPECT_TRUE(stopped.load());
    expect_clean_end(client, run);
    EXPECT_GE(rig.server.counters().echo_replies.load(), 1u);
}

TEST(Stop, WhilePaused)
{
    StopRig rig;
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    client.pause("test");
    ASSERT_TRUE(client.wait_event("PAUSE"));
    stop_from_another_thread(client);
    expect_clean_end(client, run);
    EXPECT_EQ(client.count("RESUME"), 0u);
    EXPECT_EQ(client.count("RECONNECTING"), 0u);
}

// After "RESTART" the client waits before it connects again; a stop in that wait ends
// the run without a new attempt.
TEST(Stop, WhileWaitingToReconnect)
{
    StopRig rig;
    E2EClient client;
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    ASSERT_TRUE(client.wait_event("CONNECTED")) << testing::PrintToString(client.event_names());
    ASSERT_EQ(rig.server.send_control("RESTART,soon"), 1u);
    ASSERT_TRUE(client.wait_event("CLIENT_RESTART"));
    stop_from_another_thread(client);
    expect_clean_end(client, run);
    EXPECT_EQ(client.count("RECONNECTING"), 0u);
    EXPECT_EQ(rig.server.counters().handshakes.load(), 1u);
}

// An application may also stop from its own event hook, on the connection's thread.
TEST(Stop, FromTheEventHookOnTheConnectionThread)
{
    StopRig rig;
    E2EClient client;
    client.on_event = [&client](const ClientAPI::Event& ev) {
        if (ev.name == "CONNECTED")
            client.stop();
    };
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client);
    expect_clean_end(client, run);
    const std::vector<std::string> names = milestones(client.events());
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "CONNECTED");
}

} // namespace
} // namespace quor::test::e2e
