// The connect machine's timers on a hand-moved clock: server poll, the connection
// time-out across attempts, its extension by AUTH_PENDING, and completions that were
// already queued when their timer was cancelled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/client_connect_fakes.hpp"

namespace quor::test::connect {
namespace {

// These tests move the fake clock up to, past or across a deadline and then look at the sessions
// and events the machine left behind. The options must be set before start(), which arms the
// timers of the first attempt. Most tests let due handlers run at once through advance_seconds;
// two use queue_due to slip a state change between an expiry and its handler. Where only the
// connection time-out matters the server poll is switched off, or the session is marked as having
// heard from the server.
class ClientConnectTimers : public ConnectFixture
{
  protected:
    int count(const std::string& name) const
    {
        int n = 0;
        for (const auto& e : names())
            n += e == name;
        return n;
    }
};

TEST_F(ClientConnectTimers, ServerPollMovesOnWhenNothingArrives)
{
    start();
    // Truncates to 10229 ticks, just short of the 10240 of the default 10 s poll; the next 20
    // ticks pass it.
    advance_seconds(io, 9.99);
    EXPECT_EQ(options->sessions.size(), 1u);
    advance_seconds(io, 0.02);
    ASSERT_EQ(options->sessions.size(), 2u);
    EXPECT_EQ(options->sessions[0]->stops, 1);
    EXPECT_EQ(options->nexts, 1);
    EXPECT_EQ(names(), std::vector<std::string>{"RECONNECTING"});
}

TEST_F(ClientConnectTimers, ServerPollLeavesAnAttemptThatHeardFromTheServer)
{
    start();
    // Set without any callback, so the machine can learn of it only by asking the session when the
    // poll expires.
    options->last().first_packet = true;
    advance_seconds(io, 30);
    EXPECT_EQ(options->sessions.size(), 1u);
}

TEST_F(ClientConnectTimers, ServerPollTimeoutComesFromTheOptions)
{
    options->poll_timeout = 5;
    start();
    advance_seconds(io, 5.01);
    EXPECT_EQ(options->sessions.size(), 2u);
}

TEST_F(ClientConnectTimers, NoServerPollBehindAnHttpProxy)
{
    options->poll_enabled = false;
    start();
    advance_seconds(io, 120);
    EXPECT_EQ(options->sessions.size(), 1u);
}

TEST_F(ClientConnectTimers, ConnectionTimeoutRunsAcrossAttempts)
{
    options->connection_timeout = 30;
    start();
    // Separate steps, because each new attempt starts its own poll from the current clock. The
    // time-out keeps counting from the first attempt: the three steps reach 30535 ticks, short of
    // 30720, and the last 204 pass it. Were it re-armed per attempt, it would not fire here.
    advance_seconds(io, 10.01);
    advance_seconds(io, 10.01);
    advance_seconds(io, 9.8);
    EXPECT_EQ(options->sessions.size(), 3u); // polls at 10 and 20 s
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 0);
    advance_seconds(io, 0.2);
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 1);
    EXPECT_EQ(names().back(), "DISCONNECTED");
    EXPECT_TRUE(connect->halted());
    EXPECT_EQ(options->statistics->errors[Error::CONNECTION_TIMEOUT], 1u);
}

TEST_F(ClientConnectTimers, ConnectionTimeoutPausesWhenThePolicySaysSo)
{
    options->connection_timeout = 30;
    options->pause_policy = true;
    start();
    // One jump makes both the 10 s poll and the time-out due, so the number of sessions is read
    // below instead of assumed.
    advance_seconds(io, 30.1);
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 0);
    EXPECT_EQ(names().back(), "PAUSE");
    EXPECT_EQ(options->event_queue->texts.back(), "");
    EXPECT_FALSE(connect->halted());
    EXPECT_TRUE(connect->is_paused());
    EXPECT_EQ(options->statistics->errors[Error::CONNECTION_TIMEOUT], 1u);
    // Paused: no more attempts, and the loop is kept alive.
    const auto sessions = options->sessions.size();
    advance_seconds(io, 60);
    EXPECT_EQ(options->sessions.size(), sessions);
    EXPECT_FALSE(io.stopped());
}

TEST_F(ClientConnectTimers, ConnectedCancelsTheConnectionTimeout)
{
    options->connection_timeout = 30;
    start();
    options->last().reach_connected();
    advance_seconds(io, 60);
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 0);
    EXPECT_FALSE(connect->halted());
}

// Cancelling a timer cannot take back a completion that is already queued; it still runs without
// an error code. The machine itself must notice that the expiry no longer counts.
TEST_F(ClientConnectTimers, ConnectionTimeoutAlreadyQueuedWhenConnectedArrivesDoesNotAct)
{
    options->connection_timeout = 30;
    options->poll_enabled = false;
    start();
    // The expiry is queued, then CONNECTED arrives, then the queued completion runs.
    queue_due(io, 31 * 1024);
    options->last().reach_connected();
    settle(io);
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 0);
    EXPECT_FALSE(connect->halted());
    EXPECT_EQ(options->statistics->errors[Error::CONNECTION_TIMEOUT], 0u);
}

TEST_F(ClientConnectTimers, AuthPendingExtendsAShorterConnectionTimeout)
{
    options->connection_timeout = 30;
    options->poll_enabled = false;
    start();
    advance_seconds(io, 10); // 20 s left
    // Moves the deadline to 120 s from now, 130 s after the start, instead of the 20 s that were
    // left.
    connect->client_proto_auth_pending_timeout(120);
    advance_seconds(io, 119.9);
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 0);
    advance_seconds(io, 0.2);
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 1);
}

TEST_F(ClientConnectTimers, AuthPendingLeavesALongerConnectionTimeoutAlone)
{
    options->connection_timeout = 300;
    options->poll_enabled = false;
    start();
    advance_seconds(io, 100); // 200 s left
    // The 200 s left exceed 120, so the deadline must stay. Had it been shortened, the time-out
    // would already show in the check after 199.9 s.
    connect->client_proto_auth_pending_timeout(120);
    advance_seconds(io, 199.9);
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 0);
    advance_seconds(io, 0.2);
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 1);
}

// A connection time-out of 0, the fake's default, means no limit, and a pending authentication
// must not introduce one.
TEST_F(ClientConnectTimers, AuthPendingWithoutAConnectionTimeoutArmsNothing)
{
    options->poll_enabled = false;
    start();
    connect->client_proto_auth_pending_timeout(5);
    advance_seconds(io, 60);
    EXPECT_EQ(count("CONNECTION_TIMEOUT"), 0);
}

TEST_F(ClientConnectTimers, ServerPollAlreadyQueuedWhenTheSessionEndedDoesNotStartAnotherAttempt)
{
    start();
    // The session ends (restart in 2 s) after the poll expiry was queued.
    queue_due(io, 10 * 1024 + 10);
    // Must come before settle(), which runs the queued poll handler. If that handler acted, it
    // would open a second session at once, ahead of the 2 s restart wait.
    options->last().end(Error::SUCCESS);
    settle(io);
    EXPECT_EQ(options->sessions.size(), 1u);
    advance_seconds(io, 2);
    EXPECT_EQ(options->sessions.size(), 2u);
}

} // namespace
} // namespace quor::test::connect
