// The client session's timers on a clock the test moves: push-request intervals, the
// inactivity check, and completions that were already on their way when the session
// stopped.
#include <gtest/gtest.h>

#include <chrono>

#include "core/client/client_proto.hpp"
#include "core/client/client_proto_clock.hpp"
#include "tests/support/client/session_harness.hpp"

namespace quor {
namespace {

using test::SessionHarness;
using D = Time::Duration;

const std::string BASE_PUSH = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,route-gateway 10.8.0.1";

// Starts a session whose server never answers PUSH_REQUEST, up to the first request.
void start_unanswered(SessionHarness& h)
{
    ASSERT_TRUE(h.start_awaiting_push_reply()) << h.log.text();
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

TEST(ClientSessionTimers, PushRequestsGoOutAtZeroOneThreeSixNineSeconds)
{
    SessionHarness h;
    start_unanswered(h);
    struct Step
    {
        int ms;
        std::size_t requests;
    };
    // Times are cumulative from the first request: 0.9, 1.1, 2.9, 3.1, 5.9, 6.1, 8.9, 9.1, 12.1 s.
    for (const Step& s : {Step{900, 1}, Step{200, 2}, Step{1800, 2}, Step{200, 3}, Step{2800, 3}, Step{200, 4},
                          Step{2800, 4}, Step{200, 5}, Step{3000, 6}})
    {
        h.advance(D::milliseconds(s.ms), D::milliseconds(s.ms));
        EXPECT_EQ(h.count_control("PUSH_REQUEST"), s.requests) << "after +" << s.ms << " ms";
    }
    EXPECT_EQ(h.events->count("GET_CONFIG"), 1u);
    EXPECT_FALSE(h.halted());
}

TEST(ClientSessionTimers, AuthPendingSlowsPushRequestsToEverySeconds)
{
    SessionHarness h;
    start_unanswered(h);
    h.peer->send_control_message("AUTH_PENDING");
    ASSERT_TRUE(h.run_until([&] { return h.events->has("AUTH_PENDING"); }));
    struct Step
    {
        int ms;
        std::size_t requests;
    };
    // The request at 1 s was already scheduled; from then on every 8 s: 9, 17 s.
    for (const Step& s : {Step{1100, 2}, Step{7800, 2}, Step{300, 3}, Step{7800, 3}, Step{300, 4}})
    {
        h.advance(D::milliseconds(s.ms), D::milliseconds(s.ms));
        EXPECT_EQ(h.count_control("PUSH_REQUEST"), s.requests) << "after +" << s.ms << " ms";
    }
}

TEST(ClientSessionTimers, PushRequestsStopOnceTheOptionsHaveArrived)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect());
    const std::size_t sent = h.count_control("PUSH_REQUEST");
    h.advance(D::seconds(20), D::seconds(2));
    EXPECT_EQ(h.count_control("PUSH_REQUEST"), sent);
}

struct InactivityCase
{
    const char* name;
    std::uint64_t earlier_bytes; // tunnel bytes of the client before this attempt
    std::size_t packet_size;     // sent each way before the first check (0: none)
    int ends_after_seconds;      // 0: still up after 130 s
};

TEST(ClientSessionTimers, InactivityEndsTheAttemptAtTheFirstQuietCheck)
{
    for (const InactivityCase& c : {
             InactivityCase{"quiet from the start", 0, 0, 60},
             InactivityCase{"traffic above the threshold", 0, 600, 120},
             InactivityCase{"traffic at the threshold", 0, 500, 60},
             InactivityCase{"earlier attempts' bytes count once", 5000, 0, 120},
         })
    {
        SessionHarness h;
        h.base.client_stats->inc_stat(SessionStats::TUN_BYTES_IN, c.earlier_bytes);
        h.base.peer_config.push_reply = BASE_PUSH + ",inactive 60 1000";
        ASSERT_TRUE(h.connect()) << c.name;
        if (c.packet_size)
        {
            h.tun()->inject(SessionHarness::ip_packet(4, c.packet_size));
            const auto in = SessionHarness::ip_packet(4, c.packet_size);
            ASSERT_TRUE(h.peer->send_data(in.data(), in.size()));
            ASSERT_TRUE(h.run_until([&] { return !h.tun()->written.empty(); }));
        }
        int elapsed = 0;
        while (!h.halted() && elapsed < 130)
        {
            h.advance(D::seconds(5), D::seconds(5));
            elapsed += 5;
        }
        if (c.ends_after_seconds == 0)
        {
            EXPECT_FALSE(h.halted()) << c.name;
            continue;
        }
        ASSERT_TRUE(h.halted()) << c.name;
        EXPECT_GE(elapsed, c.ends_after_seconds) << c.name;
        EXPECT_LT(elapsed, c.ends_after_seconds + 10) << c.name;
        EXPECT_EQ(h.session->fatal_error(), Error::INACTIVE_TIMEOUT) << c.name;
        EXPECT_EQ(h.notify.terminated, 1) << c.name;
        EXPECT_EQ(h.peer->exit_notifications(), 1u) << c.name;
        EXPECT_NE(h.log.text().find("inactive timer expired"), std::string::npos) << c.name;
    }
}

TEST(ClientSessionTimers, UnreadableInactiveOptionIsLoggedAndLeavesNoTimer)
{
    struct Case
    {
        const char* opt;
        bool logged;
    };
    // 0 seconds reads as the longest interval, not as "at once".
    for (const Case& c : {Case{"inactive abc", true}, Case{"inactive 60 many", true}, Case{"inactive 0", false}})
    {
        SessionHarness h;
        h.base.peer_config.push_reply = BASE_PUSH + "," + c.opt;
        ASSERT_TRUE(h.connect()) << c.opt << "\n" << h.log.text();
        EXPECT_EQ(h.log.text().find("exception parsing inactive: ") != std::string::npos, c.logged) << c.opt;
        h.advance(D::seconds(70), D::seconds(5));
        EXPECT_FALSE(h.halted()) << c.opt;
    }
}

// ---- completions already queued when the session stops

// Moves the clock so that armed timers are due, and lets the loop queue their
// completions without running them: only the poke's own handler runs.
void queue_due_completions(SessionHarness& h, D d)
{
    ClientProto::Clock::skew(d);
    ClientProto::Timer poke(h.io);
    poke.expires_at(ClientProto::Clock::time_point::min());
    bool fired = false;
    poke.async_wait([&fired](const asio::error_code&) { fired = true; });
    for (int i = 0; i < 100 && !fired; ++i)
    {
        h.io.restart();
        h.io.run_one_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fired);
}

TEST(ClientSessionTimers, PushRequestCompletionQueuedBeforeStopDoesNothing)
{
    SessionHarness h;
    start_unanswered(h);
    queue_due_completions(h, D::seconds(2));
    h.session->stop(false);
    h.run_idle(10);
    EXPECT_EQ(occurrences(h.log.text(), "Sending PUSH_REQUEST to server..."), 1u);
    EXPECT_EQ(h.count_control("PUSH_REQUEST"), 1u);
}

TEST(ClientSessionTimers, InfoReleaseQueuedBeforeStopDoesNothing)
{
    SessionHarness h;
    h.config->info = true;
    ASSERT_TRUE(h.start_awaiting_push_reply()) << h.log.text();
    h.peer->send_control_message("INFO,held");
    h.peer->send_control_message(BASE_PUSH);
    ASSERT_TRUE(h.run_until([&] { return h.events->has("CONNECTED"); }));
    queue_due_completions(h, D::seconds(2));
    h.session->stop(false);
    h.run_idle(10);
    EXPECT_FALSE(h.events->has("INFO"));
}

TEST(ClientSessionTimers, InactivityCompletionQueuedBeforeStopDoesNothing)
{
    SessionHarness h;
    h.base.peer_config.push_reply = BASE_PUSH + ",inactive 10";
    ASSERT_TRUE(h.connect());
    queue_due_completions(h, D::seconds(11));
    h.session->stop(false);
    h.run_idle(10);
    EXPECT_EQ(h.session->fatal_error(), Error::SUCCESS);
    EXPECT_EQ(h.peer->exit_notifications(), 0u);
    EXPECT_EQ(h.notify.terminated, 0);
}

TEST(ClientSessionTimers, HousekeepingCompletionQueuedBeforeStopDoesNothing)
{
    SessionHarness h;
    ASSERT_TRUE(h.connect());
    h.peer->go_silent();
    // Far past the keepalive time-out: a housekeeping run would invalidate the session.
    queue_due_completions(h, D::seconds(100));
    h.session->stop(false);
    h.run_idle(10);
    EXPECT_EQ(h.log.text().find("Session invalidated"), std::string::npos);
    EXPECT_EQ(h.notify.terminated, 0);
}

} // namespace
} // namespace quor
