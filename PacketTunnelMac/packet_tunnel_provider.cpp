/*
 * Passes a tunnel start, with its options and completion, to the base provider, and answers stop,
 * app messages and sleep directly by calling their completion before returning.
 */
#include "PacketTunnelMac/packet_tunnel_provider.hpp"

namespace quor {

void PacketTunnelProvider::startTunnelWithOptions(const std::optional<platform::NSDictionary>& options,
                                                  StartCompletion completionHandler)
{
    QuorPacketTunnelProvider::startTunnelWithOptions(options, std::move(completionHandler));
}

void PacketTunnelProvider::stopTunnelWithReason(platform::NEProviderStopReason, std::function<void()> completionHandler)
{
    if (completionHandler)
        completionHandler();
}

void PacketTunnelProvider::handleAppMessage(const platform::NSData& messageData, AppMessageCompletion completionHandler)
{
    // An empty completion is skipped here and in the methods around it, since calling an empty
    // std::function throws std::bad_function_call.
    if (completionHandler)
        completionHandler(messageData);
}

void PacketTunnelProvider::sleepWithCompletionHandler(std::function<void()> completionHandler)
{
    if (completionHandler)
        completionHandler();
}

void PacketTunnelProvider::wake() {}

} // namespace quor
