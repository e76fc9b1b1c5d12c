// The provider's start from the provider configuration, its reaction to the adapter's
// errors and events, its log lines, sleep, and the stop.
#include <syslog.h>

#include "platform/Darwin/process_exit.hpp"
#include "tests/provider/provider_fixture.hpp"
#include "tests/support/server/loopback_server.hpp"
#include "tests/support/case_names.hpp"

namespace quor::test::provider {
namespace {

using platform::NSValue;

// A server that never answers: a start against it stays pending until stopped.
class SilentServer
{
  public:
    // The server must be started before the profile is made, because the profile is built from the
    // server's UDP port.
    SilentServer()
    {
        LoopbackServerConfig config = LoopbackServerConfig::standard();
        config.silent = true;
        server_ = std::make_unique<LoopbackServer>(config);
        server_->start();
        profile_ = client_profile(server_->config(), server_->udp_port(), false);
    }
    const std::string& profile() const { return profile_; }

  private:
    std::unique_ptr<LoopbackServer> server_;
    std::string profile_;
};

// Stops a provider the way the system does and checks that the process end was asked for.
void stopProvider(QuorPacketTunnelProvider& provider)
{
    // The capture must exist before the stop, since it records the request to end the process. The
    // checks follow the call directly, so the completion must have run once, and one exit with
    // status 0 must have been asked for, by the time stopTunnelWithReason returns.
    platform::ExitCapture exits;
    std::atomic<int> stopped{0};
    provider.stopTunnelWithReason(platform::NEProviderStopReason::userInitiated, [&] { ++stopped; });
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
}

// Takes the dictionary by value, so the shared good configuration stays unchanged for the other
// cases.
platform::NSDictionary without(platform::NSDictionary d, const char* key)
{
    d.erase(key);
    return d;
}

// Replaces the value when the key is already there. A plain insert would keep the valid entry, and
// the case would then test a good configuration.
platform::NSDictionary with(platform::NSDictionary d, const char* key, NSValue value)
{
    d.insert_or_assign(key, std::move(value));
    return d;
}

platform::NSData archived(const NSValue& v)
{
    return platform::NSKeyedArchiver::archivedDataWithRootObject(v, true, nullptr).value_or(platform::NSData{});
}

using quor::test::PrintTo;

// The configuration is made by a function, run inside the test, so a row can return no
// configuration at all as well as a damaged one.
struct BadConfiguration
{
    const char* name;
    std::function<std::optional<platform::NSDictionary>()> make;
};

class ProviderStartRefuses : public testing::TestWithParam<BadConfiguration>
{};

TEST_P(ProviderStartRefuses, WithTheConfigurationErrorAndNoUserInformation)
{
    ProviderSetup setup(GetParam().make());
    StartResult result;
    setup.provider->startTunnelWithOptions(std::nullopt, result.handler());
    // A zero wait means the refusal must already be recorded when startTunnelWithOptions returns.
    ASSERT_TRUE(result.wait(0ms));
    ASSERT_TRUE(result.error());
    EXPECT_EQ(result.error()->domain(), VPNAdapterErrorDomain);
    EXPECT_EQ(result.error()->code(), 1);
    // A profile rejected by the adapter gives the same domain and code 1 but carries a
    // description; the empty user information is what marks a refused configuration.
    EXPECT_TRUE(result.error()->userInfo().empty());
    // No adapter configuration was recorded, so the refusal came before the profile was handed on.
    EXPECT_EQ(setup.provider->lastConfiguration(), nullptr);
}

// Complete in form, with all three entries present and of the right type. The profile text need
// not work, because the tests that use it never get as far as a connection.
const platform::NSDictionary good = providerConfiguration("client\n");

// The first two rows replace the whole configuration; the others start from the good one and spoil
// a single entry by removing it, changing its type or damaging its content. The literal keys must
// match the constants used by providerConfiguration: a wrong key would leave the good entry in
// place and the start would not be refused as expected. The last row is well formed and fails on
// size alone, with a password of 100000 characters.
const BadConfiguration badConfigurations[] = {
    {"NoProviderConfiguration", [] { return std::nullopt; }},
    {"EmptyProviderConfiguration", [] { return platform::NSDictionary{}; }},
    {"NoProfile", [] { return without(good, "ovpn"); }},
    {"ProfileAsText", [] { return with(good, "ovpn", NSValue("client")); }},
    {"NoAppGroup", [] { return without(good, "AppGroup"); }},
    {"AppGroupAsNumber", [] { return with(good, "AppGroup", NSValue(7)); }},
    {"NoCredentials", [] { return without(good, "credentials"); }},
    {"CredentialsAsText", [] { return with(good, "credentials", NSValue("user:pass")); }},
    {"CredentialsNotAnArchive", [] { return with(good, "credentials", NSValue(bytes("user:pass"))); }},
    {"CredentialsArchiveOfAnArray",
     [] {
         // The archive itself is valid, but its root is an array where a dictionary is needed.
         return with(good, "credentials",
                     NSValue(archived(NSValue(platform::NSArray{NSValue("user"), NSValue("pass")}))));
     }},
    {"CredentialsWithoutPassword",
     [] {
         return with(good, "credentials",
                     NSValue(archived(NSValue(platform::NSDictionary{{"username", NSValue("u")}}))));
     }},
    {"CredentialsWithANumberPassword",
     [] {
         // Both keys are present, but the password is a number; it must be refused and not turned
         // into the text 1234.
         return with(good, "credentials",
                     NSValue(archived(
                         NSValue(platform::NSDictionary{{"username", NSValue("u")}, {"password", NSValue(1234)}}))));
     }},
    {"CredentialsOversized",
     [] { return with(good, "credentials", NSValue(credentialsArchive("u", std::string(100000, 'p')))); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProviderStartRefuses, testing::ValuesIn(badConfigurations), quor::test::case_name);

TEST(ProviderStart, AProtocolConfigurationThatIsNotATunnelProvidersIsRefused)
{
    ProviderSetup setup(good);
    // Replaces the protocol that ProviderSetup installed with one of the general type, which has
    // no provider configuration to read.
    setup.provider->setProtocolConfiguration(std::make_shared<platform::NEVPNProtocol>());
    StartResult result;
    setup.provider->startTunnelWithOptions(std::nullopt, result.handler());
    ASSERT_TRUE(result.wait(0ms));
    EXPECT_EQ(result.error()->code(), 1);
}

TEST(ProviderStart, AProfileTheAdapterRejectsFailsWithTheAdaptersError)
{
    // This configuration passes the provider's own checks, so the failure comes from the adapter
    // when it is given the profile text.
    ProviderSetup setup(providerConfiguration("this is not a profile\n"));
    StartResult result;
    setup.provider->startTunnelWithOptions(std::nullopt, result.handler());
    ASSERT_TRUE(result.wait(0ms));
    ASSERT_TRUE(result.error());
    EXPECT_EQ(result.error()->domain(), VPNAdapterErrorDomain);
    EXPECT_EQ(result.error()->code(), 1);
    EXPECT_EQ(result.error()->localizedDescription(), VPNAdapter::APPLY_FAILED);
    // A failed start leaves the provider free for another.
    StartResult again;
    // If the failed start had left its state behind, this one would report that the tunnel is
    // already started instead of the same profile error.
    setup.provider->startTunnelWithOptions(std::nullopt, again.handler());
    ASSERT_TRUE(again.wait(0ms));
    EXPECT_EQ(again.error()->localizedDescription(), VPNAdapter::APPLY_FAILED);
}

// An empty value leaves the timeout key out of the configuration, which is different from storing
// a value of the wrong type.
struct TimeoutCase
{
    const char* name;
    std::optional<NSValue> value;
    std::int64_t expected;
};

class ProviderStartTimeout : public testing::TestWithParam<TimeoutCase>
{};

TEST_P(ProviderStartTimeout, IsTakenOnlyFromAnInteger)
{
    SilentServer server;
    platform::NSDictionary configuration = providerConfiguration(server.profile());
    if (GetParam().value)
        configuration.insert_or_assign(ProviderConfigurationTimeoutKey, *GetParam().value);
    ProviderSetup setup(configuration);
    StartResult result;
    setup.provider->startTunnelWithOptions(std::nullopt, result.handler());
    // Can be read without a wait, because the provider records the configuration before
    // startTunnelWithOptions returns.
    const auto applied = setup.provider->lastConfiguration();
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(applied->connectionTimeout(), GetParam().expected);
    EXPECT_EQ(applied->clockTick(), 1000u);
    EXPECT_TRUE(applied->forceCiphersuitesAESCBC());
    EXPECT_EQ(applied->settings(), (VPNStringDictionary{{"verb", "5"}}));
    EXPECT_EQ(result.calls(), 0);
    // The start is still pending against the silent server and its handler points at result, so
    // the connection has to end before the locals are destroyed.
    stopProvider(*setup.provider);
}

// Only the integer 60 is taken as 60. The text "60" and the real 60.0 are not converted; they give
// 30, the same as a missing key.
const TimeoutCase timeoutCases[] = {
    {"Integer", NSValue(60), 60},
    {"Text", NSValue("60"), 30},
    {"Real", NSValue(60.0), 30},
    {"Absent", std::nullopt, 30},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProviderStartTimeout, testing::ValuesIn(timeoutCases), quor::test::case_name);

// Holds a provider in the middle of its start: the server stays silent, so the start remains
// pending and each test decides its outcome by handing events and errors to the provider directly.
class RunningProvider : public testing::Test
{
  protected:
    void SetUp() override
    {
        setup.provider->setStopTimeoutForTesting(5s);
        setup.provider->startTunnelWithOptions(std::nullopt, start.handler());
        ASSERT_NE(setup.provider->lastConfiguration(), nullptr);
        // The connection's own first events (up to WAIT, for the server's first reply) come
        // early; the tests' injected events come after them (the silent server gives it
        // no others for a minute).
        waitFor([this] { return setup.provider->vpnStatusString() == "WAIT"; }, 3s);
        std::this_thread::sleep_for(5ms);
    }
    // A test that stops the provider itself sets stopped, so the teardown does not stop it a
    // second time.
    void TearDown() override
    {
        if (!stopped)
            stopProvider(*setup.provider);
    }

    VPNAdapter& adapter() { return *setup.provider->vpnAdapter(); }
    // Calls the provider's handler on the test's own thread, so its effects can be checked as soon
    // as the call returns.
    void event(VPNAdapterEvent e) { setup.provider->vpnAdapterHandleEvent(adapter(), e, std::nullopt); }
    // The fatal flag sets both the description and the mark inside the error object, so the two
    // agree.
    platform::NSErrorPtr adapterError(std::int64_t code, bool fatal)
    {
        return vpn_errorObjectForAdapterErrorDescriptionMessageFatal(
            code, fatal ? VPNAdapter::FATAL_ERROR_OCCURED : VPNAdapter::ERROR_OCCURED, "core text", fatal);
    }

    // The order matters: setup reads the server's profile while it is being built, and members are
    // destroyed in reverse, so the provider goes before the server it talks to.
    SilentServer server;
    ProviderSetup setup{providerConfiguration(server.profile())};
    StartResult start;
    bool stopped = false;
};

TEST_F(RunningProvider, ASecondStartIsRefusedAndTheFirstKeepsRunning)
{
    StartResult second;
    setup.provider->startTunnelWithOptions(std::nullopt, second.handler());
    ASSERT_TRUE(second.wait(0ms));
    ASSERT_TRUE(second.error());
    EXPECT_EQ(second.error()->domain(), VPNAdapterErrorDomain);
    EXPECT_EQ(second.error()->localizedDescription(), "The tunnel is already started.");
    EXPECT_EQ(start.calls(), 0);
    // The refused second start must not have used up the first one's completion: this event still
    // completes it, without an error.
    event(VPNAdapterEventConnected);
    EXPECT_EQ(start.calls(), 1);
    EXPECT_EQ(start.error(), nullptr);
}

TEST_F(RunningProvider, AFatalErrorBeforeTheStartCompletedFailsTheStart)
{
    // The same error object is reported twice. The first report goes to the pending start and
    // leaves the host alone; the second finds no start waiting and goes to the host.
    const auto error = adapterError(VPNAdapterErrorAuthFailed, true);
    setup.provider->vpnAdapterHandleError(adapter(), error);
    ASSERT_EQ(start.calls(), 1);
    EXPECT_EQ(start.error(), error);
    EXPECT_TRUE(setup.host->cancelled().empty());
    // A second fatal error has no start to complete: it cancels the tunnel.
    setup.provider->vpnAdapterHandleError(adapter(), error);
    EXPECT_EQ(start.calls(), 1);
    EXPECT_EQ(setup.host->cancelled().size(), 1u);
}

TEST_F(RunningProvider, AFatalErrorAfterConnectedCancelsTheTunnelWithThatError)
{
    // Completes the start first, so the fatal error that follows can only be delivered by
    // cancelling the tunnel.
    event(VPNAdapterEventConnected);
    ASSERT_EQ(start.calls(), 1);
    const auto error = adapterError(VPNAdapterErrorClientHalt, true);
    setup.provider->vpnAdapterHandleError(adapter(), error);
    ASSERT_EQ(setup.host->cancelled().size(), 1u);
    EXPECT_EQ(setup.host->cancelled()[0], error);
    EXPECT_EQ(start.calls(), 1);
}

TEST_F(RunningProvider, ANonFatalErrorDoesNothing)
{
    setup.provider->vpnAdapterHandleError(adapter(), adapterError(VPNAdapterErrorTransportError, false));
    // Having the fatal key is not enough: here it holds the integer 1, and the provider must not
    // treat the error as fatal.
    setup.provider->vpnAdapterHandleError(
        adapter(), platform::NSError::make(VPNAdapterErrorDomain, 27, {{VPNAdapterErrorFatalKey, NSValue(1)}}));
    EXPECT_EQ(start.calls(), 0);
    EXPECT_TRUE(setup.host->cancelled().empty());
}

struct EventCase
{
    VPNAdapterEvent event;
    const char* word;
};

// The events run in sequence on one provider, so each word must replace the one before:
// RECONNECTING is followed by DEFAULT, not kept, when the next event has no word of its own.
// Connected and Disconnected are absent because their effect depends on a pending start or stop;
// other tests cover them.
TEST_F(RunningProvider, EveryEventSetsItsStatusWord)
{
    const EventCase cases[] = {
        {VPNAdapterEventReconnecting, "RECONNECTING"},
        {VPNAdapterEventAuthPending, "DEFAULT"},
        {VPNAdapterEventResolve, "RESOLVE"},
        {VPNAdapterEventWait, "WAIT"},
        {VPNAdapterEventWaitProxy, "DEFAULT"},
        {VPNAdapterEventConnecting, "CONNECTING"},
        {VPNAdapterEventGetConfig, "GETCONFIG"},
        {VPNAdapterEventAssignIP, "ASSIGNIP"},
        {VPNAdapterEventAddRoutes, "DEFAULT"},
        {VPNAdapterEventEcho, "DEFAULT"},
        {VPNAdapterEventInfo, "INFO"},
        {VPNAdapterEventWarn, "DEFAULT"},
        {VPNAdapterEventPause, "PAUSE"},
        {VPNAdapterEventResume, "RESUME"},
        {VPNAdapterEventRelay, "DEFAULT"},
        {VPNAdapterEventCompressionEnabled, "DEFAULT"},
        {VPNAdapterEvent(18), "DEFAULT"},
        {VPNAdapterEvent(19), "DEFAULT"},
    };
    for (const EventCase& c : cases)
    {
        event(c.event);
        EXPECT_EQ(setup.provider->vpnStatusString(), c.word) << "event " << c.event;
    }
}

TEST_F(RunningProvider, ConnectedCompletesThePendingStartOnceAndLowersReasserting)
{
    EXPECT_EQ(setup.provider->vpnStatusString(), "WAIT");
    event(VPNAdapterEventConnected);
    EXPECT_EQ(start.calls(), 1);
    EXPECT_EQ(setup.provider->vpnStatusString(), "CONNECTED");
    event(VPNAdapterEventReconnecting);
    EXPECT_TRUE(setup.provider->reasserting());
    event(VPNAdapterEventConnected);
    EXPECT_FALSE(setup.provider->reasserting());
    // No start to complete: the word stays as the reconnection left it.
    EXPECT_EQ(setup.provider->vpnStatusString(), "RECONNECTING");
    // The action is accepted in upper case, and the reply gives the current status word in lower
    // case.
    EXPECT_EQ(setup.message(R"({"action":"VPNSTATUS"})"), "success|reconnecting");
    EXPECT_EQ(start.calls(), 1);
}

TEST_F(RunningProvider, DisconnectedWithoutAStopDoesNothing)
{
    event(VPNAdapterEventConnected);
    // With no stop in progress the event must not change the word, which would otherwise read
    // DISCONNECTED. The teardown then stops the provider as usual.
    event(VPNAdapterEventDisconnected);
    EXPECT_EQ(setup.provider->vpnStatusString(), "CONNECTED");
}

TEST_F(RunningProvider, LogLinesGoOutVerbatimWithTheirPrefix)
{
    platform::LogCapture log;
    // The message has to be logged as data. Used as a format string, its %s and %n would read
    // arguments that were never passed.
    setup.provider->vpnAdapterHandleLogMessage(adapter(), "100% done %s %n %@");
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "VPN 100% done %s %n %@");
    EXPECT_EQ(lines.back().priority, LOG_NOTICE);
    EXPECT_TRUE(lines.back().subsystem.empty());
}

TEST_F(RunningProvider, StopWhileConnectingEndsTheConnectionBeforeTheProcess)
{
    platform::ExitCapture exits;
    std::atomic<int> stopped{0};
    // Holds a copy of the exit requests taken inside the stop completion. Empty there and {0}
    // after the call proves the order: completion first, process end second.
    std::vector<int> exitsSeenAtStopHandler;
    setup.provider->stopTunnelWithReason(platform::NEProviderStopReason::userInitiated, [&] {
        exitsSeenAtStopHandler = exits.statuses();
        ++stopped;
    });
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_TRUE(exitsSeenAtStopHandler.empty());
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
    EXPECT_EQ(setup.provider->vpnStatusString(), "DISCONNECTED");
    // The local counter hides the fixture's flag of the same name, so this-> is needed to tell the
    // teardown that the stop is done.
    this->stopped = true;
}

// The provider was never started, so there is no connection to wait for; the completion and the
// exit request must still each come once, within two seconds.
TEST(ProviderStop, WithoutATunnelCompletesAtOnceAndEndsTheProcess)
{
    ProviderSetup setup(good);
    const auto before = std::chrono::steady_clock::now();
    platform::ExitCapture exits;
    std::atomic<int> stopped{0};
    setup.provider->stopTunnelWithReason(platform::NEProviderStopReason::none, [&] { ++stopped; });
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(ProviderSleep, CompletesAtOnce)
{
    // The flag is read right after the call, so the completion must run before
    // sleepWithCompletionHandler returns.
    ProviderSetup setup(good);
    bool done = false;
    setup.provider->sleepWithCompletionHandler([&] { done = true; });
    EXPECT_TRUE(done);
    // Nothing is expected of wake after a sleep except that the call returns.
    setup.provider->wake();
}

} // namespace
} // namespace quor::test::provider
