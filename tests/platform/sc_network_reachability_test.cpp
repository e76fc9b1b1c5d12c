// Reachability references read injected flags and report changes once scheduled on the
// main run loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>

#include "platform/Dispatch/dispatch.hpp"
#include "platform/SystemConfiguration/sc_network_reachability.hpp"

namespace platform {
namespace {

// Takes reachability references through their life: created for an IPv4 address, read, given a
// callback, scheduled on the main run loop, unscheduled and released. SCNetworkReachabilitySystem
// plays the system side and injects the flags for an address. Notifications arrive through the
// main queue, so a test drains that queue after a change before it looks at the counters. The
// system side and the call count are process-wide, so the fixture resets them before each test.
sockaddr_in address(std::uint32_t hostOrder)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The socket structure wants network byte order, while setFlags() takes the host-order number,
    // so tests pass the same constant to both.
    a.sin_addr.s_addr = htonl(hostOrder);
    return a;
}

SCNetworkReachabilityRef create(std::uint32_t hostOrder)
{
    const sockaddr_in a = address(hostOrder);
    return SCNetworkReachabilityCreateWithAddress(nullptr, reinterpret_cast<const sockaddr*>(&a));
}

// The main queue runs blocks in order, so once this one has run, notifications queued earlier have
// run too. That also makes a count of zero meaningful. The wait is bounded, so a stuck queue fails
// the test instead of hanging it.
void drainMainQueue()
{
    DispatchSemaphore done(0);
    DispatchQueue::main()->async([&] { done.signal(); });
    ASSERT_TRUE(done.wait(std::chrono::seconds(5)));
}

// Atomic because the callback may run on another thread than the test.
std::atomic<int> calls{0};
std::atomic<SCNetworkReachabilityFlags> lastFlags{0};

// The info pointer is the one from the context and must point to an int that lives as long as
// notifications can arrive.
void callback(SCNetworkReachabilityRef, SCNetworkReachabilityFlags flags, void* info)
{
    calls += 1;
    lastFlags = flags;
    *static_cast<int*>(info) += 1;
}

class Reachability : public testing::Test
{
  protected:
    void SetUp() override
    {
        SCNetworkReachabilitySystem::reset();
        calls = 0;
    }
    void TearDown() override { SCNetworkReachabilitySystem::reset(); }
};

TEST_F(Reachability, FlagsAreWhatTheSystemSideSetForTheAddress)
{
    SCNetworkReachabilityRef r = create(0xA9FE0000);
    ASSERT_NE(r, nullptr);
    // Starts with a value that is not expected, so the 0 below proves that the call wrote it.
    SCNetworkReachabilityFlags f = 99;
    ASSERT_TRUE(SCNetworkReachabilityGetFlags(r, &f));
    EXPECT_EQ(f, 0u);
    SCNetworkReachabilitySystem::setFlags(0xA9FE0000,
                                          kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsDirect);
    ASSERT_TRUE(SCNetworkReachabilityGetFlags(r, &f));
    EXPECT_EQ(f, kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsDirect);
    SCNetworkReachabilitySystem::setFlagsUnreadable(true);
    EXPECT_FALSE(SCNetworkReachabilityGetFlags(r, &f));
    CFRelease(r);
}

TEST_F(Reachability, ScheduledReferencesHearOfChangesOnTheMainRunLoop)
{
    SCNetworkReachabilityRef r = create(0);
    int hits = 0;
    SCNetworkReachabilityContext context;
    context.info = &hits;
    ASSERT_TRUE(SCNetworkReachabilitySetCallback(r, &callback, &context));
    SCNetworkReachabilitySystem::setFlags(0, kSCNetworkReachabilityFlagsReachable);
    drainMainQueue();
    EXPECT_EQ(calls.load(), 0); // not scheduled yet
    ASSERT_TRUE(SCNetworkReachabilityScheduleWithRunLoop(r, CFRunLoopGetMain(), kCFRunLoopCommonModes));
    EXPECT_EQ(SCNetworkReachabilitySystem::scheduledCount(), 1u);
    SCNetworkReachabilitySystem::setFlags(0, kSCNetworkReachabilityFlagsReachable
                                                 | kSCNetworkReachabilityFlagsConnectionRequired);
    drainMainQueue();
    // One call, not two: the change made before scheduling is not delivered late.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(lastFlags.load(), kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsConnectionRequired);
    // Uses the same loop and mode as the scheduling. It also has to happen before the test
    // returns, because the callback writes to the local hits.
    ASSERT_TRUE(SCNetworkReachabilityUnscheduleFromRunLoop(r, CFRunLoopGetMain(), kCFRunLoopCommonModes));
    SCNetworkReachabilitySystem::setFlags(0, 0);
    drainMainQueue();
    EXPECT_EQ(calls.load(), 1);
    CFRelease(r);
}

TEST_F(Reachability, CreationFailsWhenAskedAndForOtherFamilies)
{
    // Counts are compared with this starting value, so references alive elsewhere do not matter.
    const std::size_t live = SCNetworkReachabilitySystem::liveCount();
    // The failure is used up by one creation; the create(0) further down succeeds.
    SCNetworkReachabilitySystem::failNextCreate();
    EXPECT_EQ(create(0), nullptr);
    sockaddr_in6 six{};
    // The family field decides: an IPv6 address gives null and no live reference.
    six.sin6_family = AF_INET6;
    EXPECT_EQ(SCNetworkReachabilityCreateWithAddress(nullptr, reinterpret_cast<const sockaddr*>(&six)), nullptr);
    SCNetworkReachabilityRef r = create(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(SCNetworkReachabilitySystem::liveCount(), live + 1);
    CFRelease(r);
    EXPECT_EQ(SCNetworkReachabilitySystem::liveCount(), live);
}

} // namespace
} // namespace platform
