// The Darwin notify center carries names only, to the observers of that name, on the main
// queue.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Darwin/darwin_notify_center.hpp"
#include "platform/Dispatch/dispatch.hpp"

namespace platform {
namespace {

// Records what the center delivers, so that tests can compare it with what they posted. The
// callbacks are plain functions without captures, so they write to one process-wide record, under
// its mutex because delivery and test run on different threads. A test registers, posts, drains
// the main queue and then reads the names; reading before the drain could miss a delivery. The
// fixture clears the record before each test and removes the observer after it.
struct Seen
{
    std::mutex mutex;
    std::vector<std::string> names;
    // Counts deliveries that carried an object or a user info dictionary; either one is enough.
    int withUserInfo = 0;
    bool onMainQueue = true;
};

Seen& seen()
{
    static Seen s;
    return s;
}

void observe(CFNotificationCenterRef, void*, const std::string* name, const void* object, const NSDictionary* userInfo)
{
    Seen& s = seen();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.names.push_back(name != nullptr ? *name : "<none>");
    s.withUserInfo += (userInfo != nullptr || object != nullptr) ? 1 : 0;
    // Once one delivery has come off the main queue the flag stays false, whatever follows.
    s.onMainQueue = s.onMainQueue && DispatchQueue::main()->isCurrent();
}

// The prefix tells which of the two callbacks was called for the same name.
void observeOther(CFNotificationCenterRef, void*, const std::string* name, const void*, const NSDictionary*)
{
    Seen& s = seen();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.names.push_back("other:" + (name != nullptr ? *name : std::string("<none>")));
}

// Everything posted before has been delivered once the main queue ran a later task.
void drainMainQueue()
{
    DispatchSemaphore done(0);
    DispatchQueue::main()->async([&] { done.signal(); });
    ASSERT_TRUE(done.wait(std::chrono::seconds(5)));
}

// Returns a copy made under the lock, so callers can compare it without holding the mutex.
std::vector<std::string> names()
{
    Seen& s = seen();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.names;
}

class DarwinNotifyCenter : public testing::Test
{
  protected:
    // The fields are reset one by one because the mutex makes the record impossible to assign as a
    // whole.
    void SetUp() override
    {
        const std::lock_guard<std::mutex> lock(seen().mutex);
        seen().names.clear();
        seen().withUserInfo = 0;
        seen().onMainQueue = true;
    }
    void TearDown() override { CFNotificationCenterRemoveObserver(center, &observer, std::nullopt, nullptr); }

    CFNotificationCenterRef center = CFNotificationCenterGetDarwinNotifyCenter();
    // Its address identifies the registration; the value is not used.
    int observer = 0;
};

TEST_F(DarwinNotifyCenter, ObserverGetsTheNameOnlyOnTheMainQueue)
{
    CFNotificationCenterAddObserver(center, &observer, &observe, std::string("RESUMED"), nullptr,
                                    CFNotificationSuspensionBehavior::DeliverImmediately);
    const NSDictionary info{{"error", NSValue("x")}};
    DarwinNotificationCapture capture;
    // An object and a dictionary are both passed in, so a withUserInfo of 0 shows that both were
    // dropped on the way. The capture, made before the posts, also lists "OTHER", for which nobody
    // registered.
    CFNotificationCenterPostNotification(center, "RESUMED", &observer, &info, true);
    CFNotificationCenterPostNotification(center, "OTHER", nullptr, nullptr, true);
    drainMainQueue();
    EXPECT_EQ(names(), std::vector<std::string>{"RESUMED"});
    EXPECT_EQ(seen().withUserInfo, 0);
    EXPECT_TRUE(seen().onMainQueue);
    EXPECT_EQ(capture.names(), (std::vector<std::string>{"RESUMED", "OTHER"}));
}

TEST_F(DarwinNotifyCenter, ASecondRegistrationReplacesTheFirstAndRemovalStopsDelivery)
{
    CFNotificationCenterAddObserver(center, &observer, &observe, std::string("N"), nullptr,
                                    CFNotificationSuspensionBehavior::DeliverImmediately);
    // The observer address and the name are the same as before and the callback alone differs. One
    // "other:N" therefore means replaced, where two entries would mean added.
    CFNotificationCenterAddObserver(center, &observer, &observeOther, std::string("N"), nullptr,
                                    CFNotificationSuspensionBehavior::DeliverImmediately);
    CFNotificationCenterPostNotification(center, "N", nullptr, nullptr, true);
    drainMainQueue();
    EXPECT_EQ(names(), std::vector<std::string>{"other:N"});
    CFNotificationCenterRemoveObserver(center, &observer, std::string("N"), nullptr);
    CFNotificationCenterPostNotification(center, "N", nullptr, nullptr, true);
    drainMainQueue();
    // The record is not cleared in between: the one entry left is the delivery from before the
    // removal.
    EXPECT_EQ(names().size(), 1u);
}

TEST_F(DarwinNotifyCenter, AnObservationWithoutANameIsIgnored)
{
    // The post of "N" would reach this observer if a missing name were taken to mean every name.
    CFNotificationCenterAddObserver(center, &observer, &observe, std::nullopt, nullptr,
                                    CFNotificationSuspensionBehavior::DeliverImmediately);
    CFNotificationCenterPostNotification(center, "N", nullptr, nullptr, true);
    drainMainQueue();
    EXPECT_TRUE(names().empty());
}

} // namespace
} // namespace platform
