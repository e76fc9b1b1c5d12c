// The core's clock: tick arithmetic, infinity, the monotonic source and event-loop timers.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "core/foundation/asio_timer.hpp"
#include "core/foundation/init_process.hpp"
#include "core/foundation/time.hpp"

using namespace quor;
using Duration = Time::Duration;

// Checks clock arithmetic in ticks of 1/1024 second, first on fixed values and then on the running
// clock and an asio timer. Durations and points in time share an infinite value that sums keep and
// that the timer conversion maps to the latest time point. The tests that read the running clock
// create InitProcess::Init first.
TEST(TimeDuration, ConvertsSecondsAndMilliseconds)
{
    EXPECT_EQ(Duration::seconds(3).raw(), 3072u);
    // Milliseconds are converted approximately. The values here fit a factor of 131/128 rounded
    // down: 1000 * 131 / 128 = 1023, one tick short of a second.
    EXPECT_EQ(Duration::milliseconds(1000).raw(), 1023u);
    EXPECT_EQ(Duration::milliseconds(128).raw(), 131u);
    EXPECT_EQ(Duration::milliseconds(0).raw(), 0u);
    EXPECT_EQ(Duration::seconds(3).to_seconds(), 3u);
    // 2046 / 1024 is just below 2 and is rounded down, so 2000 ms reads back as one second.
    EXPECT_EQ(Duration::milliseconds(2000).to_seconds(), 1u); // 2046 ticks
}

TEST(TimeDuration, InfinityAbsorbsAddition)
{
    const Time t(5000);
    EXPECT_TRUE((Time::infinite() + Duration::seconds(1)).is_infinite());
    EXPECT_TRUE((t + Duration::infinite()).is_infinite());
    EXPECT_TRUE((Duration::infinite() + Duration::seconds(2)).is_infinite());
    EXPECT_EQ((t + Duration::seconds(2)).raw(), 5000u + 2048u);
    EXPECT_EQ((Duration::seconds(1) + Duration::milliseconds(1000)).raw(), 2047u);
}

TEST(TimeDuration, DifferenceNeverGoesNegative)
{
    EXPECT_EQ((Time(3000) - Time(1000)).raw(), 2000u);
    // An earlier time minus a later one is clamped to zero.
    EXPECT_TRUE((Time(1000) - Time(3000)).is_zero());
    EXPECT_TRUE((Time::infinite() - Time(3000)).is_infinite());
}

TEST(TimeClock, TicksFromElapsedWallTime)
{
    EXPECT_EQ(Time::ticks_from(1, 0), 1024u);
    EXPECT_EQ(Time::ticks_from(1, 500000), 1536u);
    // 999999 * 1024 / 1000000 is 1023.99, rounded down, so a fraction never reaches the next full
    // second.
    EXPECT_EQ(Time::ticks_from(0, 999999), 1023u);
    EXPECT_EQ(Time::ticks_from(86400, 0), 88473600u);
}

TEST(TimeClock, NowStartsNearTheBaseAndNeverGoesBack)
{
    InitProcess::Init init;
    Time::reset_base();
    // With the base at the start of the current second, up to 1023 ticks may already have passed;
    // the limit of two seconds leaves room for a slow run.
    const Time t1 = Time::now();
    // The base is the start of the current wall-clock second.
    EXPECT_LT(t1.raw(), 2u * Time::prec);
    EXPECT_NEAR(double(t1.seconds_since_epoch()), double(::time(nullptr)), 1.0);
    const Time t2 = Time::now();
    EXPECT_GE(t2, t1);
}

TEST(AsioTimer, FiresOnTheCoresClock)
{
    InitProcess::Init init;
    asio::io_context io;
    AsioTimer timer(io);
    const Time due = Time::now() + Duration::binary_ms(2);
    timer.expires_at(AsioTimeClock::to_time_point(due));
    bool fired = false;
    // A wait that ends with an error, such as a cancelled one, leaves fired false.
    timer.async_wait([&](const asio::error_code& ec) { fired = !ec; });
    io.run();
    EXPECT_TRUE(fired);
    // The timer must not fire early as measured by the core's own clock, which checks the
    // conversion of due to a time point.
    EXPECT_GE(Time::now(), due);
    EXPECT_EQ(AsioTimeClock::to_time_point(Time::infinite()), AsioTimeClock::time_point::max());
}
