// The extension's provider class: app messages come back byte for byte, a stop and a
// sleep complete at once, a wake does nothing, and only the start reaches the base.

#include "PacketTunnelMac/packet_tunnel_provider.hpp"

#include <gtest/gtest.h>

using namespace platform;

namespace {

std::shared_ptr<quor::PacketTunnelProvider> make_provider()
{
    return std::make_shared<quor::PacketTunnelProvider>();
}

NSData bytes(const std::string& s)
{
    return NSData(s.begin(), s.end());
}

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
        p->handleAppMessage(m, [&](std::optional<NSData> r) {
            ++calls;
            reply = std::move(r);
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(reply, m);
    }
}

TEST(PacketTunnelProvider, AnAppMessageWithoutCompletionGetsNoReply)
{
    const auto p = make_provider();
    p->handleAppMessage(bytes(R"({"action":"RESUME"})"), {});
    SUCCEED();
}

TEST(PacketTunnelProvider, StopAndSleepCompleteAtOnceAndWakeDoesNothing)
{
    const auto p = make_provider();
    for (const auto reason :
         {NEProviderStopReason::userInitiated, NEProviderStopReason::providerFailed, NEProviderStopReason::sleep})
    {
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

TEST(PacketTunnelProvider, TheStartGoesToTheBaseWhichRefusesAMissingConfiguration)
{
    const auto p = make_provider();
    NSErrorPtr error;
    int calls = 0;
    p->startTunnelWithOptions(std::nullopt, [&](NSErrorPtr e) {
        ++calls;
        error = std::move(e);
    });
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), quor::VPNAdapterErrorDomain);
    EXPECT_EQ(error->code(), 1);
}

} // namespace
