#include "core/transport/remote_list_pre_resolve.hpp"

#include <gtest/gtest.h>

#include "tests/protocol/counting_stats.hpp"
#include "tests/support/transport/loop_helpers.hpp"
#include "tests/transport/remote_list_fixtures.hpp"

using namespace quor;
using namespace quor::test;

namespace {

struct DoneCounter : RemoteList::PreResolve::NotifyCallback
{
    void pre_resolve_done() override { ++calls; }
    int calls = 0;
};

// Numeric hosts only: their lookups never leave the machine. A port that names no
// service makes a lookup fail just as locally.
constexpr const char* BAD_SERVICE = "no-such-service-here";

struct PreResolveRun
{
    explicit PreResolveRun(const std::string& profile) : list(remotes_from_profile(profile))
    {
        list->set_cache_addresses(true);
    }

    void start()
    {
        pre.reset(new RemoteList::PreResolve(loop, list, stats));
        pre->start(&done);
        run_until(loop, [&] { return done.calls > 0; });
    }

    asio::io_context loop;
    RemoteList::Ptr list;
    CountingStats::Ptr stats{new CountingStats()};
    DoneCounter done;
    RemoteList::PreResolve::Ptr pre;
};

std::string hosts(const RemoteList& list)
{
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i)
        out += list.get_item(i).host + (list.get_item(i).has_addresses() ? "* " : " ");
    return out;
}

} // namespace

TEST(PreResolve, RemotesSharingAHostShareOneLookupAndOneList)
{
    PreResolveRun run("remote 127.0.0.1 1\nremote ::1 2\nremote 127.0.0.1 3 tcp\n");
    run.start();
    EXPECT_EQ(run.done.calls, 1);
    EXPECT_EQ(hosts(*run.list), "127.0.0.1* ::1* 127.0.0.1* ");
    EXPECT_EQ(run.list->get_item(0).addresses, run.list->get_item(2).addresses);
    EXPECT_EQ(address_texts(run.list->get_item(1)), std::vector<std::string>{"::1"});
}

TEST(PreResolve, OnlyResolvedRemotesStayAndThePositionRewinds)
{
    PreResolveRun run("remote 127.0.0.1 1\nremote ::1 2\nremote 127.0.0.2 3\n");
    run.list->get_item(0).port = BAD_SERVICE;
    run.list->get_item(2).port = BAD_SERVICE;
    run.list->next();
    CollectingLog log;
    {
        Log::Context ctx(&log);
        run.start();
    }
    EXPECT_EQ(run.done.calls, 1);
    EXPECT_EQ(hosts(*run.list), "::1* ");
    EXPECT_EQ(run.list->primary_index(), 0u);
    EXPECT_EQ(run.stats->count(Error::RESOLVE_ERROR), 2u);
    EXPECT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].rfind("DNS pre-resolve error on 127.0.0.1: ", 0), 0u) << log.lines[0];
}

TEST(PreResolve, WhenEveryLookupFailsEveryRemoteStays)
{
    PreResolveRun run("remote 127.0.0.1 1\nremote ::1 2\n");
    run.list->set_port_override(BAD_SERVICE);
    run.start();
    run_briefly(run.loop);
    EXPECT_EQ(run.done.calls, 1);
    EXPECT_EQ(hosts(*run.list), "127.0.0.1 ::1 ");
    EXPECT_EQ(run.stats->count(Error::RESOLVE_ERROR), 2u);
}

TEST(PreResolve, CallsBackAtOnceWhenThereIsNothingToDo)
{
    asio::io_context loop;
    DoneCounter done;
    RemoteList::Ptr uncached = remotes_from_profile("remote 127.0.0.1\n");
    RemoteList::PreResolve::Ptr pre(new RemoteList::PreResolve(loop, uncached, nullptr));
    pre->start(nullptr);
    pre->start(&done);
    EXPECT_EQ(done.calls, 1);

    RemoteList::Ptr cached = remotes_from_profile("remote 127.0.0.1\n");
    cached->set_cache_addresses(true);
    RemoteList::PreResolve::Ptr running(new RemoteList::PreResolve(loop, cached, nullptr));
    DoneCounter first;
    running->start(&first);
    running->start(&done); // already running
    EXPECT_EQ(done.calls, 2);
    EXPECT_TRUE(run_until(loop, [&] { return first.calls == 1; }));
}

TEST(PreResolve, CancelledRunNeverCallsBack)
{
    PreResolveRun run("remote 127.0.0.1 1\n");
    run.pre.reset(new RemoteList::PreResolve(run.loop, run.list, run.stats));
    run.pre->start(&run.done);
    run.pre->cancel();
    run.loop.run(); // the hold is gone with the cancel: returns once the loop is idle
    run_briefly(run.loop);
    EXPECT_EQ(run.done.calls, 0);
    run.pre->start(&run.done); // idle again: a new run is possible
    EXPECT_TRUE(run_until(run.loop, [&] { return run.done.calls == 1; }));
}
