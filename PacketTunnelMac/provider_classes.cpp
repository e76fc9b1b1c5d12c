// The provider classes this program holds, under the names the extension's property
// list uses for them; the system makes the one the property list names.
#include "PacketTunnelMac/packet_tunnel_provider.hpp"
#include "platform/NetworkExtension/ne_provider_classes.hpp"

namespace {

const bool registered = [] {
    platform::NEProviderClasses::registerClass("KelvrinPacketTunnel.PacketTunnelProvider",
                                               [] { return std::make_shared<quor::PacketTunnelProvider>(); });
    platform::NEProviderClasses::registerClass("QuorSDKTunnel.QuorPacketTunnelProvider",
                                               [] { return quor::QuorPacketTunnelProvider::make(); });
    return true;
}();

} // namespace
