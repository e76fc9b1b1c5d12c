// App messages: the request table, the pause and resume behind them with their replies,
// status words and the "RESUMED" notification of an automatic resume.
#include <atomic>

#include "platform/Darwin/darwin_notify_center.hpp"
#include "tests/provider/provider_fixture.hpp"
#include "tests/support/case_names.hpp"

namespace quor::test::provider {
namespace {

using quor::test::PrintTo;

// Sends JSON requests to the packet tunnel provider and checks the replies along with the effects
// behind them: settings applied by the host, the status word, log lines and posted notifications.
// A table covers requests that leave the settings alone. The fixture tests then pause with a time
// limit and resume by message or by timer, where one of the two may claim each pause. The lifetime
// tests release the provider around a completion to see who keeps it alive.
struct MessageCase
{
    const char* name;
    std::string request;
    std::string reply;
};

// One table row per test, with its own provider, so no row depends on a pause left by another.
class AppMessage : public testing::TestWithParam<MessageCase>
{
  protected:
    // If the settings setter cannot be exchanged the test stops here, since the host's record of
    // applied settings is what the tests go by.
    void SetUp() override { ASSERT_TRUE(exchangeTunnelNetworkSettingsSetter()); }
};

TEST_P(AppMessage, GetsItsReply)
{
    ProviderSetup setup(std::nullopt);
    EXPECT_EQ(setup.message(GetParam().request), GetParam().reply);
    // None of these changes the network settings.
    EXPECT_TRUE(setup.host->applied().empty());
}

const std::string invalidTime = "error|Invalid or missing 'time'";
const std::string invalidJSON = "error|Invalid JSON or missing 'action'";

// Action names match in any letter case, but a missing or non-string action gets a different error
// from an unknown one. The time must be a JSON number above zero; true must not pass as 1. The
// upper limit is a week: 7 * 24 * 3600 = 604800 seconds, so 604801 is refused.
const MessageCase messageCases[] = {
    {"StatusBeforeAnyEvent", R"({"action":"vpnstatus"})", "success|"},
    {"StatusAnyCase", R"({"action":"VpnStatus"})", "success|"},
    {"Array", R"(["VPNSTATUS"])", invalidJSON},
    {"EmptyObject", R"({})", invalidJSON},
    {"NoAction", R"({"time":5})", invalidJSON},
    {"ActionNotAString", R"({"action":5})", invalidJSON},
    {"ActionNull", R"({"action":null})", invalidJSON},
    {"UnknownAction", R"({"action":"stop"})", "error|Invalid Action"},
    {"EmptyAction", R"({"action":""})", "error|Invalid Action"},
    {"ResumeWhileNotPaused", R"({"action":"RESUME"})", "error|VPN is not paused, cannot resume"},
    {"PauseWithoutTime", R"({"action":"PAUSE"})", invalidTime},
    {"PauseWithTimeAsText", R"({"action":"pause","time":"30"})", invalidTime},
    {"PauseWithZero", R"({"action":"pause","time":0})", invalidTime},
    {"PauseWithNegative", R"({"action":"pause","time":-5})", invalidTime},
    {"PauseWithBoolean", R"({"action":"pause","time":true})", invalidTime},
    {"PauseWithNull", R"({"action":"pause","time":null})", invalidTime},
    {"PauseWithObject", R"({"action":"pause","time":{"s":1}})", invalidTime},
    {"PauseLongerThanAWeek", R"({"action":"pause","time":604801})", invalidTime},
    {"PauseWithHugeNumber", R"({"action":"pause","time":1e300})", invalidTime},
};

INSTANTIATE_TEST_SUITE_P(Cases, AppMessage, testing::ValuesIn(messageCases), quor::test::case_name);

TEST(AppMessageErrors, BytesThatAreNotJSONGetTheParsersError)
{
    ProviderSetup setup(std::nullopt);
    // Bare text, no input at all, an object cut off after its colon, and bytes that are not valid
    // UTF-8.
    for (const std::string bad : {"pause", "", "{\"action\":", "\xff\xfe"})
    {
        const std::string reply = setup.message(bad);
        // rfind with position 0 can match only at the start, which makes this a prefix test. The
        // size check after it requires some text from the parser behind the prefix.
        EXPECT_EQ(reply.rfind("error|JSON Error: ", 0), 0u) << reply;
        EXPECT_GT(reply.size(), std::string("error|JSON Error: ").size()) << reply;
    }
}

TEST(AppMessageErrors, AMessageWithoutACompletionGetsNoReplyAndDoesNoHarm)
{
    ProviderSetup setup(std::nullopt);
    // The three calls take different paths: a successful reply, a parse error and a refused
    // resume. Each has to cope with a null handler, and the test passes by getting through them.
    setup.provider->handleAppMessage(bytes(R"({"action":"VPNSTATUS"})"), nullptr);
    setup.provider->handleAppMessage(bytes("not json"), nullptr);
    setup.provider->handleAppMessage(bytes(R"({"action":"resume"})"), nullptr);
}

// Starts with real settings already applied, so a pause has something to replace and a resume
// something to put back.
class PauseResume : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(exchangeTunnelNetworkSettingsSetter());
        // This call is the first entry in the host's applied list, which the counts in the racing
        // test have to include.
        setup.provider->setTunnelNetworkSettings(stored, nullptr);
    }
    // Claiming the pending resume leaves the timer nothing to do. Otherwise a 60-second pause from
    // one test could still fire during a later one.
    void TearDown() override
    {
        // No automatic resume outlives the test.
        setup.provider->vpnStateManager()->claimResume();
    }

    std::size_t emptySettingsApplied() const
    {
        std::size_t n = 0;
        for (const auto& s : setup.host->applied())
            n += (s && s->tunnelRemoteAddress == "0.0.0.0" && !s->dnsSettings) ? 1 : 0;
        return n;
    }

    ProviderSetup setup{std::nullopt};
    platform::NEPacketTunnelNetworkSettingsPtr stored = tunnelSettings("192.0.2.1", true);
};

TEST_F(PauseResume, APauseAppliesEmptySettingsAndTheStatusWordIsPaused)
{
    platform::LogCapture log;
    EXPECT_EQ(setup.message(R"({"action":"Pause","time":60})"), "success|paused");
    EXPECT_EQ(setup.provider->vpnStatusString(), "PAUSED");
    EXPECT_EQ(setup.message(R"({"action":"vpnstatus"})"), "success|paused");
    EXPECT_EQ(emptySettingsApplied(), 1u);
    EXPECT_TRUE(log.contains("Pausing VPN for 60.00 seconds"));
    EXPECT_TRUE(log.contains("Paused"));
}

TEST_F(PauseResume, ASecondPauseIsLoggedAsAlreadyPausedAndChangesNothing)
{
    platform::LogCapture log;
    EXPECT_EQ(setup.message(R"({"action":"PAUSE","time":10})"), "success|paused");
    EXPECT_EQ(setup.message(R"({"action":"PAUSE","time":10})"), "success|paused");
    EXPECT_TRUE(log.contains("VPN is already paused"));
    // The second request gets the same success reply, so the count is what shows that nothing was
    // applied again.
    EXPECT_EQ(emptySettingsApplied(), 1u);
}

TEST_F(PauseResume, AManualResumePutsTheStoredSettingsBackAndCancelsTheAutomaticOne)
{
    platform::DarwinNotificationCapture notifications;
    EXPECT_EQ(setup.message(R"({"action":"PAUSE","time":0.02})"), "success|paused");
    EXPECT_EQ(setup.message(R"({"action":"resume"})"), "success|resumed");
    // Compares with the stored settings themselves, so the resume must hand back what was set
    // before the pause.
    EXPECT_EQ(setup.host->applied().back(), stored);
    EXPECT_EQ(setup.provider->vpnStatusString(), "CONNECTED");
    // The automatic resume was due after 20 ms. Waiting 30 ms and then draining the main queue
    // gives a resume that was not cancelled the chance to show itself by posting.
    std::this_thread::sleep_for(30ms);
    drainMainQueue();
    EXPECT_TRUE(notifications.names().empty());
    EXPECT_EQ(setup.message(R"({"action":"resume"})"), "error|VPN is not paused, cannot resume");
}

TEST_F(PauseResume, AnAutomaticResumePutsTheSettingsBackAndPostsResumed)
{
    platform::DarwinNotificationCapture notifications;
    EXPECT_EQ(setup.message(R"({"action":"PAUSE","time":0.02})"), "success|paused");
    // The notification is the signal that the automatic resume has finished, so the settings and
    // status are read after it.
    ASSERT_TRUE(waitFor([&] { return notifications.names().size() == 1; }));
    EXPECT_EQ(notifications.names(), std::vector<std::string>{"RESUMED"});
    EXPECT_EQ(setup.host->applied().back(), stored);
    EXPECT_EQ(setup.provider->vpnStatusString(), "CONNECTED");
    EXPECT_EQ(setup.message(R"({"action":"resume"})"), "error|VPN is not paused, cannot resume");
}

TEST_F(PauseResume, ResumeAfterSeveralPausesStillReappliesTheLastRealSettings)
{
    // The pause's empty settings must not replace the stored ones. If they did, the first resume
    // would already put empty settings back.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(setup.message(R"({"action":"PAUSE","time":60})"), "success|paused");
        EXPECT_EQ(setup.message(R"({"action":"RESUME"})"), "success|resumed");
    }
    EXPECT_EQ(setup.host->applied().back(), stored);
    EXPECT_EQ(emptySettingsApplied(), 3u);
}

TEST_F(PauseResume, AFailedResumeRepliesWithTheErrorAndTheWordIsConnected)
{
    EXPECT_EQ(setup.message(R"({"action":"PAUSE","time":60})"), "success|paused");
    // The mode changes after the pause, so just the resume meets the refusal.
    setup.host->setMode(FakeHost::Mode::fail);
    EXPECT_EQ(setup.message(R"({"action":"RESUME"})"),
              "error|ResumeVPN error: Failed to resume VPN with error: settings refused");
    // A refused resume still ends the paused state, which is why the next request is told that the
    // VPN is not paused.
    EXPECT_EQ(setup.provider->vpnStatusString(), "CONNECTED");
    EXPECT_EQ(setup.message(R"({"action":"RESUME"})"), "error|VPN is not paused, cannot resume");
}

TEST_F(PauseResume, AResumeWithoutStoredSettingsRemovesThemAll)
{
    // A second provider is used because the fixture's own already has stored settings.
    ProviderSetup bare(std::nullopt);
    EXPECT_EQ(bare.message(R"({"action":"PAUSE","time":60})"), "success|paused");
    EXPECT_EQ(bare.message(R"({"action":"RESUME"})"), "success|resumed");
    // Two entries: the pause's empty settings, then the null that removes them.
    ASSERT_EQ(bare.host->applied().size(), 2u);
    EXPECT_EQ(bare.host->applied().back(), nullptr);
}

// Lets the timer and a message compete for the same pause 40 times. Whichever side claims the
// resume first carries it out, and the other must find nothing left to do.
TEST_F(PauseResume, AutomaticAndManualResumesRacingResumeOnceEach)
{
    platform::DarwinNotificationCapture notifications;
    constexpr int rounds = 40;
    int manualSuccesses = 0;
    int manualRefusals = 0;
    for (int i = 0; i < rounds; ++i)
    {
        ASSERT_EQ(setup.message(R"({"action":"PAUSE","time":0.001})"), "success|paused");
        // The delay steps from 0 to 1750 microseconds in steps of 250, on both sides of the
        // 1000-microsecond timer, so either side gets rounds it can win.
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 8)));
        const std::string reply = setup.message(R"({"action":"RESUME"})");
        if (reply == "success|resumed")
            ++manualSuccesses;
        else if (reply == "error|VPN is not paused, cannot resume")
            ++manualRefusals;
        // The pending automatic resume (if it lost) has run or been dropped.
        std::this_thread::sleep_for(3ms);
        drainMainQueue();
        drainMainQueue();
    }
    const auto posted = int(notifications.names().size());
    // A reply that is neither success nor the expected refusal is counted nowhere and makes this
    // sum fall short.
    EXPECT_EQ(manualSuccesses + manualRefusals, rounds);
    // Each round has one winner: with 15 manual successes, exactly 25 notifications must have been
    // posted. A larger sum means a pause was resumed twice, a smaller one that a resume was lost.
    EXPECT_EQ(manualSuccesses + posted, rounds);
    // Every resume re-applied the stored settings once.
    int reapplied = 0;
    for (const auto& s : setup.host->applied())
        reapplied += s == stored ? 1 : 0;
    // 40 resumes plus the one application in SetUp make 41.
    EXPECT_EQ(reapplied, 1 + rounds);
}

// The system may let go of the provider while a pause or resume completion is running on
// another queue: the completion keeps it until it is done, and one that runs after the
// provider is gone does nothing.
TEST(ProviderLifetime, ThePauseCompletionKeepsTheProviderWhenTheLastHolderLetsGoMeanwhile)
{
    ASSERT_TRUE(exchangeTunnelNetworkSettingsSetter());
    ProviderSetup setup(std::nullopt);
    // The call below goes through this raw pointer, because the owning pointer is moved out of the
    // setup before it.
    QuorPacketTunnelProvider* const provider = setup.provider.get();
    std::weak_ptr<QuorPacketTunnelProvider> watch = setup.provider;
    // The completion logs "Paused" before it sets the status word: the last holder lets
    // go right there.
    std::shared_ptr<QuorPacketTunnelProvider> lastHolder = std::move(setup.provider);
    // Runs inside the completion, at the moment it logs. Dropping the last outside reference there
    // leaves the completion's own reference to carry it through setting the status word and
    // replying.
    platform::LogCapture log([&lastHolder](const platform::LogLine& line) {
        if (line.text == "Paused")
            lastHolder.reset();
    });
    Reply reply;
    provider->handleAppMessage(bytes(R"({"action":"pause","time":60})"), reply.handler());
    EXPECT_EQ(reply.wait(), std::optional<std::string>("success|paused"));
    // The completion's reference must be temporary too: once the reply is in, nothing may keep the
    // provider.
    EXPECT_TRUE(watch.expired());
}

TEST(ProviderLifetime, AResumeCompletionThatArrivesAfterTheProviderIsGoneDoesNothing)
{
    ASSERT_TRUE(exchangeTunnelNetworkSettingsSetter());
    ProviderSetup setup(std::nullopt);
    ASSERT_EQ(setup.message(R"({"action":"pause","time":60})"), "success|paused");
    // In this mode the host holds the completion back until completeHeld is called, which lets the
    // test release the provider in between.
    setup.host->setMode(FakeHost::Mode::never);
    Reply reply;
    setup.provider->handleAppMessage(bytes(R"({"action":"resume"})"), reply.handler());
    std::weak_ptr<QuorPacketTunnelProvider> watch = setup.provider;
    setup.provider.reset();
    // A completion still waiting must not own the provider, or it could not go away here.
    ASSERT_TRUE(watch.expired());
    setup.host->completeHeld();
    // The late completion finds no provider and ends without calling the reply handler.
    EXPECT_EQ(reply.calls(), 0);
}

} // namespace
} // namespace quor::test::provider

namespace quor::test::provider {
namespace {

TEST_F(PauseResume, AFailedAutomaticResumeStillPostsResumedAndTheWordIsConnected)
{
    platform::DarwinNotificationCapture notifications;
    platform::LogCapture log;
    // Set before the pause this time, so the host refuses the empty settings as well, and the
    // pause still replies with success.
    setup.host->setMode(FakeHost::Mode::fail);
    EXPECT_EQ(setup.message(R"({"action":"PAUSE","time":0.01})"), "success|paused");
    // The notification marks the end of the pause, not the success of the resume; the failure
    // itself shows up in the log.
    ASSERT_TRUE(waitFor([&] { return notifications.names().size() == 1; }));
    EXPECT_EQ(setup.provider->vpnStatusString(), "CONNECTED");
    EXPECT_TRUE(log.contains("ResumeVPN error: Failed to resume VPN with error: settings refused"));
}

} // namespace
} // namespace quor::test::provider
