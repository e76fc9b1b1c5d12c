// The state manager: stored settings, pause with empty settings, automatic and manual
// resume, and a resume that is claimed once however the two race.
#include <atomic>

#include "tests/provider/provider_fixture.hpp"

namespace quor::test::provider {
namespace {

// Checks pausing and resuming through a provider whose host records the settings applied to it.
// Settings that carry DNS are also stored, and a resume applies the stored ones again. A pause
// applies empty settings and starts a timed resume, which then competes with manual calls for a
// single claim. The delegate counts the pauses that the timer won.
class CountingDelegate : public VPNStateManagerDelegate
{
  public:
    void didTriggerAutoResume() override { ++autoResumes; }
    std::atomic<int> autoResumes{0};
};

class StateManager : public testing::Test
{
  protected:
    void SetUp() override
    {
        // SetUp() runs for each test, so this must also return true when an earlier test in the
        // process has already called it. On false the assertion ends the set-up and the test body
        // is skipped.
        ASSERT_TRUE(exchangeTunnelNetworkSettingsSetter());
        manager = setup.provider->vpnStateManager();
        manager->setDelegate(delegate);
    }

    ProviderSetup setup{std::nullopt};
    std::shared_ptr<VPNStateManager> manager;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
};

TEST_F(StateManager, OnlySettingsWithDNSAreStoredAndEverySettingIsApplied)
{
    auto& provider = *setup.provider;
    EXPECT_EQ(getStoredTunnelNetworkSettings(provider), nullptr);
    const auto withDNS = tunnelSettings("192.0.2.1", true);
    provider.setTunnelNetworkSettings(withDNS, nullptr);
    EXPECT_EQ(getStoredTunnelNetworkSettings(provider), withDNS);
    provider.setTunnelNetworkSettings(tunnelSettings("192.0.2.2", false), nullptr);
    // Null settings reach the host too, as the third entry, yet leave the stored ones in place.
    provider.setTunnelNetworkSettings(nullptr, nullptr);
    EXPECT_EQ(getStoredTunnelNetworkSettings(provider), withDNS);
    const auto applied = setup.host->applied();
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[0], withDNS);
    EXPECT_EQ(applied[2], nullptr);
}

TEST_F(StateManager, StoredSettingsBelongToTheirProvider)
{
    setup.provider->setTunnelNetworkSettings(tunnelSettings("192.0.2.1", true), nullptr);
    ProviderSetup other{std::nullopt};
    EXPECT_EQ(getStoredTunnelNetworkSettings(*other.provider), nullptr);
}

TEST_F(StateManager, PauseAppliesEmptySettingsAtOnceAndResumesAutomatically)
{
    const auto stored = tunnelSettings("192.0.2.1", true);
    setup.provider->setTunnelNetworkSettings(stored, nullptr);
    bool completed = false;
    manager->pauseVPN(0.02, [&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_TRUE(manager->canResume());
    EXPECT_FALSE(manager->canPause());
    const auto applied = setup.host->applied();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[1]->tunnelRemoteAddress, "0.0.0.0");
    EXPECT_FALSE(applied[1]->ipv4Settings || applied[1]->ipv6Settings || applied[1]->dnsSettings);
    // The empty settings were applied but not stored.
    EXPECT_EQ(getStoredTunnelNetworkSettings(*setup.provider), stored);

    ASSERT_TRUE(waitFor([&] { return delegate->autoResumes.load() == 1; }));
    // The automatic resume claimed the pause before it called the delegate.
    EXPECT_TRUE(manager->canPause());
}

TEST_F(StateManager, ResumeCancelsTheAutomaticResumeAndReappliesTheStoredSettings)
{
    const auto stored = tunnelSettings("192.0.2.1", true);
    setup.provider->setTunnelNetworkSettings(stored, nullptr);
    manager->pauseVPN(0.02, nullptr);
    // The outer optional tells whether the callback ran, the inner one carries the error. Success
    // is therefore a set outer value around an empty inner one.
    std::optional<std::optional<std::string>> result;
    manager->resumeVPN([&](std::optional<std::string> error) { result = error; });
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(setup.host->applied().back(), stored);
    // Sleeping 30 ms outlasts the 20 ms pause, so an automatic resume that was not cancelled would
    // be counted by the end of the drain.
    std::this_thread::sleep_for(30ms);
    drainMainQueue();
    EXPECT_EQ(delegate->autoResumes.load(), 0);
}

TEST_F(StateManager, ResumeWithoutStoredSettingsRemovesEverySetting)
{
    // The pause lasts 60 seconds so that the automatic resume cannot come before the manual one.
    manager->pauseVPN(60, nullptr);
    manager->resumeVPN(nullptr);
    EXPECT_EQ(setup.host->applied().back(), nullptr);
}

TEST_F(StateManager, AFailedResumeReportsThePlatformsErrorAndStaysResumed)
{
    manager->pauseVPN(60, nullptr);
    // Set after the pause, so that only the resume is refused.
    setup.host->setMode(FakeHost::Mode::fail);
    std::optional<std::string> error;
    manager->resumeVPN([&](std::optional<std::string> e) { error = e; });
    EXPECT_EQ(error, "Failed to resume VPN with error: settings refused");
    // The claim is not given back on failure: the manager counts as resumed although the host
    // refused the settings.
    EXPECT_FALSE(manager->canResume());
}

TEST_F(StateManager, AFailedPauseStillCountsAsPaused)
{
    setup.host->setMode(FakeHost::Mode::fail);
    platform::LogCapture log;
    manager->pauseVPN(60, nullptr);
    EXPECT_TRUE(manager->canResume());
    EXPECT_TRUE(log.contains("Failed to pause VPN: settings refused"));
    // Ends the 60 second pause, so that no automatic resume is left to claim it.
    manager->claimResume();
}

TEST_F(StateManager, AResumeIsClaimedOnceWhenAutomaticAndManualResumesRace)
{
    int manualClaims = 0;
    constexpr int rounds = 100;
    for (int i = 0; i < rounds; ++i)
    {
        // The pause cycles through 0, 0.5 and 1 ms and the sleep through 0, 200, 400 and 600
        // microseconds, so either side can come first. Round 5 pauses for 1 ms and claims after
        // about 200 microseconds, while round 3 pauses for 0 ms and claims after about 600.
        manager->pauseVPN(0.0005 * (i % 3), nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 4)));
        manualClaims += manager->claimResume() ? 1 : 0;
        drainMainQueue();
        // The wait is longer than the longest pause of 1 ms, so a round's timer has run out before
        // the next pause begins.
        std::this_thread::sleep_for(2ms);
        drainMainQueue();
    }
    // A pause claimed twice would push the sum above 100, and one claimed by nobody would leave it
    // below.
    EXPECT_EQ(manualClaims + delegate->autoResumes.load(), rounds);
    EXPECT_FALSE(manager->canResume());
}

TEST_F(StateManager, AnAutomaticResumeFindsNothingToDoOnceTheManagerIsGone)
{
    manager->pauseVPN(0.01, nullptr);
    // Both references have to go, since the provider hands out the same manager. The delegate
    // stays with the fixture, so its count can still be read.
    manager.reset();
    setup.provider.reset();
    std::this_thread::sleep_for(15ms);
    drainMainQueue();
    EXPECT_EQ(delegate->autoResumes.load(), 0);
}

} // namespace
} // namespace quor::test::provider
