// The provider base: what the host set up, and settings and cancels passed to the host.

#include "platform/NetworkExtension/ne_provider.hpp"

#include <thread>

#include <gtest/gtest.h>

using namespace platform;

namespace {

// The smallest concrete provider: it fills in the two functions the tests need to create one and
// reports completion at once. Both call the completion without checking it, so callers must pass a
// callable one.
class Provider : public NEPacketTunnelProvider
{
  public:
    void startTunnelWithOptions(const std::optional<NSDictionary>&, StartCompletion completion) override
    {
        completion(nullptr);
    }
    void stopTunnelWithReason(NEProviderStopReason, std::function<void()> completion) override { completion(); }
};

// A host that keeps what it is given; completions are answered when the test says.
class Host : public NEPacketTunnelProviderHost
{
  public:
    // Each call adds one entry to applied and one to completions, null settings included, so the
    // same index in both lists belongs to the same request. Nothing is completed here; the test
    // calls the stored function when it wants the answer to arrive.
    void setTunnelNetworkSettings(NEPacketTunnelProvider& provider, NEPacketTunnelNetworkSettingsPtr settings,
                                  std::function<void(NSErrorPtr)> completion) override
    {
        seen_provider = &provider;
        applied.push_back(std::move(settings));
        completions.push_back(std::move(completion));
    }
    void cancelTunnelWithError(NEPacketTunnelProvider& provider, NSErrorPtr error) override
    {
        seen_provider = &provider;
        cancelled.push_back(std::move(error));
    }

    // Only for comparing addresses; the host does not own the provider.
    NEPacketTunnelProvider* seen_provider = nullptr;
    std::vector<NEPacketTunnelNetworkSettingsPtr> applied;
    std::vector<std::function<void(NSErrorPtr)>> completions;
    std::vector<NSErrorPtr> cancelled;
};

} // namespace

TEST(NEPacketTunnelProvider, WithoutAHostSettingsCompleteAtOnceWithoutError)
{
    auto provider = std::make_shared<Provider>();
    bool called = false;
    // Starts as a real error so that the null check below proves the completion passed null, and
    // not just that the variable was never touched.
    NSErrorPtr error = NSError::make("x", 1);
    provider->setTunnelNetworkSettings(std::make_shared<NEPacketTunnelNetworkSettings>("1.2.3.4"), [&](NSErrorPtr e) {
        called = true;
        error = e;
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(error, nullptr);
    provider->setTunnelNetworkSettings(nullptr, nullptr); // no block: nothing to call
    provider->cancelTunnelWithError(nullptr);             // nobody to tell: nothing happens
}

TEST(NEPacketTunnelProvider, SettingsGoToTheHostWhichCompletesLater)
{
    auto provider = std::make_shared<Provider>();
    auto host = std::make_shared<Host>();
    provider->setHost(host);
    auto settings = std::make_shared<NEPacketTunnelNetworkSettings>("198.51.100.1");
    std::vector<NSErrorPtr> results;
    provider->setTunnelNetworkSettings(settings, [&](NSErrorPtr e) { results.push_back(e); });
    // Null settings are passed on to the host as a request of their own, not swallowed by the
    // provider.
    provider->setTunnelNetworkSettings(nullptr, nullptr);
    ASSERT_EQ(host->applied.size(), 2u);
    EXPECT_EQ(host->applied[0], settings);
    EXPECT_EQ(host->applied[1], nullptr);
    EXPECT_EQ(host->seen_provider, provider.get());
    // With a host present the provider must not complete by itself. The caller hears nothing until
    // the stored completion is called.
    EXPECT_TRUE(results.empty());
    const auto failure = NSError::make("NEVPNErrorDomain", 1);
    host->completions[0](failure);
    // A caller that gave no block still gets a callable completion handed to the host.
    ASSERT_TRUE(host->completions[1]);
    // The call for the request without a block must do nothing: results stays at one entry, and
    // that entry is the very error object the host handed in.
    host->completions[1](nullptr);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], failure);
}

TEST(NEPacketTunnelProvider, CancelGoesToTheHostWithItsError)
{
    auto provider = std::make_shared<Provider>();
    auto host = std::make_shared<Host>();
    provider->setHost(host);
    const auto error = NSError::make("D", 5);
    provider->cancelTunnelWithError(error);
    // A cancel without an error still reaches the host as its own entry, holding null.
    provider->cancelTunnelWithError(nullptr);
    ASSERT_EQ(host->cancelled.size(), 2u);
    EXPECT_EQ(host->cancelled[0], error);
    EXPECT_EQ(host->cancelled[1], nullptr);
}

TEST(NEPacketTunnelProvider, KeepsWhatTheHostSetUp)
{
    auto provider = std::make_shared<Provider>();
    EXPECT_NE(provider->packetFlow(), nullptr); // the platform always gives one
    // Unlike the flow, the configuration is null until the host provides one.
    EXPECT_EQ(provider->protocolConfiguration(), nullptr);
    auto proto = std::make_shared<NETunnelProviderProtocol>();
    proto->serverAddress = "vpn.example";
    proto->providerConfiguration = NSDictionary{{"k", NSValue("v")}};
    provider->setProtocolConfiguration(proto);
    auto flow = NEPacketTunnelFlow::make();
    provider->setPacketFlow(flow);
    EXPECT_EQ(provider->protocolConfiguration(), proto);
    // The flow set by the host replaces the one the provider had from the start.
    EXPECT_EQ(provider->packetFlow(), flow);
    // The configuration is handed out through its base type. The cast only works if the provider
    // kept the object itself, since a copy made as the base type would have lost the tunnel part.
    const auto* tunnel = dynamic_cast<const NETunnelProviderProtocol*>(provider->protocolConfiguration().get());
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(tunnel->serverAddress, "vpn.example");
}

TEST(NEPacketTunnelProvider, ReassertingIsSafeAcrossThreads)
{
    auto provider = std::make_shared<Provider>();
    EXPECT_FALSE(provider->reasserting());
    std::thread writer([&] {
        // The last value of i is 999, which is odd, so the writer's final call sets false. That
        // makes the check after the join predictable, however the two loops interleave.
        for (int i = 0; i < 1000; ++i)
            provider->setReasserting(i % 2 == 0);
    });
    // The values read are thrown away because either one is right while the writer runs. The loop
    // only makes reads and writes overlap, which gives a thread checker something to look at.
    for (int i = 0; i < 1000; ++i)
        (void)provider->reasserting();
    writer.join();
    EXPECT_FALSE(provider->reasserting());
    provider->setReasserting(true);
    EXPECT_TRUE(provider->reasserting());
}

TEST(NEProvider, RecordsTheSystemExtensionStart)
{
    // The mark belongs to the class and not to a provider object, and this test leaves it set.
    NEProvider::startSystemExtensionMode();
    EXPECT_TRUE(NEProvider::systemExtensionModeStarted());
}

TEST(NEProvider, DefaultSleepCompletesAndAppMessageRepliesNothing)
{
    auto provider = std::make_shared<Provider>();
    bool slept = false;
    provider->sleepWithCompletionHandler([&] { slept = true; });
    EXPECT_TRUE(slept);
    // Two layers keep two answers apart: the outer one says whether the reply was called, the
    // inner one whether it carried data. With a single optional, a reply of nothing would look the
    // same as no reply.
    std::optional<std::optional<NSData>> reply;
    provider->handleAppMessage({1, 2}, [&](std::optional<NSData> r) { reply = r; });
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->has_value());
    // A sender that wants no reply passes no function, and the default handler has to accept that.
    provider->handleAppMessage({1}, nullptr);
}
