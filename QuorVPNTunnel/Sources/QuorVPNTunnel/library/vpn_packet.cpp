// Framing of tunnel packets on the socket pair.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_packet.hpp"

#include <utility>

namespace quor {

std::optional<VPNPacket> VPNPacket::initWithVPNData(const std::uint8_t* data, std::size_t size)
{
    // Checked before readFamily, which reads four bytes unconditionally. A size of exactly 4
    // passes and gives an empty packet; 3 gives nothing.
    if (!data || size < PREFIX_SIZE)
        return std::nullopt;
    return VPNPacket(platform::NSData(data + PREFIX_SIZE, data + size), readFamily(data));
}

std::optional<VPNPacket> VPNPacket::initWithVPNData(const platform::NSData& data)
{
    return initWithVPNData(data.data(), data.size());
}

VPNPacket::VPNPacket(platform::NSData packetFlowData, std::uint32_t protocolFamily)
    : packet_(std::move(packetFlowData)), family_(protocolFamily)
{
}

platform::NSData VPNPacket::vpnData() const
{
    platform::NSData framed;
    framed.reserve(packet_.size() + PREFIX_SIZE);
    // The four bytes must exist before writeFamily stores into them; insert then appends behind
    // them within the reserved space, so a 1400-byte packet gives 1404 bytes.
    framed.resize(PREFIX_SIZE);
    writeFamily(family_, framed.data());
    framed.insert(framed.end(), packet_.begin(), packet_.end());
    return framed;
}

} // namespace quor
