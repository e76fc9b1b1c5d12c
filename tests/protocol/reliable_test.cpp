// The reliability layer on its own: send and receive windows, acknowledgement blocks.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/protocol/reliable.hpp"

namespace quor {
namespace {

// A packet that remembers which message it was.
struct TestPacket
{
    int tag = -1;
    bool defined() const noexcept { return tag >= 0; }
    void reset() noexcept { tag = -1; }
};

using Send = ReliableSendTemplate<TestPacket>;
using Recv = ReliableRecvTemplate<TestPacket>;
using Duration = Time::Duration;

const Duration interval = Duration::seconds(1);

void send_n(Send& s, int n, const Time& now = Time(1))
{
    for (int i = 0; i < n; ++i)
    {
        ASSERT_TRUE(s.ready());
        Send::Message& m = s.send(now, interval);
        m.packet.tag = static_cast<int>(m.id());
    }
}

TEST(MessageWindow, RefByIdOutsideWindowThrows)
{
    struct M
    {
        bool e = false;
        bool erased() const { return e; }
        void erase() { e = true; }
    };
    MessageWindow<M> w(10, 4);
    EXPECT_NO_THROW(w.ref_by_id(13));
    EXPECT_EQ(w.size(), 4u);
    EXPECT_THROW(w.ref_by_id(14), MessageWindow<M>::message_window_ref_by_id);
    EXPECT_THROW(w.ref_by_id(9), MessageWindow<M>::message_window_ref_by_id);
}

// One numbered row per step: an action on a fresh send window of span 4 with ids 0..3
// in flight, and what the window looks like afterwards.
struct SendAckCase
{
    int line;
    std::vector<std::uint32_t> acks;
    std::uint32_t first_id;
    std::size_t unacked;
    bool ready;
};

TEST(ReliableSend, AcknowledgementsMoveTheWindowOnlyFromItsStart)
{
    const SendAckCase cases[] = {
        {1, {}, 0, 4, false},
        {2, {0}, 1, 3, true},
        {3, {1}, 0, 3, false},         // slot 1 freed, window waits for id 0
        {4, {1, 0}, 2, 2, true},       // then both leave together
        {5, {3, 2, 1, 0}, 4, 0, true}, // any order
        {6, {0, 0, 0}, 1, 3, true},    // repeats change nothing
        {7, {4}, 0, 4, false},         // never sent: ignored
        {8, {7, 100, 0xFFFFFFFF}, 0, 4, false},
    };
    for (const SendAckCase& c : cases)
    {
        SCOPED_TRACE(c.line);
        Send s(4);
        send_n(s, 4);
        EXPECT_FALSE(s.ready());
        for (std::uint32_t id : c.acks)
            s.ack(id);
        EXPECT_EQ(s.first_id(), c.first_id);
        EXPECT_EQ(s.n_unacked(), c.unacked);
        EXPECT_EQ(s.ready(), c.ready);
        EXPECT_EQ(s.next_id(), 4u);
    }
}

TEST(ReliableSend, AckOfIdNotSentYetInsideWindowIsIgnored)
{
    // Ids 0 and 1 sent: an ack of 2 (inside the window, never sent) must not make a
    // slot that a later real send would then find already erased.
    Send s(4);
    send_n(s, 2);
    s.ack(2);
    s.ack(3);
    s.ack(0);
    s.ack(1);
    EXPECT_EQ(s.first_id(), 2u);
    send_n(s, 4);
    EXPECT_EQ(s.n_unacked(), 4u);
    EXPECT_EQ(s.next_id(), 6u);
}

TEST(ReliableSend, FifthMessageWaitsForFirstAck)
{
    Send s(4);
    send_n(s, 4);
    EXPECT_FALSE(s.ready());
    s.ack(0);
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(s.send(Time(1), interval).id(), 4u);
}

TEST(ReliableSend, UntilRetransmitIsEarliestHeldMessage)
{
    Send s(4);
    EXPECT_TRUE(s.until_retransmit(Time(0)).is_infinite());
    s.send(Time(100), interval).packet.tag = 0;
    s.send(Time(300), interval).packet.tag = 1;
    EXPECT_EQ(s.until_retransmit(Time(100)).raw(), 1024u);
    EXPECT_EQ(s.until_retransmit(Time(2000)).raw(), 0u);
    s.ack(0);
    EXPECT_EQ(s.until_retransmit(Time(300)).raw(), 1024u);
    s.ack(1);
    EXPECT_TRUE(s.until_retransmit(Time(300)).is_infinite());
}

// Receive window of span 4: the ids offered in order, the result bits of each, and
// the ids delivered in order afterwards.
struct RecvCase
{
    int line;
    std::vector<std::uint32_t> offered;
    std::vector<unsigned int> results;
    std::vector<int> delivered;
};

std::vector<int> deliver(Recv& r)
{
    std::vector<int> out;
    while (r.ready())
    {
        out.push_back(r.next_sequenced().packet.tag);
        r.advance();
    }
    return out;
}

TEST(ReliableRecv, StoresAcknowledgesAndDeliversInOrder)
{
    constexpr unsigned AS = Recv::RECV_ACK | Recv::RECV_STORED;
    const RecvCase cases[] = {
        {1, {0, 1, 2}, {AS, AS, AS}, {0, 1, 2}},
        {2, {1, 2}, {AS, AS}, {}}, // waiting for 0
        {3, {3, 1, 2, 0}, {AS, AS, AS, AS}, {0, 1, 2, 3}},
        {4, {7}, {0}, {}}, // beyond the window: not acked
        {5, {4, 0}, {0, AS}, {0}},
        {6, {0, 0}, {AS, AS}, {0}}, // a repeat replaces the held copy
    };
    for (const RecvCase& c : cases)
    {
        SCOPED_TRACE(c.line);
        Recv r(4);
        std::vector<unsigned int> results;
        for (std::uint32_t id : c.offered)
        {
            TestPacket p{static_cast<int>(id)};
            results.push_back(r.receive(p, id));
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(deliver(r), c.delivered);
    }
}

TEST(ReliableRecv, RepeatOfDeliveredMessageIsAckedNotDelivered)
{
    Recv r(4);
    TestPacket p{0};
    r.receive(p, 0);
    EXPECT_EQ(deliver(r), std::vector<int>{0});
    TestPacket again{0};
    EXPECT_EQ(r.receive(again, 0), unsigned(Recv::RECV_ACK));
    EXPECT_TRUE(deliver(r).empty());
    EXPECT_TRUE(r.has(0));
    EXPECT_FALSE(r.has(1));
    TestPacket two{2};
    r.receive(two, 2);
    EXPECT_TRUE(r.has(2));
    EXPECT_FALSE(r.has(3));
}

TEST(ReliableAck, SixIdsMakeTwoBlocksOldestFirst)
{
    ReliableAck acks(4);
    for (std::uint32_t id = 10; id < 16; ++id)
        acks.push_back(id);

    unsigned char storage[64];
    Buffer first(storage, sizeof(storage), false);
    first.init_headroom(sizeof(storage));
    acks.prepend(first);
    const std::vector<unsigned char> expect_first = {4, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13};
    EXPECT_EQ(std::vector<unsigned char>(first.c_data(), first.c_data_end()), expect_first);

    Buffer second(storage, sizeof(storage), false);
    second.init_headroom(sizeof(storage));
    acks.prepend(second);
    const std::vector<unsigned char> expect_second = {2, 0, 0, 0, 14, 0, 0, 0, 15};
    EXPECT_EQ(std::vector<unsigned char>(second.c_data(), second.c_data_end()), expect_second);
    EXPECT_TRUE(acks.empty());

    Buffer none(storage, sizeof(storage), false);
    none.init_headroom(sizeof(storage));
    acks.prepend(none);
    EXPECT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], 0);
}

TEST(ReliableAck, ZeroMeansAsManyAsTheCountByteHolds)
{
    ReliableAck acks(0);
    EXPECT_EQ(acks.max_acks(), 255u);
}

// Random traffic over a lossy, repeating, reordering link against a model that just
// remembers every id: every message arrives exactly once and in order, the send
// window never passes an id that was not acknowledged, and acks are only ever for
// ids that were stored or delivered.
TEST(Reliable, RandomLossyLinkMatchesTrivialModel)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round)
    {
        Send s(4);
        Recv r(4);
        std::vector<std::pair<std::uint32_t, int>> link; // (id, tag) in flight
        std::set<std::uint32_t> acked_by_receiver;       // the model's view
        std::vector<int> delivered;
        const int total = 60;
        int produced = 0;
        for (int step = 0; step < 100000 && static_cast<int>(delivered.size()) < total; ++step)
        {
            const int action = static_cast<int>(rng() % 4);
            if (action == 0 && produced < total && s.ready())
            {
                Send::Message& m = s.send(Time(1), interval);
                m.packet.tag = produced++;
                link.emplace_back(m.id(), m.packet.tag);
            }
            else if (action == 1)
            {
                // "Retransmit" every held message, some of them lost on the way.
                for (auto& m : s)
                    if (m.held() && rng() % 3 != 0)
                        link.emplace_back(m.id(), m.packet.tag);
                // A link holds a few packets at most; the oldest are lost first.
                if (link.size() > 12)
                    link.erase(link.begin(), link.end() - 12);
            }
            else if (action == 2 && !link.empty())
            {
                const std::size_t i = rng() % link.size();
                auto [id, tag] = link[i];
                if (rng() % 2)
                    link.erase(link.begin() + static_cast<std::ptrdiff_t>(i)); // else: duplicated
                TestPacket p{tag};
                const unsigned int res = r.receive(p, id);
                if (res & Recv::RECV_ACK)
                {
                    acked_by_receiver.insert(id);
                    if (rng() % 4 != 0) // the ack itself may be lost
                        s.ack(id);
                }
                // The model: an id is acked iff it lies below the window's end.
                EXPECT_EQ((res & Recv::RECV_ACK) != 0, id < r.first_id() + 4);
                while (r.ready())
                {
                    delivered.push_back(r.next_sequenced().packet.tag);
                    r.advance();
                }
            }
            else if (action == 3)
            {
                s.ack(s.next_id() + static_cast<std::uint32_t>(rng() % 100)); // never sent
                for (std::uint32_t id = s.first_id(); id < s.next_id(); ++id)
                    if (!acked_by_receiver.count(id))
                    {
                        // A message the receiver never acknowledged is still held.
                        bool held = false;
                        for (auto& m : s)
                            held |= m.id() == id && m.held();
                        EXPECT_TRUE(held || id < s.first_id()) << id;
                    }
            }
        }
        ASSERT_EQ(static_cast<int>(delivered.size()), total) << "round " << round;
        for (int i = 0; i < total; ++i)
            EXPECT_EQ(delivered[static_cast<std::size_t>(i)], i);
    }
}

} // namespace
} // namespace quor
