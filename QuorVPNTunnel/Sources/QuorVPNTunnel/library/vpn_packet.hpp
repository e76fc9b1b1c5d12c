// One tunnel packet in the two forms the adapter moves it in: bare, with the protocol
// family the packet flow gives it; and framed, as a datagram on the tunnel descriptor's
// socket pair:
//
//   offset 0, 4 bytes: protocol family, unsigned big-endian (2 IPv4, 30 IPv6)
//   offset 4, rest:    the IP packet, unchanged
//
// One packet per datagram; the datagram boundary ends the packet (no length, no padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/Foundation/ns_value.hpp"

namespace quor {

class VPNPacket
{
  public:
    static constexpr std::uint32_t FAMILY_IPV4 = 2;
    static constexpr std::uint32_t FAMILY_IPV6 = 30;
    static constexpr std::size_t PREFIX_SIZE = 4;
    // Longest datagram on the socket pair, prefix included.
    static constexpr std::size_t MAX_DATAGRAM_SIZE = 512000;

    // From a framed datagram; nothing when it is too short to hold the prefix.
    static std::optional<VPNPacket> initWithVPNData(const std::uint8_t* data, std::size_t size);
    static std::optional<VPNPacket> initWithVPNData(const platform::NSData& data);
    // From a bare packet and its protocol family.
    VPNPacket(platform::NSData packetFlowData, std::uint32_t protocolFamily);

    // The framed form, in a buffer of exactly the packet's length plus the prefix.
    platform::NSData vpnData() const;
    const platform::NSData& packetFlowData() const { return packet_; }
    std::uint32_t protocolFamily() const { return family_; }

    // The family word of a framed datagram (at least PREFIX_SIZE bytes).
    static std::uint32_t readFamily(const std::uint8_t* prefix) noexcept
    {
        return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) | (std::uint32_t{prefix[2]} << 8) |
               std::uint32_t{prefix[3]};
    }
    static void writeFamily(std::uint32_t family, std::uint8_t* prefix) noexcept
    {
        prefix[0] = static_cast<std::uint8_t>(family >> 24);
        prefix[1] = static_cast<std::uint8_t>(family >> 16);
        prefix[2] = static_cast<std::uint8_t>(family >> 8);
        prefix[3] = static_cast<std::uint8_t>(family);
    }

  private:
    platform::NSData packet_;
    std::uint32_t family_;
};

} // namespace quor
