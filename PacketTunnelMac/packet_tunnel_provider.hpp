// The extension's own provider class. It stands in front of the base provider: only the
// start goes on to the base; stop, app messages, sleep and wake are answered here, at
// once. With this class as the extension's provider a stop completes without ending the
// connection or the process, and app messages come back unchanged.
#pragma once

#include <memory>

#include "Sources/QuorSDKTunnel/quor_packet_tunnel_provider.hpp"

namespace quor {

class PacketTunnelProvider : public QuorPacketTunnelProvider
{
  public:
    void startTunnelWithOptions(const std::optional<platform::NSDictionary>& options,
                                StartCompletion completionHandler) override;
    void stopTunnelWithReason(platform::NEProviderStopReason reason, std::function<void()> completionHandler) override;
    void handleAppMessage(const platform::NSData& messageData, AppMessageCompletion completionHandler) override;
    void sleepWithCompletionHandler(std::function<void()> completionHandler) override;
    void wake() override;
};

} // namespace quor
