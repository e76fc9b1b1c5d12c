// Packet-too-big replies: a tunnel packet too large to send is replaced, in place, by the
// ICMP "fragmentation needed" or ICMPv6 "packet too big" message that tells its sender
// the usable MTU. The reply is built in the buffer's head room in front of the offending
// packet's first bytes, which it quotes, so nothing is copied. A packet that cannot be
// answered (too short, not IP, not enough room) is left unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/foundation/buffer.hpp"
#include "core/protocol/ip_headers.hpp"

namespace quor {

class Ptb
{
  public:
    static constexpr std::size_t ICMP4_REPLY_HEADERS = sizeof(ICMPv4); // 28
    static constexpr std::size_t ICMP4_QUOTE = 28;                     // IPv4 header + 8 bytes
    static constexpr std::size_t ICMP4_REPLY_SIZE = ICMP4_REPLY_HEADERS + ICMP4_QUOTE;
    static constexpr std::size_t ICMP6_REPLY_HEADERS = sizeof(ICMPv6); // 48
    // An ICMPv6 error must not exceed the minimum IPv6 MTU (RFC 4443, 2.4 (c)).
    static constexpr std::size_t ICMP6_MAX_REPLY_SIZE = 1280;
    static constexpr unsigned char REPLY_TTL = 64;

    static void generate_icmp_ptb(Buffer& packet, unsigned short nexthop_mtu) noexcept;
    static void generate_icmp4_ptb(Buffer& packet, unsigned short nexthop_mtu) noexcept;
    static void generate_icmp6_ptb(Buffer& packet, unsigned short nexthop_mtu) noexcept;
};

class Ping6
{
  public:
    // The ICMPv6 checksum (RFC 4443) of an IPv6 packet of length bytes whose fixed header
    // is directly followed by the ICMPv6 message; its checksum field must be 0.
    static std::uint16_t csum_icmp(const ICMPv6* packet, std::size_t length) noexcept;
};

} // namespace quor
