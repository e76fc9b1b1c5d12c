// Queues, work items, delayed work, semaphores and the main queue of the dispatch
// stand-in. Waits are bounded: a semaphore time-out of seconds is only ever reached when
// the behaviour under test is broken.

#include "platform/Dispatch/dispatch.hpp"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/thread_count.hpp"

using namespace platform;
using namespace platform::test;
using namespace std::chrono_literals;

namespace {

// Long enough never to pass while the code under test works.
constexpr auto kBound = 5000ms;

} // namespace

// The vector has no lock. That works because a serial queue runs one block at a time, and the
// empty sync returns after the 100 blocks queued before it.
TEST(DispatchQueue, SerialQueueRunsWorkInOrder)
{
    auto q = DispatchQueue::make("serial");
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i)
        q->async([&seen, i] { seen.push_back(i); });
    q->sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(DispatchQueue, SerialQueueNeverOverlapsWorkFromSeveralProducers)
{
    auto q = DispatchQueue::make("serial");
    std::atomic<int> active{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                q->async([&] {
                    // A previous value other than 0 means that another block had entered and not
                    // yet left.
                    if (active.fetch_add(1) != 0)
                        overlaps.fetch_add(1);
                    active.fetch_sub(1);
                    ran.fetch_add(1);
                });
        });
    // The producers must be finished before the sync, or blocks queued after it would be missing
    // from the count of 4 * 200 = 800.
    for (std::thread& t : producers)
        t.join();
    q->sync([] {});
    EXPECT_EQ(ran.load(), 800);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(DispatchQueue, KnowsItsLabelKindAndWhetherItIsCurrent)
{
    auto s = DispatchQueue::make("one");
    auto c = DispatchQueue::make("two", DispatchQueue::Attributes::concurrent);
    EXPECT_EQ(s->label(), "one");
    EXPECT_EQ(s->attributes(), DispatchQueue::Attributes::serial);
    EXPECT_EQ(c->attributes(), DispatchQueue::Attributes::concurrent);
    EXPECT_EQ(DispatchQueue::global()->attributes(), DispatchQueue::Attributes::concurrent);
    EXPECT_EQ(DispatchQueue::main()->attributes(), DispatchQueue::Attributes::serial);
    EXPECT_EQ(DispatchQueue::main(), DispatchQueue::main());
    EXPECT_FALSE(s->isCurrent());
    // Both flags start with the value the test would reject, so a block that did not run cannot
    // pass.
    bool inside = false;
    bool other = true;
    s->sync([&] {
        inside = s->isCurrent();
        other = c->isCurrent();
    });
    EXPECT_TRUE(inside);
    EXPECT_FALSE(other);
}

// A block that waits for its own serial queue could not be reached by that queue, which is busy
// with the caller. Running it on the spot avoids this, for a barrier too, and gives the order 1,
// 2, 3, 4.
TEST(DispatchQueue, SyncFromItsOwnTaskRunsInline)
{
    for (auto kind : {DispatchQueue::Attributes::serial, DispatchQueue::Attributes::concurrent})
    {
        auto q = DispatchQueue::make("q", kind);
        std::vector<int> order;
        q->sync([&] {
            order.push_back(1);
            q->sync([&] { order.push_back(2); });
            q->syncBarrier([&] { order.push_back(3); });
            order.push_back(4);
        });
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    }
}

TEST(DispatchQueue, SyncWaitsForEarlierWorkAndPassesAnExceptionBack)
{
    auto q = DispatchQueue::make("serial");
    DispatchSemaphore gate(0);
    std::atomic<bool> earlier_done{false};
    q->async([&] {
        gate.wait(kBound);
        earlier_done = true;
    });
    // Opens the gate from another thread a little later, because the test's own thread is blocked
    // in sync. The delay makes it likely that sync is called while the earlier block is still
    // held.
    std::thread opener([&] {
        std::this_thread::sleep_for(2ms);
        gate.signal();
    });
    bool saw_earlier = false;
    q->sync([&] { saw_earlier = earlier_done.load(); });
    opener.join();
    EXPECT_TRUE(saw_earlier);
    // The exception leaves the block on the queue and comes out of sync in the caller.
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue goes on working after the failed block.
    int after = 0;
    q->sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
}

TEST(DispatchQueue, ConcurrentQueueRunsWorkAtTheSameTime)
{
    // Two tasks that each wait for the other can only both finish when they overlap.
    auto q = DispatchQueue::make("concurrent", DispatchQueue::Attributes::concurrent);
    DispatchSemaphore a(0), b(0), done(0);
    std::atomic<int> met{0};
    // Each task signals before it waits, so neither blocks the other. Run one after the other, the
    // first would time out and the second find its signal waiting, which leaves met at 1 instead
    // of 2.
    q->async([&] {
        a.signal();
        if (b.wait(kBound))
            ++met;
        done.signal();
    });
    q->async([&] {
        b.signal();
        if (a.wait(kBound))
            ++met;
        done.signal();
    });
    ASSERT_TRUE(done.wait(kBound));
    ASSERT_TRUE(done.wait(kBound));
    EXPECT_EQ(met.load(), 2);
}

// Each round queues four readers and one barrier, so 20 rounds give 100 events and the final "end"
// makes 101. The readers of a round write the same text, since their order among themselves is
// left open.
TEST(DispatchQueue, BarrierWaitsForEarlierWorkAndHoldsBackLaterWork)
{
    auto q = DispatchQueue::make("concurrent", DispatchQueue::Attributes::concurrent);
    std::mutex m;
    std::vector<std::string> events;
    // Readers run at the same time on several threads, so the list needs a lock while they write.
    auto note = [&](std::string e) {
        std::lock_guard l(m);
        events.push_back(std::move(e));
    };
    std::atomic<int> active{0};
    std::atomic<bool> violated{false};
    for (int round = 0; round < 20; ++round)
    {
        for (int i = 0; i < 4; ++i)
            q->async([&, round] {
                active.fetch_add(1);
                note("r" + std::to_string(round));
                std::this_thread::yield();
                active.fetch_sub(1);
            });
        q->asyncBarrier([&, round] {
            // Checked on both sides of the yield: the first check finds earlier readers that have
            // not ended, the second finds later ones that were let in too soon.
            if (active.load() != 0)
                violated = true;
            note("w" + std::to_string(round));
            std::this_thread::yield();
            if (active.load() != 0)
                violated = true;
        });
    }
    // As the last barrier it returns after everything else has run, so the list can be read below
    // without the lock.
    q->syncBarrier([&] { note("end"); });
    EXPECT_FALSE(violated.load());
    // Every reader of a round comes after the previous round's barrier and before its own.
    ASSERT_EQ(events.size(), 20u * 5 + 1);
    for (int round = 0; round < 20; ++round)
    {
        // Round 3 begins at index 15: its readers take 15 to 18 and its barrier 19.
        const std::size_t base = static_cast<std::size_t>(round) * 5;
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(events[base + i], "r" + std::to_string(round));
        EXPECT_EQ(events[base + 4], "w" + std::to_string(round));
    }
    EXPECT_EQ(events.back(), "end");
}

// Mixing both kinds of call must keep the order of asking, and the closing syncBarrier makes the
// vector ready to read without a lock.
TEST(DispatchQueue, BarrierOnASerialQueueIsOrdinaryWork)
{
    auto q = DispatchQueue::make("serial");
    std::vector<int> order;
    q->async([&] { order.push_back(1); });
    q->asyncBarrier([&] { order.push_back(2); });
    q->async([&] { order.push_back(3); });
    q->syncBarrier([&] { order.push_back(4); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(DispatchQueue, SyncBarrierFromAnotherThreadWaitsForRunningWork)
{
    auto q = DispatchQueue::make("concurrent", DispatchQueue::Attributes::concurrent);
    DispatchSemaphore started(0), release(0);
    std::atomic<bool> reader_done{false};
    q->async([&] {
        started.signal();
        release.wait(kBound);
        reader_done = true;
    });
    ASSERT_TRUE(started.wait(kBound));
    // Ordinary work still runs beside the reader; the barrier does not.
    bool beside = false;
    // The reader is held until release is signalled, which happens later, so this sync can return
    // only by running beside it. A queue that made it wait would find reader_done already set.
    q->sync([&] { beside = !reader_done.load(); });
    EXPECT_TRUE(beside);
    std::thread opener([&] {
        std::this_thread::sleep_for(2ms);
        release.signal();
    });
    bool saw_reader_done = false;
    // The opener releases the reader while this call waits. Seeing reader_done set shows that the
    // barrier did not start beside it.
    q->syncBarrier([&] { saw_reader_done = reader_done.load(); });
    opener.join();
    EXPECT_TRUE(saw_reader_done);
}

// Calling an empty std::function would throw, so empty blocks have to be recognised beforehand.
// The sync forms must also return although there is nothing to wait for. The last sync shows that
// the queue still works.
TEST(DispatchQueue, EmptyBlocksAndItemsAreIgnored)
{
    auto q = DispatchQueue::make("serial");
    q->async(std::function<void()>());
    q->async(std::shared_ptr<DispatchWorkItem>());
    q->asyncBarrier(nullptr);
    q->asyncAfter(std::chrono::steady_clock::now(), std::function<void()>());
    q->asyncAfter(std::chrono::steady_clock::now(), std::shared_ptr<DispatchWorkItem>());
    q->sync(nullptr);
    q->syncBarrier(nullptr);
    int ran = 0;
    q->sync([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

TEST(DispatchWorkItem, CancelledBeforeItRunsDoesNothing)
{
    auto q = DispatchQueue::make("serial");
    DispatchSemaphore gate(0);
    // Keeps the serial queue busy, so the item is certain to be still waiting when it is
    // cancelled.
    q->async([&] { gate.wait(kBound); });
    int ran = 0;
    auto item = std::make_shared<DispatchWorkItem>([&] { ++ran; });
    q->async(item);
    item->cancel();
    EXPECT_TRUE(item->isCancelled());
    gate.signal();
    q->sync([] {});
    EXPECT_EQ(ran, 0);
    // Cancelling belongs to the item and not to its place in a queue: a direct call does nothing
    // either.
    item->perform();
    EXPECT_EQ(ran, 0);
}

// Cancelling does not interrupt a block that is already running. The started signal proves that it
// is, and proceed lets it finish after the cancel. The item reports itself cancelled although its
// block ran to the end.
TEST(DispatchWorkItem, CancelAfterItStartedChangesNothing)
{
    auto q = DispatchQueue::make("serial");
    DispatchSemaphore started(0), proceed(0);
    int finished = 0;
    auto item = std::make_shared<DispatchWorkItem>([&] {
        started.signal();
        proceed.wait(kBound);
        ++finished;
    });
    q->async(item);
    ASSERT_TRUE(started.wait(kBound));
    item->cancel();
    proceed.signal();
    q->sync([] {});
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(item->isCancelled());
}

// No queue takes part: perform runs the block before it returns, and an item may be performed more
// than once.
TEST(DispatchWorkItem, PerformRunsTheBlockEachTime)
{
    int ran = 0;
    DispatchWorkItem item([&] { ++ran; });
    EXPECT_FALSE(item.isCancelled());
    item.perform();
    item.perform();
    EXPECT_EQ(ran, 2);
}

TEST(DispatchQueue, DelayedWorkRunsInDeadlineOrder)
{
    auto q = DispatchQueue::make("serial");
    std::vector<int> order;
    DispatchSemaphore done(0);
    // One common time for all deadlines, so that the two items at 4 ms are exactly equal.
    const DispatchTime now = std::chrono::steady_clock::now();
    // Asked for first but due last, so running in the order of asking would put 3 at the front. It
    // also signals the end, as nothing is due after it.
    q->asyncAfter(now + 6ms, [&] {
        order.push_back(3);
        done.signal();
    });
    q->asyncAfter(now + 2ms, [&] { order.push_back(1); });
    q->asyncAfter(now + 4ms, [&] { order.push_back(2); });
    q->asyncAfter(now + 4ms, [&] { order.push_back(22); }); // same deadline: order of asking
    q->asyncAfter(now - 1s, [&] { order.push_back(0); });   // already due
    ASSERT_TRUE(done.wait(kBound));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 22, 3}));
    EXPECT_GE(std::chrono::steady_clock::now(), now + 6ms);
}

TEST(DispatchQueue, DelayedWorkDoesNotRunBeforeItsDeadline)
{
    auto q = DispatchQueue::make("serial");
    std::atomic<bool> ran{false};
    const DispatchTime deadline = std::chrono::steady_clock::now() + 5ms;
    DispatchTime ran_at{};
    DispatchSemaphore done(0);
    q->asyncAfter(deadline, [&] {
        // Taken inside the block, so the comparison with the deadline does not depend on when the
        // test's thread wakes up.
        ran_at = std::chrono::steady_clock::now();
        ran = true;
        done.signal();
    });
    // Ordinary work meanwhile is not held up by the timer.
    bool immediate = false;
    // The block finds ran still false, because a pending timer does not occupy the serial queue.
    q->sync([&] { immediate = !ran.load(); });
    EXPECT_TRUE(immediate);
    ASSERT_TRUE(done.wait(kBound));
    EXPECT_GE(ran_at, deadline);
}

TEST(DispatchQueue, CancelledDelayedItemNeverRuns)
{
    auto q = DispatchQueue::make("serial");
    int ran = 0;
    auto item = std::make_shared<DispatchWorkItem>([&] { ++ran; });
    DispatchSemaphore later(0);
    const DispatchTime now = std::chrono::steady_clock::now();
    q->asyncAfter(now + 2ms, item);
    // Due after the cancelled item on the same serial queue. Once it has run, the item's turn has
    // passed, and a count of 0 is final.
    q->asyncAfter(now + 4ms, [&] { later.signal(); });
    item->cancel();
    ASSERT_TRUE(later.wait(kBound));
    EXPECT_EQ(ran, 0);
}

// Timers are not limited to serial queues; the semaphore shows that the block arrives without any
// other work on the queue.
TEST(DispatchQueue, DelayedWorkOnAConcurrentQueue)
{
    auto q = DispatchQueue::make("concurrent", DispatchQueue::Attributes::concurrent);
    DispatchSemaphore done(0);
    q->asyncAfter(std::chrono::steady_clock::now() + 1ms, [&] { done.signal(); });
    EXPECT_TRUE(done.wait(kBound));
}

// Leaving the scope drops the last references. The destructors have to run what is queued, 50 + 50
// blocks and one barrier, which makes 101, but must not wait for the timer an hour away. The
// one-minute limit tells the two apart.
TEST(DispatchQueue, DestructionRunsQueuedWorkDropsPendingTimersAndJoinsThreads)
{
    const std::size_t before = settled_thread_count();
    std::atomic<int> ran{0};
    std::atomic<bool> timer_ran{false};
    const auto start = std::chrono::steady_clock::now();
    {
        auto s = DispatchQueue::make("serial");
        auto c = DispatchQueue::make("concurrent", DispatchQueue::Attributes::concurrent);
        for (int i = 0; i < 50; ++i)
        {
            s->async([&] { ran.fetch_add(1); });
            c->async([&] { ran.fetch_add(1); });
        }
        c->asyncBarrier([&] { ran.fetch_add(1); });
        s->asyncAfter(std::chrono::steady_clock::now() + 1h, [&] { timer_ran = true; });
        EXPECT_GT(thread_count(), before);
    }
    EXPECT_EQ(ran.load(), 101);
    EXPECT_FALSE(timer_ran.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
    // The count is given time to fall, as the number of threads reported may lag behind the end of
    // the queues.
    EXPECT_TRUE(thread_count_drops_to(before));
}

// Threads are made when there is work for them, so making a queue must leave the count unchanged.
TEST(DispatchQueue, UnusedQueueStartsNoThread)
{
    const std::size_t before = settled_thread_count();
    auto q = DispatchQueue::make("idle", DispatchQueue::Attributes::concurrent);
    EXPECT_EQ(thread_count(), before);
}

TEST(DispatchQueue, DestroyedFromItsOwnTaskFinishesItsWork)
{
    for (auto kind : {DispatchQueue::Attributes::serial, DispatchQueue::Attributes::concurrent})
    {
        const std::size_t before = settled_thread_count();
        DispatchSemaphore done(0);
        DispatchSemaphore gate(0);
        std::atomic<bool> was_current{false};
        {
            auto q = DispatchQueue::make("self", kind);
            auto holder = std::make_shared<DispatchQueuePtr>(q);
            // The gate keeps this task from finishing until the barrier is queued and the test's
            // own reference is gone. The reset then destroys the queue from one of its own
            // threads, which cannot wait for itself to end.
            q->async([&gate, holder] {
                gate.wait(kBound);
                holder->reset(); // the last reference goes on this queue's own thread
            });
            // Still queued when the queue object is released, so the flag and the signal show that
            // the remaining work is carried out.
            q->asyncBarrier([&done, &was_current] {
                was_current = true;
                done.signal();
            });
            q.reset();
            gate.signal();
        }
        ASSERT_TRUE(done.wait(kBound));
        EXPECT_TRUE(was_current.load());
        EXPECT_TRUE(thread_count_drops_to(before));
    }
}

// The signal comes before the block is released, so the queue may still exist when the wait
// returns. That is why the thread count is awaited and not compared at once.
TEST(DispatchQueue, LastReferenceHeldByItsOwnTaskIsReleasedOnItsThread)
{
    const std::size_t before = settled_thread_count();
    DispatchSemaphore done(0);
    {
        auto q = DispatchQueue::make("self");
        // The task holds the queue; releasing the block after it ran destroys the queue.
        q->async([q, &done] { done.signal(); });
    }
    ASSERT_TRUE(done.wait(kBound));
    EXPECT_TRUE(thread_count_drops_to(before));
}

// A time-out may come late but not early. With 0 ms the call just looks at the count and returns.
TEST(DispatchSemaphore, WaitTimesOutWhenNotSignalled)
{
    DispatchSemaphore s(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.wait(3ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3ms);
    EXPECT_FALSE(s.wait(0ms));
}

// The count goes 2, 1, 0 and the third wait times out. Two signals bring it back to 2, and the
// next two waits use them up. The wait without a limit returns because one signal is still left
// for it.
TEST(DispatchSemaphore, CountsSignalsAndInitialValue)
{
    DispatchSemaphore s(2);
    EXPECT_TRUE(s.wait(0ms));
    EXPECT_TRUE(s.wait(0ms));
    EXPECT_FALSE(s.wait(1ms));
    s.signal();
    s.signal();
    EXPECT_TRUE(s.wait(1ms));
    s.wait();
    EXPECT_FALSE(s.wait(0ms));
}

TEST(DispatchSemaphore, OutOfRangeTimeOutMeansNoTimeOut)
{
    DispatchSemaphore s(0);
    auto q = DispatchQueue::make("signaller");
    q->asyncAfter(std::chrono::steady_clock::now() + 1ms, [&] { s.signal(); });
    // Adding this time-out to the present time would exceed what the clock can hold. It has to
    // mean waiting without limit; a sum that wrapped round would lie in the past and fail at once.
    EXPECT_TRUE(s.wait(std::chrono::milliseconds::max()));
    // The only signal has been used, and a negative time-out behaves like one that has already
    // passed.
    EXPECT_FALSE(s.wait(-5ms));
}

// The latest time the clock can express must not overflow on the way to a wait. The timer is still
// pending when the queue is destroyed at the end and is dropped there, so the test does not hang.
TEST(DispatchQueue, FarDeadlineIsKeptWithoutHoldingUpOtherWork)
{
    auto q = DispatchQueue::make("serial");
    std::atomic<bool> ran{false};
    q->asyncAfter(DispatchTime::max(), [&] { ran = true; });
    int other = 0;
    q->sync([&] { other = 1; });
    EXPECT_EQ(other, 1);
    EXPECT_FALSE(ran.load());
}

TEST(DispatchSemaphore, SignalFromAnotherThreadWakesTheWaiter)
{
    DispatchSemaphore s(0);
    auto q = DispatchQueue::make("signaller");
    // The delay gives the test's thread time to be waiting already, so the signal has to wake it
    // and is not just found in the count.
    q->asyncAfter(std::chrono::steady_clock::now() + 1ms, [&] { s.signal(); });
    EXPECT_TRUE(s.wait(kBound));
}

// The thread that calls dispatch_main takes over the main queue, and the value given to
// dispatch_main_quit becomes its result. The first five blocks may run on either thread, yet their
// order holds across the change. Block 99, queued after the quit, must still run and come last.
TEST(DispatchMain, RunsMainQueueWorkOnTheCallingThreadUntilQuit)
{
    auto main_queue = DispatchQueue::main();
    const std::thread::id here = std::this_thread::get_id();
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        main_queue->async([&order, i] { order.push_back(i); });
    // Work queued before the loop took over may still run on the queue's own thread; a
    // helper keeps asking until a task runs here, which then ends the loop.
    std::atomic<bool> ran_here{false};
    std::atomic<bool> current_there{false};
    std::thread helper([&] {
        for (int i = 0; i < 2000 && !ran_here; ++i)
        {
            DispatchSemaphore ran(0);
            main_queue->async([&] {
                if (std::this_thread::get_id() == here)
                {
                    ran_here = true;
                    current_there = main_queue->isCurrent();
                    dispatch_main_quit(7);
                    main_queue->async([&order] { order.push_back(99); }); // after the quit
                }
                ran.signal();
            });
            ran.wait(kBound);
            if (!ran_here)
                std::this_thread::sleep_for(1ms);
        }
        // After 2000 tries without success the loop is ended with another status, so the test
        // fails where it would otherwise hang in dispatch_main.
        if (!ran_here)
            dispatch_main_quit(-1);
    });
    const int status = dispatch_main();
    helper.join();
    EXPECT_EQ(status, 7);
    EXPECT_TRUE(ran_here.load());
    EXPECT_TRUE(current_there.load());
    // Work left after the quit goes on on the queue's own thread.
    main_queue->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

// A quit is remembered when no loop is running, so the first dispatch_main returns 3 without
// needing any work. The second must return 0: a request kept after its use would give 3 again.
TEST(DispatchMain, QuitBeforeTheLoopEndsItAtOnce)
{
    dispatch_main_quit(3);
    EXPECT_EQ(dispatch_main(), 3);
    // The request was used up: a later quit from main-queue work ends the next loop.
    DispatchQueue::main()->async([] { dispatch_main_quit(0); });
    EXPECT_EQ(dispatch_main(), 0);
}

TEST(DispatchMain, DelayedMainQueueWorkRunsInTheLoop)
{
    // A timer that fires before the loop took over runs on the queue's own thread; it
    // then arms itself again, until one runs here and ends the loop.
    const std::thread::id here = std::this_thread::get_id();
    auto main_queue = DispatchQueue::main();
    // Needs no lock, since it is changed by main queue blocks alone and these run one at a time.
    int tries = 0;
    // The function captures itself by reference to be able to arm itself again. It gives up with
    // status 1 when 1000 runs have been on another thread, so that the test ends in either case.
    std::function<void()> tick = [&] {
        if (std::this_thread::get_id() == here)
            dispatch_main_quit(0);
        else if (++tries < 1000)
            main_queue->asyncAfter(std::chrono::steady_clock::now() + 1ms, tick);
        else
            dispatch_main_quit(1);
    };
    main_queue->asyncAfter(std::chrono::steady_clock::now() + 1ms, tick);
    EXPECT_EQ(dispatch_main(), 0);
}

// No thread has called dispatch_main here, so the queue must run the block on a thread of its own.
TEST(DispatchMain, MainQueueWorksWithoutTheLoop)
{
    DispatchSemaphore done(0);
    DispatchQueue::main()->async([&] { done.signal(); });
    EXPECT_TRUE(done.wait(kBound));
}

TEST(DispatchMain, HandsBackOnlyAfterWorkStillRunningOnOtherQueuesHasEnded)
{
    // As a connection's queue at the program's end: let go by its own task, which still
    // runs when the loop is told to quit and releases what it held as it ends. Everything
    // the task uses is its own, so that it may outlive the test when the loop does not
    // wait for it.
    DispatchSemaphore running(0);
    DispatchSemaphore handedBack(0);
    const auto released = std::make_shared<std::atomic<bool>>(false);
    {
        auto q = DispatchQueue::make("finishing");
        // The deleter is the detector: it sets the flag when the last owner lets go, which is when
        // the task's block has been destroyed and not merely when its code has finished.
        const std::shared_ptr<int> held(new int(0), [released](int* p) {
            delete p;
            *released = true;
        });
        // The semaphores are captured by value, and the copies share one count: a signal on the
        // copy here ends the wait on the copy in the main queue's block. The lambda is mutable so
        // that it can reset its own q.
        q->async([q, held, running, handedBack]() mutable {
            running.signal();
            // Ends by itself after a moment, or as soon as the loop has handed back.
            handedBack.wait(5ms);
            q.reset();
        });
    }
    DispatchQueue::main()->async([running]() mutable {
        // Makes sure that the task is running before the quit is asked for; otherwise there would
        // be no work in progress to wait for.
        running.wait(kBound);
        dispatch_main_quit(4);
    });
    EXPECT_EQ(dispatch_main(), 4);
    // Read straight after the loop returned, with no wait of its own, so the flag is set only if
    // dispatch_main itself waited for the task.
    EXPECT_TRUE(released->load());
    handedBack.signal();
}
