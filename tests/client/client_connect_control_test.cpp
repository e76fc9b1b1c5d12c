// Pause, resume, reconnect, stop and graceful stop of the connect machine, on its own
// thread and posted from other threads.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/client_connect_fakes.hpp"

namespace quor::test::connect {
namespace {

class ClientConnectControl : public ConnectFixture
{
  protected:
    void start_with_lookups();
};

TEST_F(ClientConnectControl, PauseStopsTheSessionAndKeepsTheLoopAlive)
{
    start();
    FakeSession& session = options->last();
    connect->pause("user asked");
    EXPECT_EQ(session.exit_notifies, 1);
    EXPECT_TRUE(session.halted);
    EXPECT_EQ(options->finalizes, std::vector<bool>{false});
    EXPECT_EQ(names(), std::vector<std::string>{"PAUSE"});
    EXPECT_EQ(options->event_queue->texts.back(), "user asked");
    EXPECT_EQ(options->statistics->errors[Error::N_PAUSE], 1u);
    // The work guard keeps run() from returning although nothing else is pending.
    settle(io);
    io.poll();
    EXPECT_FALSE(io.stopped());
}

TEST_F(ClientConnectControl, PauseTwiceEmitsOnePauseAndResumeWithoutPauseNothing)
{
    start();
    connect->resume();
    EXPECT_TRUE(names().empty());
    connect->pause("a");
    connect->pause("b");
    EXPECT_EQ(names(), std::vector<std::string>{"PAUSE"});
}

TEST_F(ClientConnectControl, ResumeStartsANewAttempt)
{
    start();
    connect->pause("");
    connect->resume();
    EXPECT_EQ(names(), (std::vector<std::string>{"PAUSE", "RESUME", "RECONNECTING"}));
    ASSERT_EQ(options->sessions.size(), 2u);
    EXPECT_EQ(options->last().starts, 1);
    EXPECT_EQ(options->cache_resets, 1);
    EXPECT_FALSE(connect->is_paused());
}

TEST_F(ClientConnectControl, ReconnectWaitsThenReplacesTheSession)
{
    start();
    connect->reconnect(3);
    advance_seconds(io, 2.9);
    EXPECT_EQ(options->sessions.size(), 1u);
    EXPECT_FALSE(options->sessions[0]->halted) << "the session runs until the delay has passed";
    advance_seconds(io, 0.2);
    ASSERT_EQ(options->sessions.size(), 2u);
    EXPECT_EQ(options->sessions[0]->exit_notifies, 1);
}

TEST_F(ClientConnectControl, NegativeReconnectIsImmediate)
{
    start();
    connect->reconnect(-5);
    settle(io);
    EXPECT_EQ(options->sessions.size(), 2u);
}

TEST_F(ClientConnectControl, ReconnectWhilePausedResumesWhenItsTimerFires)
{
    start();
    connect->pause("");
    connect->reconnect(1);
    advance_seconds(io, 1.01);
    EXPECT_EQ(names(), (std::vector<std::string>{"PAUSE", "RESUME", "RECONNECTING"}));
    EXPECT_EQ(options->sessions.size(), 2u);
}

TEST_F(ClientConnectControl, StopTwiceEmitsOneDisconnected)
{
    start();
    connect->stop();
    connect->stop();
    EXPECT_EQ(names(), std::vector<std::string>{"DISCONNECTED"});
    EXPECT_TRUE(options->last().disconnect_set);
    EXPECT_TRUE(options->last().halted);
    EXPECT_EQ(options->finalizes, std::vector<bool>{true});
}

TEST_F(ClientConnectControl, StopWhilePausedLetsTheLoopEnd)
{
    start();
    connect->pause("");
    connect->stop();
    EXPECT_EQ(names().back(), "DISCONNECTED");
    io.restart();
    io.run(); // returns: no work guard, no timers
    SUCCEED();
}

TEST_F(ClientConnectControl, GracefulStopSaysGoodbyeFirst)
{
    start();
    connect->graceful_stop();
    EXPECT_EQ(options->last().exit_notifies, 1);
    EXPECT_TRUE(connect->halted());
}

TEST_F(ClientConnectControl, NothingActsAfterHalt)
{
    start();
    connect->stop();
    connect->pause("x");
    connect->resume();
    connect->reconnect(0);
    connect->post_cc_msg("hello");
    advance_seconds(io, 60);
    EXPECT_EQ(names(), std::vector<std::string>{"DISCONNECTED"});
    EXPECT_EQ(options->sessions.size(), 1u);
    EXPECT_TRUE(options->last().cc_msgs.empty());
}

TEST_F(ClientConnectControl, ControlMessageGoesToTheCurrentSession)
{
    start();
    connect->thread_safe_post_cc_msg("INFO,hello");
    settle(io);
    EXPECT_EQ(options->last().cc_msgs, std::vector<std::string>{"INFO,hello"});
}

TEST_F(ClientConnectControl, OperationsFromAnotherThreadArePostedIntoTheLoop)
{
    options->poll_enabled = false;
    start();
    // Stands in for the session's sockets, which keep a real loop busy.
    auto busy = asio::make_work_guard(io);
    std::thread loop([this]() { io.run(); });
    connect->thread_safe_pause("away");
    connect->thread_safe_resume();
    connect->thread_safe_post_cc_msg("msg");
    connect->thread_safe_stop();
    for (int i = 0; i < 2000 && !connect->halted(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    busy.reset();
    loop.join(); // run() returns once the machine has halted
    EXPECT_TRUE(connect->halted());
    EXPECT_EQ(names(), (std::vector<std::string>{"PAUSE", "RESUME", "RECONNECTING", "DISCONNECTED"}));
    EXPECT_EQ(options->last().cc_msgs, std::vector<std::string>{"msg"});
    EXPECT_EQ(options->last().exit_notifies, 1) << "the stop from another thread is graceful";
    // After the halt the thread-safe operations post nothing.
    connect->thread_safe_reconnect(0);
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
}

TEST_F(ClientConnectControl, PreResolutionComesFirstWhenTheListCachesAddresses)
{
    options->precache.reset(new RemoteList("127.0.0.1", "1194", Protocol(Protocol::UDPv4), "remote"));
    options->precache->set_cache_addresses(true);
    options->poll_enabled = false;
    start();
    EXPECT_EQ(names(), std::vector<std::string>{"RESOLVE"});
    EXPECT_TRUE(options->sessions.empty());
    for (int i = 0; i < 2000 && options->sessions.empty(); ++i)
    {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(options->sessions.size(), 1u);
    EXPECT_TRUE(options->precache->get_item(0).has_addresses());
}

TEST_F(ClientConnectControl, StopDuringPreResolutionCreatesNoSession)
{
    options->precache.reset(new RemoteList("127.0.0.1", "1194", Protocol(Protocol::UDPv4), "remote"));
    options->precache->set_cache_addresses(true);
    start();
    connect->stop();
    for (int i = 0; i < 20; ++i)
    {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(options->sessions.empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"RESOLVE", "DISCONNECTED"}));
}

// An owner whose event hook fails on DISCONNECTED, as an application's may.
struct FailingEvents : public RecordingEvents
{
    void add_event(ClientEvent::Base::Ptr event) override
    {
        RecordingEvents::add_event(event);
        if (names.back() == "DISCONNECTED")
            throw Exception("event hook failed");
    }
};

// A tunnel factory that fails when told the connection is over.
struct FailingFinalizeOptions : public FakeOptions
{
    void finalize(bool disconnected) override
    {
        FakeOptions::finalize(disconnected);
        if (disconnected)
            throw Exception("tunnel factory failed");
    }
};

// The machine's last reference may go while it still runs; its stop then calls the
// owner, whose failure must not end the process.
TEST_F(ClientConnectControl, DestroyingARunningMachineSurvivesAnOwnerThatThrows)
{
    options->event_queue.reset(new FailingEvents());
    options->poll_enabled = false; // no timer holds the machine
    start();
    FakeSession::Ptr session = options->sessions.at(0);
    connect.reset();
    EXPECT_TRUE(session->halted);
    EXPECT_TRUE(session->disconnect_set);
    EXPECT_EQ(options->finalizes, std::vector<bool>{true});
    EXPECT_EQ(names(), std::vector<std::string>{"DISCONNECTED"});
}

// One failing step of a stop leaves the later ones done (DISCONNECTED goes out, nothing
// keeps the loop), and the failure still reaches the caller.
TEST_F(ClientConnectControl, StopFinishesEveryStepBeforeReportingAFailure)
{
    options.reset(new FailingFinalizeOptions());
    start();
    connect->reconnect(5); // a pending timer
    EXPECT_THROW(connect->stop(), Exception);
    EXPECT_TRUE(connect->halted());
    EXPECT_TRUE(options->last().halted);
    EXPECT_EQ(names(), std::vector<std::string>{"DISCONNECTED"});
    io.restart();
    io.poll();
    EXPECT_TRUE(io.stopped()) << "a timer or the work guard still holds the loop";
    EXPECT_EQ(options->sessions.size(), 1u);
}

// One remote whose addresses are looked up before the first attempt; the machine starts.
void ClientConnectControl::start_with_lookups()
{
    options->precache.reset(new RemoteList("127.0.0.1", "1194", Protocol(Protocol::UDPv4), "remote"));
    options->precache->set_cache_addresses(true);
    options->poll_enabled = false;
    start();
}

// Runs the loop until the lookups of the list's first remote have finished (bounded).
bool run_until_resolved(asio::io_context& io, const RemoteList& list)
{
    for (int i = 0; i < 2000 && !list.get_item(0).has_addresses(); ++i)
    {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return list.get_item(0).has_addresses();
}

// The lookups end after the pause: no attempt starts until the resume, which makes one.
TEST_F(ClientConnectControl, PauseDuringPreResolutionHoldsTheFirstAttemptUntilResume)
{
    start_with_lookups();
    connect->pause("away");
    ASSERT_TRUE(run_until_resolved(io, *options->precache));
    settle(io);
    EXPECT_TRUE(options->sessions.empty()) << "an attempt started while paused";
    EXPECT_TRUE(connect->is_paused());
    EXPECT_EQ(names(), (std::vector<std::string>{"RESOLVE", "PAUSE"}));

    connect->resume();
    ASSERT_EQ(options->sessions.size(), 1u);
    EXPECT_EQ(options->last().starts, 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"RESOLVE", "PAUSE", "RESUME"}));
}

// The resume comes before the lookups end: its attempt is the only one.
TEST_F(ClientConnectControl, ResumeBeforePreResolutionEndsMakesOneAttempt)
{
    start_with_lookups();
    connect->pause("away");
    connect->resume(); // the lookups' answer can only come through the loop, not yet run
    ASSERT_EQ(options->sessions.size(), 1u);
    ASSERT_TRUE(run_until_resolved(io, *options->precache));
    settle(io);
    EXPECT_EQ(options->sessions.size(), 1u) << "the end of the lookups started a second attempt";
    EXPECT_FALSE(options->last().halted);
}

} // namespace
} // namespace quor::test::connect
