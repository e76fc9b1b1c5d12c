// Read sources on a socket pair: events while readable, one handler at a time, the cancel
// handler once after the last event, teardown from anywhere without stray threads.

#include "platform/Dispatch/dispatch.hpp"

#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/platform/thread_count.hpp"

using namespace platform;
using namespace platform::test;
using namespace std::chrono_literals;

namespace {

// Each test makes a source for one end of a socket pair, sets handlers, activates it and writes to
// the other end. The handlers run on a dispatch queue and report back through semaphores and
// atomics. They capture the test's locals by reference, so a test waits for the cancel handler,
// the last call a source makes, before those locals go. Cancelling happens explicitly or by
// dropping the last reference to an activated source. This bound limits the waits that are
// expected to succeed; waits that should time out use a few milliseconds or none.
constexpr auto kBound = 5000ms;

// The source watches fds_[0] and the test writes to fds_[1]. A value of -1 marks an end that the
// test has closed itself, so that TearDown does not close a number that may have been given out
// again.
class ReadSource : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Non-blocking mode is what lets drain stop: when the socket is empty, read returns -1
        // instead of waiting for more.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
    }
    void TearDown() override
    {
        if (fds_[0] >= 0)
            ::close(fds_[0]);
        if (fds_[1] >= 0)
            ::close(fds_[1]);
    }
    void send(const std::string& s) { ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Reads until the socket is empty or the other end is closed. Data left behind would keep the
    // descriptor readable and bring further events.
    std::string drain()
    {
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof(buf))) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
    int fds_[2] = {-1, -1};
};

} // namespace

TEST_F(ReadSource, EventHandlerRunsOnItsQueueWhenTheDescriptorIsReadable)
{
    auto q = DispatchQueue::make("source");
    auto source = DispatchSourceRead::make(fds_[0], q);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->handle(), fds_[0]);
    std::string got;
    DispatchSemaphore event(0), cancelled(0);
    source->setCancelHandler([&] { cancelled.signal(); });
    std::atomic<bool> on_queue{true};
    source->setEventHandler([&] {
        if (!q->isCurrent())
            on_queue = false;
        // A plain string is enough: handlers do not overlap, and the test reads it after the
        // cancel handler has run.
        got += drain();
        event.signal();
    });
    source->activate();
    send("hello");
    ASSERT_TRUE(event.wait(kBound));
    send("again");
    ASSERT_TRUE(event.wait(kBound));
    // This is the last reference, so the source is cancelled by its destruction and not by a call
    // to cancel.
    source.reset();
    ASSERT_TRUE(cancelled.wait(kBound));
    EXPECT_EQ(got, "helloagain");
    EXPECT_TRUE(on_queue.load());
}

TEST_F(ReadSource, HandlersNeverOverlapEvenOnAConcurrentQueue)
{
    // The handler reads one byte per call, so the descriptor stays readable while it runs.
    auto q = DispatchQueue::make("concurrent", DispatchQueue::Attributes::concurrent);
    auto source = DispatchSourceRead::make(fds_[0], q);
    std::atomic<int> active{0}, overlaps{0}, bytes{0};
    DispatchSemaphore all(0), cancelled(0);
    source->setCancelHandler([&] { cancelled.signal(); });
    source->setEventHandler([&] {
        // fetch_add returns the value before the addition, so anything but 0 means that another
        // handler is inside.
        if (active.fetch_add(1) != 0)
            overlaps.fetch_add(1);
        char c;
        // The 64th byte finds 63 in the counter, and 63 + 1 signals exactly once. A read that gets
        // nothing is not counted.
        if (::read(fds_[0], &c, 1) == 1 && bytes.fetch_add(1) + 1 == 64)
            all.signal();
        // Gives another thread the chance to enter while this handler is still counted as active.
        std::this_thread::yield();
        active.fetch_sub(1);
    });
    source->activate();
    send(std::string(64, 'x'));
    ASSERT_TRUE(all.wait(kBound));
    EXPECT_EQ(overlaps.load(), 0);
    source.reset();
    // The cancel handler comes after the last event handler returned: after it, nothing
    // touches this test's locals.
    ASSERT_TRUE(cancelled.wait(kBound));
}

TEST_F(ReadSource, CancelHandlerRunsOnceAfterTheRunningEventHandlerReturned)
{
    auto q = DispatchQueue::make("concurrent", DispatchQueue::Attributes::concurrent);
    auto source = DispatchSourceRead::make(fds_[0], q);
    DispatchSemaphore in_handler(0), release(0), cancelled(0);
    std::atomic<bool> handler_returned{false};
    std::atomic<bool> cancel_saw_return{false};
    std::atomic<int> cancel_calls{0};
    source->setEventHandler([&] {
        drain();
        in_handler.signal();
        // Keeps the handler running while the test cancels, so that the cancel handler has
        // something to wait for.
        release.wait(kBound);
        handler_returned = true;
    });
    source->setCancelHandler([&] {
        cancel_saw_return = handler_returned.load();
        cancel_calls.fetch_add(1);
        cancelled.signal();
    });
    source->activate();
    send("x");
    ASSERT_TRUE(in_handler.wait(kBound));
    source->cancel();
    source->cancel(); // twice changes nothing
    // The cancel handler waits for the running event handler.
    EXPECT_FALSE(cancelled.wait(2ms));
    send("more"); // no event after the cancel
    release.signal();
    ASSERT_TRUE(cancelled.wait(kBound));
    EXPECT_TRUE(cancel_saw_return.load());
    source.reset();
    // The barrier comes after all work queued so far, so a second cancel call or a late event
    // would have been counted by now.
    q->syncBarrier([] {});
    EXPECT_EQ(cancel_calls.load(), 1);
    // The one signal was used up by the wait before the cancel. Another would mean that "more" had
    // reached the event handler.
    EXPECT_FALSE(in_handler.wait(0ms));
}

TEST_F(ReadSource, EventHandlerMayCancelItsOwnSource)
{
    // What a reader does at end of stream.
    auto q = DispatchQueue::make("source");
    auto source = DispatchSourceRead::make(fds_[0], q);
    DispatchSemaphore cancelled(0);
    std::atomic<int> events{0};
    // The source owns its handler. A strong reference captured there would make the source keep
    // itself alive, and the reset at the end would not destroy it.
    std::weak_ptr<DispatchSourceRead> weak = source;
    source->setEventHandler([&, weak] {
        events.fetch_add(1);
        char buf[16];
        if (::read(fds_[0], buf, sizeof(buf)) == 0)
            if (auto s = weak.lock())
                s->cancel();
    });
    source->setCancelHandler([&] { cancelled.signal(); });
    source->activate();
    ::close(fds_[1]);
    fds_[1] = -1;
    ASSERT_TRUE(cancelled.wait(kBound));
    // End of stream leaves the descriptor readable for good, so without the cancel in the handler
    // the events would go on.
    EXPECT_EQ(events.load(), 1);
    source.reset();
}

TEST_F(ReadSource, DestroyingAnActivatedSourceCancelsItAndJoinsItsWatcher)
{
    auto q = DispatchQueue::make("source");
    q->sync([] {}); // the queue's thread exists before counting
    const std::size_t before = settled_thread_count();
    DispatchSemaphore cancelled(0);
    {
        auto source = DispatchSourceRead::make(fds_[0], q);
        source->setCancelHandler([&] { cancelled.signal(); });
        source->activate();
        // Activation is what starts the watcher thread, so the count has to rise above the one
        // taken before the source was made.
        EXPECT_GE(thread_count(), before + 1); // the watcher
    }
    EXPECT_TRUE(cancelled.wait(kBound));
    EXPECT_TRUE(thread_count_drops_to(before));
}

TEST_F(ReadSource, SourceDestroyedFromItsOwnEventHandlerEndsCleanly)
{
    auto q = DispatchQueue::make("source");
    q->sync([] {});
    const std::size_t before = settled_thread_count();
    DispatchSemaphore cancelled(0);
    // The handler owns the holder, the holder the source and the source the handler. The first
    // event breaks this circle by moving the pointer out; without that event the source would not
    // be destroyed.
    auto holder = std::make_shared<DispatchSourceReadPtr>(DispatchSourceRead::make(fds_[0], q));
    (*holder)->setCancelHandler([&] { cancelled.signal(); });
    (*holder)->setEventHandler([&, holder] {
        drain();
        // Dropping the last reference here must neither wait for this handler nor crash.
        DispatchSourceReadPtr last = std::move(*holder);
        last.reset();
    });
    (*holder)->activate();
    send("bye");
    ASSERT_TRUE(cancelled.wait(kBound));
    EXPECT_TRUE(thread_count_drops_to(before));
}

TEST_F(ReadSource, SourceDestroyedByOtherWorkOnItsQueueEndsCleanly)
{
    // An owner tearing down from a task on the same serial queue, while an event for the
    // source may already wait behind that task.
    auto q = DispatchQueue::make("source");
    auto source = DispatchSourceRead::make(fds_[0], q);
    DispatchSemaphore cancelled(0);
    std::atomic<int> events{0};
    source->setEventHandler([&] { events.fetch_add(1); });
    source->setCancelHandler([&] { cancelled.signal(); });
    source->activate();
    // The queue is serial, so while this task runs no handler of the source can. Data arrives, and
    // the source is destroyed before the event's turn comes.
    q->sync([&] {
        send("x");
        std::this_thread::sleep_for(2ms); // let the watcher queue an event behind us
        source.reset();
    });
    ASSERT_TRUE(cancelled.wait(kBound));
    EXPECT_EQ(events.load(), 0); // an event queued before the cancel does not call the handler
}

TEST_F(ReadSource, HandlerSetAfterActivationGetsTheWaitingData)
{
    auto q = DispatchQueue::make("source");
    auto source = DispatchSourceRead::make(fds_[0], q);
    DispatchSemaphore event(0), cancelled(0);
    source->setCancelHandler([&] { cancelled.signal(); });
    source->activate();
    // The bytes stay unread in the socket, so the descriptor is still readable when the handler is
    // finally set. No second write is needed to bring the event.
    send("early");
    std::this_thread::sleep_for(2ms); // readable with nobody to tell
    std::string got;
    source->setEventHandler([&] {
        got += drain();
        event.signal();
    });
    ASSERT_TRUE(event.wait(kBound));
    EXPECT_EQ(got, "early");
    source->cancel();
    ASSERT_TRUE(cancelled.wait(kBound));
}

TEST_F(ReadSource, ClosedDescriptorGivesNoEventsAndStillCancels)
{
    auto q = DispatchQueue::make("source");
    auto source = DispatchSourceRead::make(fds_[0], q);
    std::atomic<int> events{0};
    DispatchSemaphore cancelled(0);
    source->setEventHandler([&] { events.fetch_add(1); });
    source->setCancelHandler([&] { cancelled.signal(); });
    ::close(fds_[0]); // the owner's mistake: closed before the cancel
    fds_[0] = -1;
    // The descriptor was open when the source was made, so making it succeeded; the watching
    // starts on one that is already closed.
    source->activate();
    std::this_thread::sleep_for(2ms);
    source->cancel();
    ASSERT_TRUE(cancelled.wait(kBound));
    EXPECT_EQ(events.load(), 0);
}

TEST_F(ReadSource, CancelBeforeActivateRunsOnlyTheCancelHandler)
{
    auto q = DispatchQueue::make("source");
    auto source = DispatchSourceRead::make(fds_[0], q);
    std::atomic<int> events{0};
    DispatchSemaphore cancelled(0);
    source->setEventHandler([&] { events.fetch_add(1); });
    source->setCancelHandler([&] { cancelled.signal(); });
    // Data is already waiting, so an event would be due if activation took no notice of the
    // earlier cancel.
    send("x");
    source->cancel();
    source->activate();
    ASSERT_TRUE(cancelled.wait(kBound));
    // Lets anything queued before it on the serial queue finish, so a stray event would be
    // counted.
    q->sync([] {});
    EXPECT_EQ(events.load(), 0);
    source.reset();
}

TEST_F(ReadSource, NeverActivatedSourceDestroyedQuietly)
{
    auto q = DispatchQueue::make("source");
    std::atomic<int> calls{0};
    {
        auto source = DispatchSourceRead::make(fds_[0], q);
        source->setEventHandler([&] { calls.fetch_add(1); });
        // Both handlers add to the same counter, so 0 means that not even the cancel handler ran.
        // Destruction leads to a cancel call for activated sources, not for this one.
        source->setCancelHandler([&] { calls.fetch_add(1); });
    }
    q->sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ReadSource, DefaultsToTheGlobalQueue)
{
    auto source = DispatchSourceRead::make(fds_[0]);
    ASSERT_NE(source, nullptr);
    DispatchSemaphore event(0), cancelled(0);
    source->setCancelHandler([&] { cancelled.signal(); });
    std::atomic<bool> on_global{false};
    source->setEventHandler([&] {
        on_global = DispatchQueue::global()->isCurrent();
        drain();
        event.signal();
    });
    source->activate();
    send("x");
    ASSERT_TRUE(event.wait(kBound));
    EXPECT_TRUE(on_global.load());
    source->cancel();
    // The flag is set as soon as cancel returns; the cancel handler may still be on its way, which
    // is why the test waits for it.
    EXPECT_TRUE(source->isCancelled());
    source.reset();
    ASSERT_TRUE(cancelled.wait(kBound));
}

TEST_F(ReadSource, MakeFailsWhenATestAsksAndForABadDescriptor)
{
    // The request is used up by the next call, so the same descriptor works again right after the
    // failure. A descriptor of -1 is refused without any request.
    DispatchSourceRead::failNextMake();
    EXPECT_EQ(DispatchSourceRead::make(fds_[0]), nullptr);
    EXPECT_NE(DispatchSourceRead::make(fds_[0]), nullptr); // only the next one
    EXPECT_EQ(DispatchSourceRead::make(-1), nullptr);
}
