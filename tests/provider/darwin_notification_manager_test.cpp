// The Darwin notification manager: names only reach observers, one callback per name.
#include <atomic>

#include "Sources/QuorSDKTunnel/quor_sdk_tunnel_darwin_notification_manager.hpp"
#include "tests/provider/provider_fixture.hpp"

namespace quor::test::provider {
namespace {

// Checks how the shared notification manager registers, replaces and removes callbacks by name,
// and what a post delivers to them. After a post, each test drains the main queue before it reads
// its counters; direct calls to notificationCallback are checked straight away. The manager
// outlives each test and the callbacks capture test locals by reference, so the teardown removes
// both names used here and no callback carries over into the next test.
class DarwinNotificationManager : public testing::Test
{
  protected:
    void TearDown() override
    {
        manager.stopObservingWithName("RESUMED");
        manager.stopObservingWithName("TEST_NAME");
    }
    QuorSDKTunnelDarwinNotificationManager& manager = QuorSDKTunnelDarwinNotificationManager::shared();
};

TEST_F(DarwinNotificationManager, IsOneInstanceForTheProcess)
{
    EXPECT_EQ(&QuorSDKTunnelDarwinNotificationManager::shared(), &manager);
}

TEST_F(DarwinNotificationManager, PostingWithUserInformationReachesObserversAsTheBareName)
{
    std::atomic<int> calls{0};
    std::atomic<bool> hadUserInfo{false};
    manager.startObservingWithNameCallback("RESUMED", [&](const std::optional<platform::NSDictionary>& info) {
        hadUserInfo = info.has_value();
        ++calls;
    });
    platform::DarwinNotificationCapture capture;
    // The post carries an error entry, yet the observer must see no dictionary at all: one call,
    // with info empty.
    manager.postNotificationWithNameUserInfo("RESUMED", {{"error", platform::NSValue("ResumeVPN error: x")}});
    drainMainQueue();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(hadUserInfo.load());
    EXPECT_EQ(capture.names(), std::vector<std::string>{"RESUMED"});
}

TEST_F(DarwinNotificationManager, ObservingANameTwiceKeepsOnlyTheSecondCallback)
{
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    manager.startObservingWithNameCallback("TEST_NAME", [&](const auto&) { ++first; });
    manager.startObservingWithNameCallback("TEST_NAME", [&](const auto&) { ++second; });
    manager.postNotificationWithNameUserInfo("TEST_NAME", {});
    drainMainQueue();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
    // After the stop, another post must leave the count at 1; a registration still in place would
    // make it 2.
    manager.stopObservingWithName("TEST_NAME");
    manager.postNotificationWithNameUserInfo("TEST_NAME", {});
    drainMainQueue();
    EXPECT_EQ(second.load(), 1);
}

TEST_F(DarwinNotificationManager, StoppingANameNeverObservedChangesNothing)
{
    std::atomic<int> calls{0};
    manager.startObservingWithNameCallback("TEST_NAME", [&](const auto&) { ++calls; });
    manager.stopObservingWithName("NEVER_OBSERVED");
    manager.postNotificationWithNameUserInfo("TEST_NAME", {});
    drainMainQueue();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(DarwinNotificationManager, CallbackIgnoresAMissingObserverOrName)
{
    const std::string name = "TEST_NAME";
    std::atomic<int> calls{0};
    manager.startObservingWithNameCallback(name, [&](const auto&) { ++calls; });
    // The second argument is the observer and the third the name. With either one null the call
    // must return without reaching the registered callback.
    QuorSDKTunnelDarwinNotificationManager::notificationCallback(nullptr, nullptr, &name, nullptr, nullptr);
    QuorSDKTunnelDarwinNotificationManager::notificationCallback(nullptr, &manager, nullptr, nullptr, nullptr);
    EXPECT_EQ(calls.load(), 0);
    const platform::NSDictionary info{{"k", platform::NSValue("v")}};
    std::optional<platform::NSDictionary> seen;
    // Replaces the counting callback under the same name. Called directly, the function does pass
    // the dictionary on, so the loss of user information belongs to posting.
    manager.startObservingWithNameCallback(name, [&](const std::optional<platform::NSDictionary>& i) { seen = i; });
    QuorSDKTunnelDarwinNotificationManager::notificationCallback(nullptr, &manager, &name, nullptr, &info);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen->at("k").string(), "v");
}

} // namespace
} // namespace quor::test::provider
