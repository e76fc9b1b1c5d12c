// What the connect machine does when a session ends: the event, the counted error, and
// a restart after the code's delay or a final stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/client_connect_fakes.hpp"
#include "tests/support/case_names.hpp"

namespace quor::test::connect {
namespace {

// Each test here ends a session by hand and watches how the machine answers. FakeSession::end
// records a code and calls back into the machine at once, so events and counted errors can be read
// as soon as it returns; a new attempt needs the loop and the fake clock to move. A table runs the
// error codes through one test body, and single tests cover retry, relay, remote choice and
// replaced waits. A plain struct rather than a gtest fixture lets the table and the single tests
// each build their own machine.
struct Fixture
{
    Fixture()
    {
        options->poll_enabled = false; // the table is about restarts only
        connect.reset(new TestConnect(io, options));
        connect->start();
    }
    // Drops the test's reference first, then drains handlers that are still queued while the loop
    // and the options exist. Without restart(), poll() on a stopped loop would return without
    // running them.
    ~Fixture()
    {
        connect.reset();
        io.restart();
        io.poll();
    }

    const std::vector<std::string>& names() const { return options->event_queue->names; }
    const std::vector<std::string>& texts() const { return options->event_queue->texts; }

    // Declared first so that it is destroyed last: the machine's timers belong to this loop.
    asio::io_context io;
    FakeOptions::Ptr options{new FakeOptions()};
    TestConnect::Ptr connect;
};

// Serves only as a pointer to recognise: the relay test checks that the same object reaches the
// next session. It never builds a transport.
struct NullTransportFactory : public TransportClientFactory
{
    TransportClient::Ptr new_transport_client_obj(asio::io_context&, TransportClientParent*) override { return {}; }
};

using quor::test::PrintTo;

struct Case
{
    const char* name;
    Error::Type code;
    std::string reason;
    const char* event;     // nullptr: no event
    bool event_has_reason; // the event carries the session's reason
    bool counted;          // the code is counted in the statistics
    int restart_ms;        // -1: stop
};

class ClientConnectEndOfSession : public ::testing::TestWithParam<Case>
{};

// A delay is checked on both sides of its last tick. For 5000 ms the wait is 5 * 1024 = 5120
// ticks: after 5119 there must still be one session, and one tick later two.
TEST_P(ClientConnectEndOfSession, EmitsCountsAndRestartsOrStops)
{
    const Case& c = GetParam();
    Fixture f;
    ASSERT_EQ(f.options->sessions.size(), 1u);
    f.options->last().end(c.code, c.reason);

    // RECONNECTING is not expected even for codes that restart, because it is emitted with the new
    // attempt and the loop has not run yet.
    std::vector<std::string> expected;
    if (c.event)
        expected.push_back(c.event);
    if (c.restart_ms < 0)
        expected.push_back("DISCONNECTED");
    EXPECT_EQ(f.names(), expected);
    if (c.event)
    {
        EXPECT_EQ(f.texts()[0], c.event_has_reason ? c.reason : std::string());
    }
    EXPECT_EQ(f.options->statistics->errors[c.code], (c.counted && c.code != Error::SUCCESS) ? 1u : 0u);

    if (c.restart_ms < 0)
    {
        EXPECT_TRUE(f.connect->halted());
        // Far beyond the longest delay in the table (5 s), so a restart left pending would show up
        // as a second session.
        advance_seconds(f.io, 60);
        EXPECT_EQ(f.options->sessions.size(), 1u);
        return;
    }
    EXPECT_FALSE(f.connect->halted());
    const auto delay_ticks = FakeClock::rep(Time::Duration::milliseconds(c.restart_ms).raw());
    // A zero delay has no earlier tick to test; subtracting one would turn the fake clock back.
    // The restart still goes through the loop, hence the settle below.
    if (delay_ticks > 0)
    {
        advance(f.io, delay_ticks - 1);
        EXPECT_EQ(f.options->sessions.size(), 1u) << "restarted early";
        advance(f.io, 1);
    }
    else
    {
        settle(f.io);
    }
    ASSERT_EQ(f.options->sessions.size(), 2u);
    EXPECT_EQ(f.options->last().starts, 1);
}

const std::string reason = "the server's words";

// The event does not always follow from the code alone: TUN_REGISTER_RINGS_ERROR is reported as
// TUN_SETUP_FAILED, and AUTH_FAILED becomes an uncounted DYNAMIC_CHALLENGE when the reason holds a
// challenge. INACTIVE_TIMEOUT and TLS_VERSION_MIN are given a reason too, to show that their
// events leave it out.
INSTANTIATE_TEST_SUITE_P(
    Codes, ClientConnectEndOfSession,
    ::testing::Values(
        Case{"Success", Error::SUCCESS, "", nullptr, false, false, 2000},
        Case{"TunSetupFailed", Error::TUN_SETUP_FAILED, reason, "TUN_SETUP_FAILED", true, true, -1},
        Case{"TunIfaceCreate", Error::TUN_IFACE_CREATE, reason, "TUN_IFACE_CREATE", true, true, -1},
        Case{"TunIfaceDisabled", Error::TUN_IFACE_DISABLED, reason, "TUN_IFACE_DISABLED", true, true, 5000},
        Case{"TunError", Error::TUN_ERROR, reason, "TUN_ERROR", true, true, 5000},
        Case{"TunRegisterRingsError", Error::TUN_REGISTER_RINGS_ERROR, reason, "TUN_SETUP_FAILED", true, true, -1},
        Case{"TransportError", Error::TRANSPORT_ERROR, reason, "TRANSPORT_ERROR", true, true, 5000},
        Case{"InactiveTimeout", Error::INACTIVE_TIMEOUT, reason, "INACTIVE_TIMEOUT", false, true, -1},
        Case{"TlsVersionMin", Error::TLS_VERSION_MIN, reason, "TLS_VERSION_MIN", false, true, -1},
        Case{"CertVerifyFail", Error::CERT_VERIFY_FAIL, reason, "CERT_VERIFY_FAIL", true, true, -1},
        Case{"AuthFailedWithChallenge", Error::AUTH_FAILED, "CRV1:R,E:state:dXNlcg==:What?", "DYNAMIC_CHALLENGE", true,
             false, -1},
        Case{"AuthFailed", Error::AUTH_FAILED, reason, "AUTH_FAILED", true, true, -1},
        Case{"ClientHalt", Error::CLIENT_HALT, reason, "CLIENT_HALT", true, true, -1},
        Case{"ClientRestart", Error::CLIENT_RESTART, reason, "CLIENT_RESTART", true, true, 2000},
        Case{"TunHalt", Error::TUN_HALT, reason, "TUN_HALT", true, true, -1},
        Case{"Relay", Error::RELAY, "", "RELAY", false, true, 0},
        Case{"RelayError", Error::RELAY_ERROR, reason, "RELAY_ERROR", true, true, -1},
        Case{"ProxyError", Error::PROXY_ERROR, reason, "PROXY_ERROR", true, true, -1},
        Case{"ProxyNeedCreds", Error::PROXY_NEED_CREDS, reason, "PROXY_NEED_CREDS", true, true, -1}),
    quor::test::case_name);

// Without the retry option the same code is final, as the table shows. The steps truncate to 5109
// and 20 ticks, so the clock stands just before and then just after the 5120 of the wait.
TEST(ClientConnectRestart, AuthFailedRestartsAfterFiveSecondsWhenRetryIsOn)
{
    Fixture f;
    // Takes effect although the machine has already started, since the option is asked for when
    // the session ends.
    f.options->retry_auth = true;
    f.options->last().end(Error::AUTH_FAILED, "bad password");
    EXPECT_EQ(f.names(), std::vector<std::string>{"AUTH_FAILED"});
    advance_seconds(f.io, 4.99);
    EXPECT_EQ(f.options->sessions.size(), 1u);
    advance_seconds(f.io, 0.02);
    EXPECT_EQ(f.options->sessions.size(), 2u);
}

// A code the machine has no rule for must not throw through the session's callback. The machine
// halts and keeps the error text for whoever reads unhandled_error().
TEST(ClientConnectRestart, UnexpectedCodeEndsTheConnectionCleanly)
{
    Fixture f;
    FakeSession& first = f.options->last();
    EXPECT_NO_THROW(first.end(Error::DECRYPT_ERROR, "odd"));
    EXPECT_TRUE(f.connect->halted());
    EXPECT_EQ(f.names(), std::vector<std::string>{"DISCONNECTED"});
    ASSERT_TRUE(f.connect->unhandled_error().has_value());
    EXPECT_EQ(*f.connect->unhandled_error(), "client_connect_unhandled_exception");
    EXPECT_EQ(f.options->finalizes.back(), true); // the tunnel factory was told: disconnected
    advance_seconds(f.io, 60);
    EXPECT_EQ(f.options->sessions.size(), 1u);
}

// The cache reset and finalize(false) belong to the end of the session, before the wait.
// RECONNECTING comes with the attempt that follows.
TEST(ClientConnectRestart, RestartLogsAndResetsTheRemoteCacheAndFinalizesOnce)
{
    Fixture f;
    f.options->last().end(Error::SUCCESS);
    EXPECT_EQ(f.options->cache_resets, 1);
    EXPECT_EQ(f.options->finalizes, std::vector<bool>{false});
    advance_seconds(f.io, 2);
    // The new attempt does not finalize the old tunnel a second time.
    EXPECT_EQ(f.options->finalizes, std::vector<bool>{false});
    EXPECT_EQ(f.names(), std::vector<std::string>{"RECONNECTING"});
    EXPECT_EQ(f.options->statistics->errors[Error::N_RECONNECT], 1u);
}

// The first session never connected, so the second attempt moves on and nexts becomes 1. The
// second did connect, so the third attempt stays on its remote and nexts remains 1.
TEST(ClientConnectRestart, AdvancesToTheNextRemoteOnlyAfterAnAttemptThatNeverConnected)
{
    Fixture f;
    f.options->last().end(Error::SUCCESS);
    advance_seconds(f.io, 2);
    EXPECT_EQ(f.options->nexts, 1);

    f.options->last().reach_connected();
    f.options->last().end(Error::SUCCESS);
    advance_seconds(f.io, 2);
    EXPECT_EQ(f.options->nexts, 1) << "the same remote is tried again";
    EXPECT_EQ(f.options->sessions.size(), 3u);
}

TEST(ClientConnectRestart, RelayStartsTheNextSessionAtOnceWithTheRelayTransportAndMainSettings)
{
    Fixture f;
    EXPECT_TRUE(f.options->last().relay_mode);
    TransportClientFactory::Ptr relay(new NullTransportFactory());
    // A copy, because the session moves its factory out when asked; the local pointer is still
    // needed for the comparison below.
    f.options->last().relay_factory = relay;
    f.options->last().end(Error::RELAY);
    settle(f.io);
    ASSERT_EQ(f.options->sessions.size(), 2u);
    EXPECT_FALSE(f.options->last().relay_mode);
    EXPECT_EQ(f.options->last().relay_transport.get(), relay.get());
    EXPECT_EQ(f.names(), std::vector<std::string>{"RELAY"}) << "no RECONNECTING after a relay";
    EXPECT_EQ(f.options->nexts, 0);

    // The attempt after that is an ordinary one again.
    f.options->last().end(Error::SUCCESS);
    advance_seconds(f.io, 2);
    EXPECT_TRUE(f.options->last().relay_mode);
    EXPECT_EQ(f.names().back(), "RECONNECTING");
}

// TRANSPORT_ERROR normally restarts after 5 s. After dont_restart() it ends the machine, and its
// own event is not emitted either.
TEST(ClientConnectRestart, FailedExternalSignatureStopsInsteadOfRestarting)
{
    Fixture f;
    f.connect->dont_restart();
    f.options->last().end(Error::TRANSPORT_ERROR, "gone");
    EXPECT_TRUE(f.connect->halted());
    EXPECT_EQ(f.names(), std::vector<std::string>{"DISCONNECTED"});
}

TEST(ClientConnectRestart, RestartWaitFromAnOlderGenerationDoesNothing)
{
    Fixture f;
    f.options->last().end(Error::CLIENT_RESTART, "x"); // restart in 2 s
    f.connect->reconnect(0);                           // replaces the wait, same generation
    settle(f.io);
    ASSERT_EQ(f.options->sessions.size(), 2u);
    // Passes the 2 s deadline of the replaced wait. With the server poll off, a third session
    // could only come from that old wait.
    advance_seconds(f.io, 3);
    EXPECT_EQ(f.options->sessions.size(), 2u);
}

} // namespace
} // namespace quor::test::connect
