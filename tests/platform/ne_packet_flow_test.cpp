// The packet flow: reads complete on the flow's queue with everything injected, in order;
// writes reach the sink or the write log, or fail when a test says so.

#include "platform/NetworkExtension/ne_packet_flow.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The longest wait for something that should happen. A passing test goes on as soon as the signal
// comes; the waits of a millisecond or two elsewhere are for things that must not happen, and
// those are spent in full.
constexpr auto kBound = 5000ms;

// What one completion delivered, along with the thread it ran on.
struct ReadResult
{
    std::vector<NSData> packets;
    std::vector<std::uint32_t> protocols;
    std::thread::id thread;
};

// Reads once and waits (bounded) for the completion.
std::optional<ReadResult> read_once(NEPacketTunnelFlow& flow, std::chrono::milliseconds wait = kBound)
{
    // The result and the semaphore are shared with the completion because a wait that times out
    // returns while the read is still pending. References to locals would dangle if the completion
    // ran later.
    auto result = std::make_shared<ReadResult>();
    auto done = std::make_shared<DispatchSemaphore>(0);
    flow.readPacketsWithCompletionHandler([result, done](std::vector<NSData> p, std::vector<std::uint32_t> f) {
        result->packets = std::move(p);
        result->protocols = std::move(f);
        result->thread = std::this_thread::get_id();
        // Signalled last, once all three fields are written, so the waiting thread can read them
        // without a lock.
        done->signal();
    });
    if (!done->wait(wait))
        return std::nullopt;
    return *result;
}

constexpr std::uint32_t kInet = 2;
constexpr std::uint32_t kInet6 = 30;

} // namespace

TEST(NEPacketTunnelFlow, ReadTakesEverythingInjectedBefore)
{
    auto flow = NEPacketTunnelFlow::make();
    flow->inject({{1, 2}, {3}}, {kInet, kInet6});
    flow->inject({{4}}, {kInet});
    const auto r = read_once(*flow);
    ASSERT_TRUE(r);
    // Two injects before the read arrive as a single batch of three packets, with the families in
    // matching positions.
    EXPECT_EQ(r->packets, (std::vector<NSData>{{1, 2}, {3}, {4}}));
    EXPECT_EQ(r->protocols, (std::vector<std::uint32_t>{kInet, kInet6, kInet}));
    // The completion must not run on the thread that asked for the read.
    EXPECT_NE(r->thread, std::this_thread::get_id());
    EXPECT_EQ(flow->readCount(), 1u);
}

TEST(NEPacketTunnelFlow, PendingReadCompletesOnInjectAndNotBefore)
{
    auto flow = NEPacketTunnelFlow::make();
    auto done = std::make_shared<DispatchSemaphore>(0);
    std::vector<NSData> got;
    flow->readPacketsWithCompletionHandler([&, done](std::vector<NSData> p, std::vector<std::uint32_t>) {
        got = std::move(p);
        done->signal();
    });
    EXPECT_FALSE(done->wait(2ms));
    // An empty inject must leave the read pending. Completing it with no packets would use up the
    // only handler.
    flow->inject({}, {}); // nothing to hand over yet
    EXPECT_FALSE(done->wait(1ms));
    flow->inject({{9, 9}}, {kInet});
    ASSERT_TRUE(done->wait(kBound));
    EXPECT_EQ(got, (std::vector<NSData>{{9, 9}}));
}

// Pushes 200 numbered packets from one thread while the completions keep asking for more, and
// checks that none is lost, doubled or moved.
TEST(NEPacketTunnelFlow, ReadAgainFromTheCompletionKeepsPacketsInOrder)
{
    // A reader that reads again from each completion, as a packet bridge does.
    auto flow = NEPacketTunnelFlow::make();
    std::mutex m;
    std::vector<std::uint8_t> seen;
    DispatchSemaphore all(0);
    // Declared before it is assigned because the function has to name itself: the inner completion
    // calls it through this variable.
    std::function<void()> read_next;
    // The reader takes a strong reference only for the length of each call, so a pending read does
    // not keep the flow alive.
    std::weak_ptr<NEPacketTunnelFlow> weak = flow;
    read_next = [&] {
        auto f = weak.lock();
        if (!f)
            return;
        f->readPacketsWithCompletionHandler([&](std::vector<NSData> packets, std::vector<std::uint32_t>) {
            bool finished = false;
            {
                std::lock_guard l(m);
                for (const NSData& p : packets)
                    seen.push_back(p.at(0));
                // Decided under the lock, acted on after it is released, so the mutex is not held
                // while the next read is requested. The values stop at 199 and fit in one byte.
                finished = seen.size() == 200;
            }
            if (finished)
                all.signal();
            else
                read_next();
        });
    };
    read_next();
    std::thread injector([&] {
        for (int i = 0; i < 200; ++i)
            flow->inject({{static_cast<std::uint8_t>(i)}}, {kInet});
    });
    injector.join();
    ASSERT_TRUE(all.wait(kBound));
    std::lock_guard l(m);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], static_cast<std::uint8_t>(i));
    EXPECT_GE(flow->readCount(), 1u);
    // The number of reads depends on timing. Packets that pile up between reads come in one batch,
    // so anything from 1 read to one per packet is right.
    EXPECT_LE(flow->readCount(), 200u);
}

TEST(NEPacketTunnelFlow, SecondReadWaitsBehindTheFirst)
{
    auto flow = NEPacketTunnelFlow::make();
    DispatchSemaphore done(0);
    std::mutex m;
    std::vector<int> order;
    for (int reader = 1; reader <= 2; ++reader)
        flow->readPacketsWithCompletionHandler([&, reader](std::vector<NSData> p, std::vector<std::uint32_t>) {
            std::lock_guard l(m);
            // Puts the reader and its batch size into one number: 12 is reader 1 with two packets,
            // 21 is reader 2 with one.
            order.push_back(reader * 10 + static_cast<int>(p.size()));
            done.signal();
        });
    flow->inject({{1}, {2}}, {kInet, kInet});
    ASSERT_TRUE(done.wait(kBound));
    // The first read took both packets, so the second must still be waiting here. It completes
    // only after the next inject.
    EXPECT_FALSE(done.wait(1ms));
    flow->inject({{3}}, {kInet});
    ASSERT_TRUE(done.wait(kBound));
    std::lock_guard l(m);
    EXPECT_EQ(order, (std::vector<int>{12, 21}));
    EXPECT_EQ(flow->readCount(), 2u);
}

TEST(NEPacketTunnelFlow, InjectWithoutAFamilyForEveryPacketKeepsOnlyThePaired)
{
    auto flow = NEPacketTunnelFlow::make();
    // Two packets but one family: the second packet has no partner and is dropped, while the first
    // is still delivered.
    flow->inject({{1}, {2}}, {kInet});
    const auto r = read_once(*flow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packets.size(), 1u);
    EXPECT_EQ(r->protocols.size(), 1u);
}

TEST(NEPacketTunnelFlow, WritesAreLoggedInOrder)
{
    auto flow = NEPacketTunnelFlow::make();
    EXPECT_TRUE(flow->writePackets({{1}, {2, 2}}, {kInet, kInet6}));
    EXPECT_TRUE(flow->writePackets({{3}}, {kInet}));
    // An empty write succeeds and adds no entry, so the log holds three packets from the two
    // writes before it.
    EXPECT_TRUE(flow->writePackets({}, {}));
    const auto w = flow->written();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].packet, (NSData{1}));
    EXPECT_EQ(w[1].packet, (NSData{2, 2}));
    EXPECT_EQ(w[1].protocol, kInet6);
    EXPECT_EQ(w[2].packet, (NSData{3}));
}

TEST(NEPacketTunnelFlow, WritesWithMismatchedFamiliesOrWhenFailingAreRefused)
{
    auto flow = NEPacketTunnelFlow::make();
    // Unlike inject, a write with unequal lists is refused as a whole. Not even the paired packet
    // {1} is logged, which is why {4} is the only entry at the end.
    EXPECT_FALSE(flow->writePackets({{1}, {2}}, {kInet}));
    flow->setWritesFail(true);
    EXPECT_FALSE(flow->writePackets({{1}}, {kInet}));
    flow->setWritesFail(false);
    EXPECT_TRUE(flow->writePackets({{4}}, {kInet}));
    const auto w = flow->written();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].packet, (NSData{4}));
}

TEST(NEPacketTunnelFlow, SinkReceivesWritesOnTheWritersThreadAndMayUseTheFlow)
{
    auto flow = NEPacketTunnelFlow::make();
    std::vector<NSData> sunk;
    std::thread::id sink_thread;
    // The flow stores the sink, so a strong reference captured in it would make the flow own
    // itself and never be freed.
    std::weak_ptr<NEPacketTunnelFlow> weak = flow;
    flow->setWriteSink([&](const std::vector<NSData>& p, const std::vector<std::uint32_t>& f) {
        sunk.insert(sunk.end(), p.begin(), p.end());
        sink_thread = std::this_thread::get_id();
        // Loop the packets back to the tunnel, as an echoing system would.
        if (auto fl = weak.lock())
            fl->inject(p, f);
    });
    // The sink has run by the time the write returns, and on this same thread, so sunk needs no
    // lock. Its call back into inject would lock up if the flow held a plain mutex around the
    // sink.
    EXPECT_TRUE(flow->writePackets({{5, 6}}, {kInet}));
    EXPECT_EQ(sunk, (std::vector<NSData>{{5, 6}}));
    EXPECT_EQ(sink_thread, std::this_thread::get_id());
    // With a sink in place, packets go there instead of to the write log.
    EXPECT_TRUE(flow->written().empty());
    const auto r = read_once(*flow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packets, (std::vector<NSData>{{5, 6}}));
    // The failure setting comes before the sink: the refused packet {7} never reaches it.
    flow->setWritesFail(true);
    EXPECT_FALSE(flow->writePackets({{7}}, {kInet}));
    EXPECT_EQ(sunk.size(), 1u);
}

TEST(NEPacketTunnelFlow, EmptyCompletionTakesNothing)
{
    auto flow = NEPacketTunnelFlow::make();
    // A read without a handler is counted but takes no packets, so {1} is still there for the next
    // read and the count ends at 2.
    flow->readPacketsWithCompletionHandler(nullptr);
    flow->inject({{1}}, {kInet});
    const auto r = read_once(*flow);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->packets.size(), 1u);
    EXPECT_EQ(flow->readCount(), 2u);
}

TEST(NEPacketTunnelFlow, FlowReleasedFromItsOwnCompletionEndsCleanly)
{
    // Lives outside the inner scope because the completion may run after that scope has ended.
    DispatchSemaphore done(0);
    {
        auto flow = NEPacketTunnelFlow::make();
        // The completion holds the last reference to the flow.
        flow->readPacketsWithCompletionHandler([flow, &done](std::vector<NSData>, std::vector<std::uint32_t>) mutable {
            // The test's own reference goes at the end of the scope, possibly before this line
            // runs. The flow can then be destroyed on its own queue, and its destructor must not
            // wait for the very call it is running in. The lambda is mutable so that it can reset
            // its copy.
            flow.reset();
            done.signal();
        });
        flow->inject({{1}}, {kInet});
    }
    EXPECT_TRUE(done.wait(kBound));
}
