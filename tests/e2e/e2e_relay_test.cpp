// A connection ended while the server's "RELAY" hands the live transport to the next
// attempt. The server sends "RELAY" once it has accepted the relay-mode session; the
// application's hook on the RELAY event ends the connection before the next attempt has
// taken the transport, by stopping, by pausing and then stopping, or by moving the clock
// past the connection time-out. Each time connect() returns on its own with
// DISCONNECTED last, and no further attempt was made.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/client/client_proto_clock.hpp"
#include "tests/e2e/e2e_client.hpp"

namespace quor::test::e2e {
namespace {

// A run that does not end is aborted by the watchdog well before CI's own time-out.
constexpr Millis RUN_BOUND = 8s;

struct RelayRig
{
    RelayRig()
    {
        LoopbackServerConfig config = LoopbackServerConfig::standard();
        config.answer_push_request = false;
        config.messages.push_back(ScriptedMessage{ServerMoment::authenticated, "RELAY", Millis(0)});
        server.set_config(config);
        server.start();
        // The first attempt runs with the relay settings, whose wrapping key the profile
        // gives under the relay prefix.
        profile.content = client_profile(server.config(), server.udp_port(), false) + "relay-mode\n<relay-tls-crypt>\n"
                          + standard_static_key_text() + "</relay-tls-crypt>\n";
    }
    LoopbackServer server;
    ClientAPI::Config profile;
};

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// connect() has returned by itself, DISCONNECTED came last and once, the relay came
// first, and no attempt followed it.
void expect_ended_in_the_hand_over(const E2EClient& client, ConnectRun& run, const RelayRig& rig)
{
    ASSERT_TRUE(run.wait_done()) << "connect() did not return: " << testing::PrintToString(client.event_names());
    EXPECT_FALSE(run.overran());
    const std::vector<std::string> names = milestones(client.events());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "DISCONNECTED") << testing::PrintToString(names);
    EXPECT_EQ(count_of(names, "DISCONNECTED"), 1u) << testing::PrintToString(names);
    EXPECT_EQ(count_of(names, "RELAY"), 1u) << testing::PrintToString(names);
    EXPECT_EQ(count_of(names, "CONNECTED"), 0u) << testing::PrintToString(names);
    EXPECT_EQ(occurrences(client.log_text(), "Connecting to ["), 1u) << "an attempt followed the relay";
    EXPECT_EQ(rig.server.counters().handshakes.load(), 1u);
}

TEST(RelayHandOver, StopFromTheRelayEventEndsTheConnection)
{
    RelayRig rig;
    E2EClient client;
    client.on_event = [&client](const ClientAPI::Event& ev) {
        if (ev.name == "RELAY")
            client.stop();
    };
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client, RUN_BOUND);
    expect_ended_in_the_hand_over(client, run, rig);
    EXPECT_FALSE(run.status().error) << run.status().message;
}

TEST(RelayHandOver, PauseFromTheRelayEventThenStopEndsTheConnection)
{
    RelayRig rig;
    E2EClient client;
    client.on_event = [&client](const ClientAPI::Event& ev) {
        if (ev.name == "RELAY")
            client.pause("test");
    };
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client, RUN_BOUND);
    ASSERT_TRUE(client.wait_event("PAUSE")) << testing::PrintToString(client.event_names());
    std::thread([&client] { client.stop(); }).join();
    expect_ended_in_the_hand_over(client, run, rig);
    const std::vector<std::string> names = milestones(client.events());
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"RELAY", "PAUSE", "DISCONNECTED"}));
}

// The hook moves the sessions' clock past the connection time-out, so the time-out is
// due before the relay's restart.
TEST(RelayHandOver, ConnectionTimeoutDueAtTheRelayEndsTheConnection)
{
    RelayRig rig;
    rig.profile.connTimeout = 1;
    E2EClient client;
    client.on_event = [](const ClientAPI::Event& ev) {
        if (ev.name == "RELAY")
            ClientProto::Clock::skew(Time::Duration::seconds(2));
    };
    ASSERT_FALSE(client.eval_config(rig.profile).error);
    ConnectRun run(client, RUN_BOUND);
    expect_ended_in_the_hand_over(client, run, rig);
    const std::vector<std::string> names = milestones(client.events());
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"RELAY", "CONNECTION_TIMEOUT", "DISCONNECTED"}));
}

} // namespace
} // namespace quor::test::e2e
