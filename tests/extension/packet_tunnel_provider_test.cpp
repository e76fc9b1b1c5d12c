// The extension's provider class: app messages come back byte for byte, a stop and a
// sleep complete at once (with a tunnel up, it keeps carrying packets), a wake does
// nothing, and only the start reaches the base.

#include "PacketTunnelMac/packet_tunnel_provider.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Darwin/process_exit.hpp"
#include "platform/Foundation/ns_keyed_archiver.hpp"
#include "tests/support/server/icmp_echo.hpp"
#include "tests/support/server/loopback_server.hpp"

using namespace platform;

namespace {

std::shared_ptr<quor::PacketTunnelProvider> make_provider()
{
    return std::make_shared<quor::PacketTunnelProvider>();
}

// Copies the characters alone, with no terminating null, so comparisons see exactly the bytes of
// the text.
NSData bytes(const std::string& s)
{
    return NSData(s.begin(), s.end());
}

// The two JSON texts have the form of app commands. Getting them back unchanged shows that this
// class does not act on them, and the last case shows that bytes need not be text.
TEST(PacketTunnelProvider, AnswersEveryAppMessageWithItsOwnBytes)
{
    const auto p = make_provider();
    const std::vector<NSData> messages = {
        {},
        bytes("not json"),
        bytes(R"({"action":"VPNSTATUS"})"),
        bytes(R"({"action":"PAUSE","time":5})"),
        NSData{0x00, 0xff, 0x7f, 0x80},
    };
    for (const NSData& m : messages)
    {
        std::optional<NSData> reply;
        int calls = 0;
        // The checks follow the call without any wait, so the reply has to come before
        // handleAppMessage returns. Counting the calls also catches a second reply.
        p->handleAppMessage(m, [&](std::optional<NSData> r) {
            ++calls;
            reply = std::move(r);
        });
        EXPECT_EQ(calls, 1);
        // An absent reply is unequal even to the empty message, so the first case needs a reply
        // that is present and holds no bytes.
        EXPECT_EQ(reply, m);
    }
}

TEST(PacketTunnelProvider, AnAppMessageWithoutCompletionGetsNoReply)
{
    const auto p = make_provider();
    // The braces pass an empty completion. There is no result to compare, so the test passes when
    // the call returns without throwing.
    p->handleAppMessage(bytes(R"({"action":"RESUME"})"), {});
    SUCCEED();
}

TEST(PacketTunnelProvider, StopAndSleepCompleteAtOnceAndWakeDoesNothing)
{
    const auto p = make_provider();
    for (const auto reason :
         {NEProviderStopReason::userInitiated, NEProviderStopReason::providerFailed, NEProviderStopReason::sleep})
    {
        // Counted afresh for each reason, so every stop must complete exactly once, even though no
        // tunnel was ever started.
        int stops = 0;
        p->stopTunnelWithReason(reason, [&] { ++stops; });
        EXPECT_EQ(stops, 1);
    }
    p->stopTunnelWithReason(NEProviderStopReason::none, {});
    int sleeps = 0;
    p->sleepWithCompletionHandler([&] { ++sleeps; });
    EXPECT_EQ(sleeps, 1);
    p->wake();
    EXPECT_FALSE(p->reasserting());
}

// Neither a protocol configuration nor a host is set, so the start has to fail, and it must say so
// through the completion before the call returns.
TEST(PacketTunnelProvider, TheStartGoesToTheBaseWhichRefusesAMissingConfiguration)
{
    const auto p = make_provider();
    NSErrorPtr error;
    int calls = 0;
    p->startTunnelWithOptions(std::nullopt, [&](NSErrorPtr e) {
        ++calls;
        error = std::move(e);
    });
    // These two are assertions because the lines after them dereference the error.
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), quor::VPNAdapterErrorDomain);
    EXPECT_EQ(error->code(), 1);
}

} // namespace

// ---- with a tunnel against the loopback test server

namespace {

// Accepts network settings inside the call itself, with a null error for success, so a start never
// waits for the host. Cancels are only counted, atomically, whichever thread they come on.
struct ImmediateHost : NEPacketTunnelProviderHost
{
    void setTunnelNetworkSettings(NEPacketTunnelProvider&, NEPacketTunnelNetworkSettingsPtr,
                                  std::function<void(NSErrorPtr)> completion) override
    {
        completion(nullptr);
    }
    void cancelTunnelWithError(NEPacketTunnelProvider&, NSErrorPtr) override { ++cancels; }
    std::atomic<int> cancels{0};
};

// Injects one echo request, then looks through the packets the tunnel has written, up to 1000
// times with 5 ms between looks, so about five seconds before it gives up. The request is not sent
// again. Each call needs its own seq, or the reply to an earlier ping still among the written
// packets would count.
bool ping_through(const NEPacketTunnelFlowPtr& flow, std::uint16_t seq)
{
    const auto request = quor::test::icmp_echo_request("10.8.0.2", "10.8.0.1", 9, seq);
    flow->inject({NSData(request.begin(), request.end())}, {2});
    for (int i = 0; i < 1000; ++i)
    {
        for (const auto& w : flow->written())
            if (quor::test::is_icmp_echo_reply(std::vector<unsigned char>(w.packet.begin(), w.packet.end()), 9, seq))
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(PacketTunnelProviderTunnel, AStopCompletesAtOnceWhileTheTunnelKeepsRunning)
{
    quor::test::LoopbackServerConfig config = quor::test::LoopbackServerConfig::standard();
    config.username = "u";
    config.password = "p";
    quor::test::LoopbackServer server(config);
    server.start();
    const std::string profile = quor::test::client_profile(config, server.udp_port(), false);
    // The name and password must match those given to the server above, or the start fails at
    // authentication.
    const auto credentials =
        NSKeyedArchiver::archivedDataWithRootObject(NSDictionary{{"username", "u"}, {"password", "p"}}, true, nullptr);
    ASSERT_TRUE(credentials);
    auto protocol = std::make_shared<NETunnelProviderProtocol>();
    protocol->providerConfiguration = NSDictionary{
        {"ovpn", NSData(profile.begin(), profile.end())}, {"AppGroup", "g"}, {"credentials", *credentials}};

    // Records a request to end the process, which the base's stop makes below, so that the test
    // can go on and check it.
    ExitCapture exits;
    const auto p = make_provider();
    const auto host = std::make_shared<ImmediateHost>();
    p->setProtocolConfiguration(protocol);
    p->setHost(host);
    std::promise<NSErrorPtr> started;
    // The completion may run on another thread, hence the promise. It must run once only, since a
    // second set_value would throw.
    p->startTunnelWithOptions(std::nullopt, [&](NSErrorPtr e) { started.set_value(std::move(e)); });
    auto f = started.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(f.get(), nullptr);
    EXPECT_TRUE(ping_through(p->packetFlow(), 1));

    int stops = 0;
    p->stopTunnelWithReason(NEProviderStopReason::userInitiated, [&] { ++stops; });
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(exits.statuses().empty());
    // The stop has completed, yet a new ping with a new number still gets its answer.
    EXPECT_TRUE(ping_through(p->packetFlow(), 2));

    // The base's own stop ends the connection (and asks to end the process).
    p->quor::QuorPacketTunnelProvider::stopTunnelWithReason(NEProviderStopReason::userInitiated, {});
    // The qualified call above bypasses the override, so the base's stop runs on the same object.
    // It must have asked for exit status 0, once, by the time it returns.
    EXPECT_EQ(exits.statuses(), std::vector<int>{0});
    EXPECT_EQ(host->cancels.load(), 0);
    p->setHost(nullptr);
}

} // namespace
