// Packet ids: wire forms, the sender's generator and the receiver's replay window, the
// window checked by numbered tables of cases and by a randomised comparison against a
// trivial model that remembers every accepted id in a std::set.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "core/protocol/packet_id.hpp"
#include "tests/protocol/counting_stats.hpp"

namespace quor {
namespace {

constexpr int SHORT = PacketID::SHORT_FORM;
constexpr int LONG = PacketID::LONG_FORM;

PacketID pid(PacketID::id_type id, PacketID::time_type time = 0)
{
    PacketID p;
    p.id = id;
    p.time = time;
    return p;
}

// ---- wire forms

TEST(PacketID, WritesBothFormsBigEndianAtEitherEnd)
{
    unsigned char storage[32] = {};
    Buffer buf(storage, sizeof(storage), false);
    buf.init_headroom(16);
    buf.push_back(0xEE);

    pid(0x01020304, 0x1122334455667788).write(buf, LONG, true);
    pid(0x0A0B0C0D).write(buf, SHORT, false);
    const std::vector<unsigned char> expect = {0x01, 0x02, 0x03, 0x04, 0x55, 0x66, 0x77, 0x88, // id, time low 32
                                               0xEE, 0x0A, 0x0B, 0x0C, 0x0D};
    ASSERT_EQ(buf.size(), expect.size());
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buf.c_data()));
}

TEST(PacketID, ReadsBackTheTimeAsUnsigned32Bits)
{
    unsigned char bytes[] = {0x00, 0x00, 0x00, 0x07, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09};
    Buffer buf(bytes, sizeof(bytes), true);
    PacketID p;
    p.read(buf, LONG);
    EXPECT_EQ(p.id, 7u);
    EXPECT_EQ(p.time, 0xF0000001LL); // widened, never negative
    p.read(buf, SHORT);
    EXPECT_EQ(p.id, 9u);
    EXPECT_EQ(p.time, 0);
    EXPECT_TRUE(buf.empty());
}

TEST(PacketID, ShortInputRaisesUnderflowAndConsumesNothing)
{
    unsigned char bytes[] = {0, 0, 0, 1, 0, 0, 0, 0}; // the views below stop short of it
    for (const auto& [form, len] : {std::pair{SHORT, 3}, std::pair{LONG, 7}})
    {
        Buffer buf(bytes, static_cast<std::size_t>(len), true);
        PacketID p;
        try
        {
            p.read(buf, form);
            FAIL() << "no exception for form " << form;
        }
        catch (const BufferException& e)
        {
            EXPECT_EQ(e.status(), BufferException::buffer_underflow);
        }
        EXPECT_EQ(buf.size(), static_cast<std::size_t>(len));
    }
}

// ---- the sender

struct TestSend : PacketIDSend
{
    using PacketIDSend::PacketIDSend;
    void set_last_id(PacketID::id_type id) { id_ = id; }
};

TEST(PacketIDSend, NumbersFromOneWithTheSeriesTimeOfTheFirstId)
{
    PacketIDSend send(LONG);
    const PacketID a = send.next(1000);
    const PacketID b = send.next(1005);
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    EXPECT_EQ(a.time, 1000);
    EXPECT_EQ(b.time, 1000);
}

TEST(PacketIDSend, ShortFormRaisesOnWrapAndStaysExhausted)
{
    TestSend send(SHORT);
    send.next(1);
    send.set_last_id(0xFFFFFFFEu);
    EXPECT_EQ(send.next(2).id, 0xFFFFFFFFu);
    EXPECT_THROW(send.next(3), PacketIDSend::packet_id_wrap);
    // Handing out id 1 again would reuse a nonce of the key.
    EXPECT_THROW(send.next(4), PacketIDSend::packet_id_wrap);
    try
    {
        send.next(5);
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "packet_id_wrap");
    }
}

TEST(PacketIDSend, LongFormRestartsAtOneWithTheCurrentTime)
{
    TestSend send(LONG);
    send.next(100);
    send.set_last_id(0xFFFFFFFFu);
    const PacketID p = send.next(250);
    EXPECT_EQ(p.id, 1u);
    EXPECT_EQ(p.time, 250);
    EXPECT_EQ(send.next(300).time, 250);
}

TEST(PacketIDSend, WrapWarningStartsAtFF000000)
{
    TestSend send(SHORT);
    send.set_last_id(0xFEFFFFFEu);
    EXPECT_EQ(send.next(1).id, 0xFEFFFFFFu);
    EXPECT_FALSE(send.wrap_warning());
    EXPECT_EQ(send.next(1).id, 0xFF000000u);
    EXPECT_TRUE(send.wrap_warning());
}

// ---- the replay window

struct Step
{
    int n; // case number, shown on failure
    PacketID::id_type id;
    PacketID::time_type time;
    long now;
    bool commit;
    Error::Type expect;
};

class ReplayWindow : public ::testing::Test
{
  protected:
    void init(int form)
    {
        stats = new test::CountingStats();
        window.init(0, form, "DATA", 0, stats);
    }

    void run(const std::vector<Step>& steps)
    {
        for (const Step& s : steps)
            EXPECT_EQ(window.do_test_add(pid(s.id, s.time), s.now, s.commit), s.expect)
                << "case " << s.n << ": id " << s.id << " time " << s.time << " now " << s.now;
    }

    // Commits ids first..last at time now, all expected to pass.
    void accept_range(PacketID::id_type first, PacketID::id_type last, long now)
    {
        for (PacketID::id_type id = first; id <= last; ++id)
            ASSERT_EQ(window.do_test_add(pid(id), now, true), Error::SUCCESS) << id;
    }

    test::CountingStats::Ptr stats;
    PacketIDReceive window;
};

constexpr auto OK = Error::SUCCESS;
constexpr auto INVALID = Error::PKTID_INVALID;
constexpr auto BACKTRACK = Error::PKTID_BACKTRACK;
constexpr auto EXPIRE = Error::PKTID_EXPIRE;
constexpr auto REPLAY = Error::PKTID_REPLAY;
constexpr auto TIME_BACKTRACK = Error::PKTID_TIME_BACKTRACK;

TEST_F(ReplayWindow, InOrderOutOfOrderAndReplayedIds)
{
    init(SHORT);
    run({
        {1, 1, 0, 10, true, OK},
        {2, 0, 0, 10, true, INVALID},
        {3, 2, 0, 10, true, OK},
        {4, 3, 0, 10, true, OK},
        {5, 2, 0, 10, true, REPLAY},
        {6, 3, 0, 10, true, REPLAY},
        {7, 7, 0, 10, true, OK}, // jump over 4, 5, 6
        {8, 5, 0, 10, true, OK},
        {9, 4, 0, 10, true, OK},
        {10, 6, 0, 10, true, OK},
        {11, 4, 0, 10, true, REPLAY},
        {12, 5, 0, 10, true, REPLAY},
        {13, 6, 0, 10, true, REPLAY},
        {14, 7, 0, 10, true, REPLAY},
        {15, 8, 0, 10, true, OK},
        {16, 0xFFFFFFFF, 0, 10, true, OK}, // a jump beyond the history clears it
        {17, 8, 0, 10, true, BACKTRACK},
        {18, 0xFFFFFFFF - 2047, 0, 10, true, OK}, // d = 2047: the oldest id covered
        {19, 0xFFFFFFFF - 2048, 0, 10, true, BACKTRACK},
    });
}

TEST_F(ReplayWindow, SpanCoversExactly2048Ids)
{
    init(SHORT);
    accept_range(1, 1, 0);
    run({
        {1, 3000, 0, 0, true, OK},
        {2, 952, 0, 0, true, BACKTRACK}, // d = 2048
        {3, 953, 0, 0, true, OK},        // d = 2047, bit clear
        {4, 953, 0, 0, true, REPLAY},
        {5, 2999, 0, 0, true, OK},
    });
}

TEST_F(ReplayWindow, LongJumpLeavesOnlyTheNewIdMarked)
{
    init(SHORT);
    accept_range(1, 10, 0);
    run({{1, 5000, 0, 0, true, OK}});
    for (PacketID::id_type id = 2953; id <= 4999; ++id)
        ASSERT_EQ(window.do_test_add(pid(id), 0, true), OK) << id;
    for (PacketID::id_type id = 2953; id <= 5000; ++id)
        ASSERT_EQ(window.do_test_add(pid(id), 0, true), REPLAY) << id;
    run({
        {2, 2952, 0, 0, true, BACKTRACK},
        {3, 10, 0, 0, true, BACKTRACK},
    });
}

TEST_F(ReplayWindow, ShortJumpClearsTheSkippedBitsAcrossTheRingEdge)
{
    init(SHORT);
    // Walk the head around the ring several times so that later jumps straddle the
    // wrap point of the bit array, then check every skipped id is free exactly once.
    accept_range(1, 5000, 0);
    run({{1, 5100, 0, 0, true, OK}});
    for (PacketID::id_type id = 5001; id < 5100; ++id)
        ASSERT_EQ(window.do_test_add(pid(id), 0, true), OK) << id;
    for (PacketID::id_type id = 5100 - 2047; id <= 5100; ++id)
        ASSERT_EQ(window.do_test_add(pid(id), 0, false), REPLAY) << id;
}

TEST_F(ReplayWindow, PauseOfThirtySecondsFreezesEverythingSeen)
{
    init(SHORT);
    run({
        {1, 1, 0, 100, true, OK},
        {2, 2, 0, 100, true, OK},
        {3, 6, 0, 100, true, OK},     // 3, 4, 5 outstanding
        {4, 3, 0, 129, true, OK},     // 29 s later: still open
        {5, 4, 0, 159, true, EXPIRE}, // 30 s after the last test: the floor rises to 6
        {6, 5, 0, 159, false, EXPIRE},
        {7, 7, 0, 159, true, OK},     // above the floor: unaffected
        {8, 6, 0, 159, true, EXPIRE}, // at the floor, bit set: expiry is checked first
        {9, 10, 0, 160, true, OK},
        {10, 8, 0, 160, true, OK},     // the floor moved only once: 8 is above it
        {11, 9, 0, 190, true, EXPIRE}, // another 30 s pause: the floor rises to 10
        {12, 11, 0, 190, true, OK},
    });
    EXPECT_EQ(window.floor(), 10u);
}

TEST_F(ReplayWindow, TestWithoutCommitChangesNothingButTheExpiry)
{
    init(SHORT);
    run({
        {1, 1, 0, 0, false, OK},
        {2, 1, 0, 0, false, OK},
        {3, 5, 0, 0, false, OK},
        {4, 1, 0, 0, true, OK},
        {5, 1, 0, 0, false, REPLAY},
        {6, 3, 0, 0, false, OK},
        {7, 3, 0, 0, false, OK},
        {8, 3, 0, 0, true, OK},
        {9, 2, 0, 0, false, OK},
        {10, 3, 0, 0, false, REPLAY},
    });
    EXPECT_EQ(window.highest(), 3u);
}

TEST_F(ReplayWindow, LongFormRefusesOlderSeriesAndRestartsOnNewer)
{
    init(LONG);
    run({
        {1, 1, 1000, 0, true, OK},
        {2, 2, 1000, 0, true, OK},
        {3, 3, 999, 0, true, TIME_BACKTRACK},
        {4, 1, 1001, 0, false, OK},    // a newer series passes a pre-check ...
        {5, 2, 1000, 0, true, REPLAY}, // ... without touching the window
        {6, 1, 1001, 0, true, OK},     // committing it starts over at id 1
        {7, 3, 1000, 0, true, TIME_BACKTRACK},
        {8, 1, 1001, 0, true, REPLAY},
        {9, 2, 1001, 0, true, OK},
    });
}

TEST_F(ReplayWindow, RefusalsAreCountedOnceEach)
{
    init(SHORT);
    EXPECT_TRUE(window.test_add(pid(1), 0, true));
    EXPECT_FALSE(window.test_add(pid(1), 0, true));
    EXPECT_FALSE(window.test_add(pid(0), 0, true));
    EXPECT_TRUE(window.test_add(pid(2), 0, false));
    EXPECT_EQ(stats->count(Error::PKTID_REPLAY), 1u);
    EXPECT_EQ(stats->count(Error::PKTID_INVALID), 1u);
    EXPECT_EQ(stats->total(), 2u);
}

TEST_F(ReplayWindow, ReadsIdsInItsOwnForm)
{
    init(LONG);
    unsigned char bytes[] = {0, 0, 0, 5, 0, 0, 0x10, 0, 0xAB};
    Buffer buf(bytes, sizeof(bytes), true);
    const PacketID p = window.read_next(buf);
    EXPECT_EQ(p.id, 5u);
    EXPECT_EQ(p.time, 0x1000);
    EXPECT_EQ(buf.size(), 1u);
    EXPECT_EQ(window.name(), "DATA");
}

TEST(ReplayWindowUninitialised, RaisesUntilInit)
{
    PacketIDReceive window;
    unsigned char bytes[4] = {0, 0, 0, 1};
    Buffer buf(bytes, sizeof(bytes), true);
    EXPECT_THROW(window.read_next(buf), PacketIDReceive::packet_id_not_initialized);
    EXPECT_THROW(window.do_test_add(pid(1), 0, true), PacketIDReceive::packet_id_not_initialized);
    try
    {
        window.do_test_add(pid(1), 0, true);
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "packet_id_not_initialized");
    }
    window.init(0, SHORT, "DATA", 1, SessionStats::Ptr());
    EXPECT_TRUE(window.test_add(pid(1), 0, true));
    EXPECT_FALSE(window.test_add(pid(1), 0, true)); // no stats: refused, nothing counted
}

TEST_F(ReplayWindow, InitStartsTheWindowOver)
{
    init(SHORT);
    accept_range(1, 100, 0);
    window.init(0, SHORT, "DATA", 0, stats);
    run({{1, 1, 0, 0, true, OK}, {2, 50, 0, 0, true, OK}});
}

// The trivial model: every accepted id in a set; the window's history reaches back
// min(2048, highest) ids in the short form.
class ReplayModel
{
  public:
    Error::Type test_add(PacketID::id_type id, long now, bool commit)
    {
        if (now >= expire_)
            floor_ = highest_;
        expire_ = now + 30;
        if (id == 0)
            return INVALID;
        if (id > highest_)
        {
            if (commit)
            {
                highest_ = id;
                seen_.insert(id);
            }
            return OK;
        }
        const PacketID::id_type span = std::min<PacketID::id_type>(2048, highest_);
        if (highest_ - id >= span)
            return BACKTRACK;
        if (id <= floor_)
            return EXPIRE;
        if (seen_.count(id))
            return REPLAY;
        if (commit)
            seen_.insert(id);
        return OK;
    }

  private:
    std::set<PacketID::id_type> seen_;
    PacketID::id_type highest_ = 0;
    PacketID::id_type floor_ = 0;
    long expire_ = 0;
};

TEST_F(ReplayWindow, AgreesWithTheTrivialModelOnRandomTraffic)
{
    for (unsigned seed = 1; seed <= 8; ++seed)
    {
        init(SHORT);
        ReplayModel model;
        std::mt19937 rng(seed);
        PacketID::id_type next = 1;
        long now = 1000;
        for (int i = 0; i < 40000; ++i)
        {
            PacketID::id_type id = 0;
            switch (rng() % 10)
            {
            case 0: // a jump, sometimes beyond the history
                id = next + rng() % (rng() % 4 == 0 ? 5000 : 60);
                break;
            case 1:
            case 2: // old or replayed, near the edge of the history
                id = next > 2100 ? next - 1 - rng() % 2100 : 1 + rng() % next;
                break;
            case 3: id = rng() % 50 == 0 ? 0 : 1 + rng() % next; break;
            default: // mostly in order, a little reordered
                id = next + rng() % 3;
                break;
            }
            if (rng() % 500 == 0)
                now += 25 + rng() % 10; // pauses around the 30 s expiry
            const bool commit = rng() % 4 != 0;
            const Error::Type expect = model.test_add(id, now, commit);
            ASSERT_EQ(window.do_test_add(pid(id), now, commit), expect)
                << "seed " << seed << " step " << i << " id " << id;
            if (expect == OK && commit && id >= next)
                next = id + 1;
        }
    }
}

} // namespace
} // namespace quor
