// Process set-up, descriptor holder, platform banner, tunnel layer and the log slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/foundation/base64.hpp"
#include "core/foundation/init_process.hpp"
#include "core/foundation/layer.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/platform_string.hpp"
#include "core/foundation/scoped_fd.hpp"
#include "core/foundation/time.hpp"

#include "tests/support/test_helpers.hpp"

using namespace quor;

TEST(InitProcess, TakesTheClockBaseWhenTheFirstInitIsMade)
{
    Time::base_ = 0;
    {
        InitProcess::Init first;
        EXPECT_NE(Time::base_.load(), 0);
        Time::base_ = 1;
        InitProcess::Init second; // shares the running set-up
        EXPECT_EQ(Time::base_.load(), 1);
    }
    InitProcess::Init again; // the last one went: a new set-up
    EXPECT_GT(Time::base_.load(), 1);
}

// A connection thread keeps reading the clock while the caller's thread drops its last
// set-up and makes a new one, which takes the base again.
TEST(InitProcess, ClockStaysReadableWhileAnotherThreadRetakesTheBase)
{
    {
        InitProcess::Init first;
    }
    std::atomic<bool> done{false};
    std::atomic<long> bad{0};
    std::thread reader([&] {
        while (!done.load())
        {
            const std::int64_t wall = Time::now().seconds_since_epoch();
            const std::int64_t real = ::time(nullptr);
            if (wall < real - 2 || wall > real + 2)
                ++bad;
        }
    });
    for (int i = 0; i < 200; ++i)
    {
        InitProcess::Init init;
    }
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(InitProcess, Base64StaysUsableWithoutASetUp)
{
    {
        InitProcess::Init init;
    }
    ASSERT_NE(base64, nullptr);
    ASSERT_NE(base64_urlsafe, nullptr);
    EXPECT_EQ(base64->encode(std::string("ab")), "YWI=");
    EXPECT_EQ(base64_urlsafe->encode(std::string("ab")), "YWI.");
}

namespace {

class RecordingFD : public ScopedFD
{
  public:
    using ScopedFD::ScopedFD;
    ~RecordingFD() override { close_with_errno(); }
    std::vector<int> errors;

  protected:
    void post_close(int error) override { errors.push_back(error); }
};

} // namespace

TEST(ScopedFD, ClosesOnceAndReportsTheCloseError)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    RecordingFD fd(fds[0]);
    EXPECT_EQ(fd.close_with_errno(), 0);
    EXPECT_EQ(fd(), -1);
    EXPECT_EQ(fd.close_with_errno(), 0);
    EXPECT_EQ(fd.errors, std::vector<int>{0});

    RecordingFD none(-1);
    EXPECT_EQ(none.close_with_errno(), 0);
    EXPECT_TRUE(none.errors.empty());

    RecordingFD stale(1000000);
    EXPECT_EQ(stale.close_with_errno(), EBADF);
    EXPECT_EQ(stale.errors, std::vector<int>{EBADF});
}

TEST(ScopedFD, DestructorClosesTheDescriptor)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        ScopedFD a(fds[0]);
        ScopedFD b(fds[1]);
    }
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

TEST(PlatformString, BuildsTheBanner)
{
    EXPECT_EQ(platform_string(), "VPN core 3.6.1 mac x86_64 64-bit");
    EXPECT_EQ(platform_string("Kelvrin", "2.0"), "Kelvrin 2.0/3.6.1 mac x86_64 64-bit");
    EXPECT_EQ(platform_string("Kelvrin", ""), "Kelvrin 3.6.1 mac x86_64 64-bit");
}

TEST(Layer, MapsValuesNamesAndRejectsOthers)
{
    EXPECT_EQ(Layer::from_value(0)(), Layer::UNDEF_LAYER);
    EXPECT_EQ(Layer::from_value(2).str(), std::string("OSI_LAYER_2"));
    EXPECT_EQ(Layer::from_value(3).value(), 3);
    EXPECT_EQ(Layer().str(), std::string("UNDEF_LAYER"));
    for (int bad : {1, 4, -1})
    {
        try
        {
            Layer::from_value(bad);
            FAIL() << bad;
        }
        catch (const Exception& e)
        {
            EXPECT_STREQ(e.what(), "Layer: unrecognized layer value");
        }
    }
    const Layer odd(static_cast<Layer::Type>(7));
    EXPECT_THROW(odd.str(), Exception);
    try
    {
        odd.value();
        FAIL();
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.what(), "Layer: unrecognized layer type");
    }
}

namespace {

using Collect = test::CollectingLog;

struct CountsFormatting
{
    int* count;
};
std::ostream& operator<<(std::ostream& os, const CountsFormatting& c)
{
    ++*c.count;
    return os << "x";
}

} // namespace

TEST(Log, GoesToTheThreadsReceiverOnly)
{
    Collect mine;
    int formatted = 0;
    QUOR_LOG("dropped " << CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);
    {
        Log::Context ctx(&mine);
        QUOR_LOG("value " << 42 << ' ' << CountsFormatting{&formatted});
        std::thread other([] { QUOR_LOG("other thread"); });
        other.join();
    }
    QUOR_LOG("after");
    EXPECT_EQ(mine.lines, std::vector<std::string>{"value 42 x\n"});
    EXPECT_EQ(formatted, 1);
}

TEST(Log, NestedContextGivesTheSlotBackToTheOuterReceiver)
{
    Collect outer;
    Collect inner;
    {
        Log::Context outer_ctx(&outer);
        QUOR_LOG("one");
        {
            Log::Context inner_ctx(&inner);
            QUOR_LOG("two");
        }
        QUOR_LOG("three");
    }
    QUOR_LOG("dropped");
    EXPECT_EQ(outer.lines, (std::vector<std::string>{"one\n", "three\n"}));
    EXPECT_EQ(inner.lines, std::vector<std::string>{"two\n"});
    EXPECT_EQ(Log::global_log, nullptr);
}
