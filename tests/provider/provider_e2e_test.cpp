// The provider from its start to packets through the packet flow, against the loopback
// test server on 127.0.0.1: the start completes on the connection, the settings the server
// pushed reach the system (and are stored), pings cross the packet flow both ways, a
// pause takes the settings away and the automatic resume brings them back, a server halt
// after the start cancels the tunnel, wrong credentials fail the start, and a stop ends
// the connection before the process end is asked for.
#include <atomic>

#include "platform/Darwin/darwin_notify_center.hpp"
#include "platform/Darwin/process_exit.hpp"
#include "tests/provider/provider_fixture.hpp"
#include "tests/support/server/icmp_echo.hpp"
#include "tests/support/server/loopback_server.hpp"

namespace quor::test::provider {
namespace {

constexpr std::uint32_t FAMILY_IPV4 = 2;
constexpr char CLIENT_VPN_IP[] = "10.8.0.2";
constexpr char SERVER_VPN_IP[] = "10.8.0.1";
constexpr char USER[] = "alice";
constexpr char PASSWORD[] = "correct horse";

LoopbackServerConfig serverConfig()
{
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.username = USER;
    config.password = PASSWORD;
    config.push_options.push_back("dhcp-option DNS 10.8.0.1");
    return config;
}

class ProviderEndToEnd : public testing::Test
{
  protected:
    void SetUp() override
    {
        server.start();
        setup = std::make_unique<ProviderSetup>(
            providerConfiguration(client_profile(server.config(), server.udp_port(), false), USER, PASSWORD));
    }
    void TearDown() override
    {
        if (!stopped)
            stop();
        setup.reset();
        server.stop();
    }

    void start()
    {
        setup->provider->startTunnelWithOptions(std::nullopt, started.handler());
        ASSERT_TRUE(started.wait());
    }

    void stop()
    {
        platform::ExitCapture exits;
        std::atomic<int> calls{0};
        setup->provider->stopTunnelWithReason(platform::NEProviderStopReason::userInitiated, [&] { ++calls; });
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(exits.statuses(), std::vector<int>{0});
        stopped = true;
    }

    // Sends an echo request into the packet flow and waits for its reply to be written.
    bool ping(std::uint16_t seq)
    {
        const auto request = icmp_echo_request(CLIENT_VPN_IP, SERVER_VPN_IP, 0x51, seq);
        setup->flow->inject({platform::NSData(request.begin(), request.end())}, {FAMILY_IPV4});
        return waitFor([&] {
            for (const auto& w : setup->flow->written())
                if (w.protocol == FAMILY_IPV4
                    && is_icmp_echo_reply(std::vector<unsigned char>(w.packet.begin(), w.packet.end()), 0x51, seq))
                    return true;
            return false;
        });
    }

    LoopbackServer server{serverConfig()};
    std::unique_ptr<ProviderSetup> setup;
    StartResult started;
    bool stopped = false;
};

TEST_F(ProviderEndToEnd, StartCompletesOnTheConnectionAndPingsCrossThePacketFlow)
{
    start();
    ASSERT_EQ(started.error(), nullptr) << started.error()->localizedDescription();
    // The word follows the start's completion.
    EXPECT_TRUE(waitFor([&] { return setup->provider->vpnStatusString() == "CONNECTED"; }));
    EXPECT_EQ(setup->message(R"({"action":"VPNSTATUS"})"), "success|connected");

    // The pushed settings reached the system and, carrying DNS, were stored.
    const auto storedSettings = getStoredTunnelNetworkSettings(*setup->provider);
    ASSERT_NE(storedSettings, nullptr);
    ASSERT_TRUE(storedSettings->ipv4Settings);
    EXPECT_EQ(storedSettings->ipv4Settings->addresses, std::vector<std::string>{CLIENT_VPN_IP});
    ASSERT_TRUE(storedSettings->dnsSettings);
    EXPECT_EQ(storedSettings->dnsSettings->servers, std::vector<std::string>{"10.8.0.1"});
    const auto last = server.last_auth();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->username, USER);

    EXPECT_TRUE(ping(1));
    EXPECT_TRUE(ping(2));
    EXPECT_GE(server.counters().echo_replies.load(), 2u);

    stop();
    EXPECT_EQ(setup->provider->vpnStatusString(), "DISCONNECTED");
}

TEST_F(ProviderEndToEnd, PauseTakesTheSettingsAwayAndTheAutomaticResumeBringsThemBack)
{
    start();
    ASSERT_EQ(started.error(), nullptr);
    ASSERT_TRUE(waitFor([&] { return setup->provider->vpnStatusString() == "CONNECTED"; }));
    const auto storedSettings = getStoredTunnelNetworkSettings(*setup->provider);
    platform::DarwinNotificationCapture notifications;
    EXPECT_EQ(setup->message(R"({"action":"pause","time":0.05})"), "success|paused");
    EXPECT_EQ(setup->message(R"({"action":"vpnstatus"})"), "success|paused");
    const auto pausedSettings = setup->host->applied().back();
    EXPECT_EQ(pausedSettings->tunnelRemoteAddress, "0.0.0.0");
    EXPECT_FALSE(pausedSettings->ipv4Settings);
    ASSERT_TRUE(waitFor([&] { return !notifications.names().empty(); }));
    EXPECT_EQ(notifications.names(), std::vector<std::string>{"RESUMED"});
    EXPECT_EQ(setup->host->applied().back(), storedSettings);
    EXPECT_EQ(setup->message(R"({"action":"vpnstatus"})"), "success|connected");
    // The connection itself was never interrupted.
    EXPECT_TRUE(ping(3));
    EXPECT_EQ(setup->message(R"({"action":"pause","time":30})"), "success|paused");
    EXPECT_EQ(setup->message(R"({"action":"resume"})"), "success|resumed");
    EXPECT_TRUE(ping(4));
}

TEST_F(ProviderEndToEnd, ASecondStartWhileConnectedIsRefused)
{
    start();
    ASSERT_EQ(started.error(), nullptr);
    StartResult second;
    setup->provider->startTunnelWithOptions(std::nullopt, second.handler());
    ASSERT_TRUE(second.wait(0ms));
    ASSERT_TRUE(second.error());
    EXPECT_TRUE(ping(5));
}

TEST_F(ProviderEndToEnd, AServerHaltAfterTheStartCancelsTheTunnel)
{
    start();
    ASSERT_EQ(started.error(), nullptr);
    EXPECT_EQ(server.send_control("HALT,going away"), 1u);
    ASSERT_TRUE(waitFor([&] { return !setup->host->cancelled().empty(); }));
    const auto error = setup->host->cancelled().front();
    EXPECT_EQ(error->domain(), VPNAdapterErrorDomain);
    EXPECT_EQ(error->code(), VPNAdapterErrorClientHalt);
    EXPECT_EQ(started.calls(), 1);
}

TEST_F(ProviderEndToEnd, WrongCredentialsFailTheStartWithTheAuthenticationError)
{
    setup = std::make_unique<ProviderSetup>(
        providerConfiguration(client_profile(server.config(), server.udp_port(), false), USER, "wrong"));
    start();
    ASSERT_TRUE(started.error());
    EXPECT_EQ(started.error()->domain(), VPNAdapterErrorDomain);
    EXPECT_EQ(started.error()->code(), VPNAdapterErrorAuthFailed);
    EXPECT_TRUE(setup->host->cancelled().empty());
}

TEST_F(ProviderEndToEnd, StopWhileConnectingCompletesTheStopBeforeTheProcessEnds)
{
    server.set_silent(true);
    setup->provider->startTunnelWithOptions(std::nullopt, started.handler());
    ASSERT_TRUE(waitFor([&] { return setup->provider->vpnStatusString() == "WAIT"; }));
    stop();
    EXPECT_FALSE(setup->provider->tunnelRunning());
    EXPECT_EQ(started.calls(), 0);
}

TEST_F(ProviderEndToEnd, StopWhileConnectedSaysGoodbyeToTheServer)
{
    start();
    ASSERT_EQ(started.error(), nullptr);
    stop();
    EXPECT_EQ(setup->provider->vpnStatusString(), "DISCONNECTED");
    EXPECT_TRUE(waitFor([&] { return server.counters().exit_notifications.load() >= 1; }, 2s));
}

} // namespace
} // namespace quor::test::provider

namespace quor::test::provider {
namespace {

TEST_F(ProviderEndToEnd, AStopWhoseConnectionHangsEndsWithinItsBoundAndCompletesOnce)
{
    // The system never confirms the tunnel's settings: the connection thread waits for
    // them, so the stop's disconnect cannot end the connection in time.
    setup->host->setMode(FakeHost::Mode::never);
    setup->provider->vpnAdapter()->setSettingsWaitForTesting(600ms);
    setup->provider->setStopTimeoutForTesting(100ms);
    setup->provider->startTunnelWithOptions(std::nullopt, started.handler());
    ASSERT_TRUE(waitFor([&] { return !setup->host->applied().empty(); }));

    platform::ExitCapture exits;
    std::atomic<int> calls{0};
    const auto before = std::chrono::steady_clock::now();
    setup->provider->stopTunnelWithReason(platform::NEProviderStopReason::userInitiated, [&] { ++calls; });
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 550ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
    stopped = true;

    // When the connection does end, the stop completion is not called a second time.
    setup->host->setMode(FakeHost::Mode::complete);
    ASSERT_TRUE(waitFor([&] { return !setup->provider->tunnelRunning(); }));
    EXPECT_EQ(calls.load(), 1);
}

} // namespace
} // namespace quor::test::provider
