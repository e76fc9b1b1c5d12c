// Session statistics: counter names, counting, and the base error hook.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/protocol/session_stats.hpp"
#include "tests/protocol/counting_stats.hpp"

namespace quor {
namespace {

TEST(SessionStats, CounterNamesFollowTheirIndices)
{
    // The order must match the counter indices. The loop below runs to N_STATS over this array, so
    // a new counter needs its name added here too.
    const char* expected[] = {"BYTES_IN",     "BYTES_OUT",     "PACKETS_IN",     "PACKETS_OUT",
                              "TUN_BYTES_IN", "TUN_BYTES_OUT", "TUN_PACKETS_IN", "TUN_PACKETS_OUT"};
    for (std::size_t i = 0; i < SessionStats::N_STATS; ++i)
        EXPECT_STREQ(SessionStats::stat_name(i), expected[i]) << i;
    EXPECT_STREQ(SessionStats::stat_name(4), "TUN_BYTES_IN");
    // N_STATS is one past the last counter and gets the fallback name.
    EXPECT_STREQ(SessionStats::stat_name(SessionStats::N_STATS), "UNKNOWN_STATS_TYPE");
}

TEST(SessionStats, StartsAtZeroAndAddsToEachCounterSeparately)
{
    SessionStats::Ptr stats(new SessionStats());
    for (std::size_t i = 0; i < SessionStats::N_STATS; ++i)
        EXPECT_EQ(stats->get_stat(i), 0u);
    EXPECT_EQ(stats->last_packet_received().raw(), 0u);

    stats->inc_stat(SessionStats::BYTES_IN, 1500);
    stats->inc_stat(SessionStats::BYTES_IN, 40);
    stats->inc_stat(SessionStats::TUN_PACKETS_OUT, 1);
    stats->inc_stat(SessionStats::N_STATS, 99); // out of range: ignored
    // The two additions sum to 1500 + 40, while BYTES_OUT, never touched, must still read 0.
    EXPECT_EQ(stats->get_stat(SessionStats::BYTES_IN), 1540u);
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_PACKETS_OUT), 1u);
    EXPECT_EQ(stats->get_stat(SessionStats::BYTES_OUT), 0u);
    // Reading out of range gives 0, which also shows that the 99 above was not stored.
    EXPECT_EQ(stats->get_stat(SessionStats::N_STATS), 0u);

    // Time is built from a raw count, and raw() must hand back the same 5120.
    stats->update_last_packet_received(Time(5 * 1024));
    EXPECT_EQ(stats->last_packet_received().raw(), 5u * 1024);
}

TEST(SessionStats, BaseIgnoresErrorsWhileASubclassCountsThem)
{
    SessionStats::Ptr base(new SessionStats());
    const std::string text = "detail";
    base->error(Error::COMPRESS_ERROR, &text); // nothing to observe, nothing to crash
    // A code past the last error must be accepted as well, and the text argument may be left out.
    base->error(Error::N_ERRORS + 5);

    test::CountingStats::Ptr counting(new test::CountingStats());
    // Both pointers share one object, so errors reported through the base type reach the subclass
    // and can be read back through counting.
    SessionStats::Ptr as_base(counting);
    as_base->error(Error::PKTID_REPLAY);
    as_base->error(Error::PKTID_REPLAY, &text);
    EXPECT_EQ(counting->count(Error::PKTID_REPLAY), 2u);
    // Only the second call passed a text, so that is the one remembered.
    EXPECT_EQ(counting->last_text, "detail");
    // The packet path reports from noexcept code: no override may throw at it.
    static_assert(noexcept(as_base->error(Error::PKTID_REPLAY)));
}

TEST(SessionStats, CountersStayWholeUnderConcurrentReaders)
{
    SessionStats::Ptr stats(new SessionStats());
    constexpr int N = 20000;
    // The main thread is the only writer and only adds, so the reader must never see a value fall.
    // A half-written counter could look like a drop.
    std::thread reader([&] {
        SessionStats::count_t last = 0;
        for (int i = 0; i < N; ++i)
        {
            const SessionStats::count_t now = stats->get_stat(SessionStats::BYTES_OUT);
            ASSERT_GE(now, last);
            last = now;
        }
    });
    for (int i = 0; i < N; ++i)
        stats->inc_stat(SessionStats::BYTES_OUT, 3);
    // The reader uses stats by reference, so it must finish before the pointer goes out of scope.
    // The total is then 3 * 20000 = 60000.
    reader.join();
    EXPECT_EQ(stats->get_stat(SessionStats::BYTES_OUT), 3u * N);
}

} // namespace
} // namespace quor
