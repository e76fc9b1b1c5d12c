// Passwords leave no copy behind in memory that is freed: the adapter's copy of the
// credentials object, the password written at every key negotiation, the proxy password
// in NTLM's UTF-16 form, and the provider's start settings. The connection runs against
// the loopback test server through squid demanding NTLM, with a renegotiation from the
// server; every block freed on the connection's thread, and on the test's thread while
// it hands over the credentials or starts the provider, is searched.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Darwin/process_exit.hpp"
#include "tests/adapter/adapter_test_delegate.hpp"
#include "tests/adapter_secrets/freed_block_watch.hpp"
#include "tests/provider/provider_fixture.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"
#include "tests/support/server/loopback_server.hpp"
#include "tests/support/transport/proxy_harness.hpp"

namespace quor::test::secrets {
namespace {

using namespace std::chrono_literals;

// Longer than a string keeps in place, so that every copy of them is a heap block.
constexpr char USER_PASSWORD[] = "user-password-that-is-long-7f3a9c";
constexpr char PROXY_PASSWORD_LONG[] = "proxy-password-that-is-long-2b8e41";
constexpr char NTLM_USER[] = "QUOR\\quor";

std::string utf16le(const std::string& ascii)
{
    std::string out;
    for (const char c : ascii)
    {
        out += c;
        out += '\0';
    }
    return out;
}

// Names what the freed blocks held, for the failure message.
std::string finds(const std::vector<const char*>& names)
{
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += std::string(names[i]) + ": " + std::to_string(found(i)) + "; ";
    return out;
}

// The detector itself: a block freed unwiped on a watched thread is found.
void expect_detector_works(const std::string& needle)
{
    set_needles({needle});
    {
        Watch watch;
        volatile auto* leak = new std::string(needle + needle);
        delete leak;
    }
    ASSERT_GT(found_total(), 0);
    stop_watching();
}

// Watches the connection's thread from its first event on (the credentials are used
// only after the transport is up, which is reported first).
class WatchingDelegate : public adapter::TestAdapterDelegate
{
  public:
    WatchingDelegate()
    {
        onEvent = [](VPNAdapter&, VPNAdapterEvent) { watch_this_thread(true); };
    }
};

TEST(CredentialWipe, AnNtlmProxyConnectionWithARenegotiationFreesNoBlockHoldingAPassword)
{
    ASSERT_NO_FATAL_FAILURE(expect_detector_works(USER_PASSWORD));

    const RealProxy proxy(RealProxy::Kind::SquidNtlm);
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.username = "alice";
    config.password = USER_PASSWORD;
    LoopbackServer server(config);
    server.start();
    const std::string profile =
        client_profile(server.config(), server.tcp_port(), true) + "http-proxy 127.0.0.1 "
        + std::to_string(proxy.port()) + "\n"
        + inline_block("http-proxy-user-pass", std::string(NTLM_USER) + "\n" + PROXY_PASSWORD_LONG + "\n");

    auto delegate = std::make_shared<WatchingDelegate>();
    auto flow = platform::NEPacketTunnelFlow::make();
    auto packetFlow = std::make_shared<adapter::FlowAdapter>(flow);
    VPNAdapterPtr vpn = VPNAdapter::make();
    vpn->setDelegate(delegate);
    auto configuration = VPNConfiguration::make();
    configuration->setFileContent(platform::NSData(profile.begin(), profile.end()));
    ASSERT_TRUE(vpn->applyConfigurationError(configuration, nullptr));
    auto credentials = VPNCredentials::make();
    credentials->setUsername("alice");
    credentials->setPassword(std::string(USER_PASSWORD));

    const std::vector<const char*> names = {"user password", "proxy password as UTF-16"};
    set_needles({USER_PASSWORD, utf16le(PROXY_PASSWORD_LONG)});
    trap_on_find(true);
    {
        Watch watch;
        ASSERT_TRUE(vpn->provideCredentialsError(credentials, nullptr));
    }
    vpn->connectUsingPacketFlow(packetFlow);
    ASSERT_TRUE(delegate->waitEvent(VPNAdapterEventConnected)) << proxy.log();
    EXPECT_NE(delegate->logText().find("Proxy method: NTLM"), std::string::npos);
    // The server asks for new keys: the client sends its credentials again.
    ASSERT_EQ(server.renegotiate(), 1u);
    const auto credentialsSent = [&delegate] {
        std::size_t n = 0;
        for (const std::string& line : delegate->logLines())
            n += line.find("Creds: Username/Password") != std::string::npos ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(LoopbackServer::wait_for([&] { return credentialsSent() >= 2; }, 10s)) << delegate->logText();
    const std::optional<ClientAuth> auth = server.last_auth();
    ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(auth->password, USER_PASSWORD);

    vpn->disconnect();
    ASSERT_TRUE(delegate->waitEvent(VPNAdapterEventDisconnected));
    std::weak_ptr<VPNAdapter> weak = vpn;
    vpn.reset();
    EXPECT_TRUE(LoopbackServer::wait_for([&] { return weak.expired(); }, 10s)) << "the connection did not end";
    trap_on_find(false);
    EXPECT_EQ(found_total(), 0) << finds(names);
    stop_watching();
}

TEST(CredentialWipe, AProviderStartFreesNoBlockHoldingThePassword)
{
    ASSERT_NO_FATAL_FAILURE(expect_detector_works(USER_PASSWORD));
    LoopbackServerConfig config = LoopbackServerConfig::standard();
    config.silent = true;
    LoopbackServer server(config);
    server.start();
    provider::ProviderSetup setup(provider::providerConfiguration(
        client_profile(server.config(), server.udp_port(), false), "alice", USER_PASSWORD));
    setup.provider->setStopTimeoutForTesting(5s);

    set_needles({USER_PASSWORD});
    trap_on_find(true);
    provider::StartResult start;
    {
        Watch watch;
        setup.provider->startTunnelWithOptions(std::nullopt, start.handler());
    }
    trap_on_find(false);
    EXPECT_EQ(found_total(), 0);
    stop_watching();
    ASSERT_NE(setup.provider->lastConfiguration(), nullptr);

    platform::ExitCapture exits;
    setup.provider->stopTunnelWithReason(platform::NEProviderStopReason::userInitiated, [] {});
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
}

} // namespace
} // namespace quor::test::secrets
