// Building ICMP and ICMPv6 packet-too-big replies in a packet's head room.
#include "core/protocol/ptb.hpp"

#include <algorithm>
#include <cstring>

#include "core/protocol/ip_checksum.hpp"

namespace quor {

// Turns an oversized IP packet into the ICMP error that goes back to its sender. The version in
// the first byte picks the IPv4 or IPv6 builder. Each builder finishes its size and room checks
// before it changes the buffer, then extends the front, trims the end and fills the headers, using
// the packet's own addresses swapped. Checksums come last because they cover the finished fields;
// the IPv6 one is left to Ping6::csum_icmp.
void Ptb::generate_icmp_ptb(Buffer& packet, unsigned short nexthop_mtu) noexcept
{
    if (packet.empty())
        return;
    const unsigned int version = IPCommon::version(packet.c_data()[0]);
    if (version == IPv6Header::VERSION && packet.size() > IPv6Header::SIZE)
        generate_icmp6_ptb(packet, nexthop_mtu);
    else if (version == IPv4Header::VERSION && packet.size() > IPv4Header::MIN_SIZE)
        generate_icmp4_ptb(packet, nexthop_mtu);
}

void Ptb::generate_icmp4_ptb(Buffer& packet, unsigned short nexthop_mtu) noexcept
{
    // The offset test comes first so that the subtraction cannot wrap. With an offset of 100 the
    // reply starts at 72, so the capacity must be at least 72 + 56 = 128.
    if (packet.offset() < ICMP4_REPLY_HEADERS || packet.size() < ICMP4_QUOTE
        || packet.capacity() - (packet.offset() - ICMP4_REPLY_HEADERS) < ICMP4_REPLY_SIZE)
        return;

    // The offending packet's first 28 bytes stay where they are and become the quote.
    auto* reply = reinterpret_cast<ICMPv4*>(packet.prepend_alloc(ICMP4_REPLY_HEADERS));
    packet.set_size(ICMP4_REPLY_SIZE);
    const auto* orig = reinterpret_cast<const IPv4Header*>(packet.data() + ICMP4_REPLY_HEADERS);

    IPv4Header& ip = reply->head;
    ip.version_len = 0x45;
    ip.tos = 0;
    wire::put16(ip.tot_len, static_cast<std::uint16_t>(ICMP4_REPLY_SIZE));
    wire::put16(ip.id, 0);
    wire::put16(ip.frag_off, 0);
    ip.ttl = REPLY_TTL;
    ip.protocol = IPCommon::ICMPv4;
    wire::put16(ip.check, 0);
    std::memcpy(ip.saddr, orig->daddr, sizeof(ip.saddr));
    std::memcpy(ip.daddr, orig->saddr, sizeof(ip.daddr));
    // Summed with the check field still 0 and after every other header field is set; a later
    // change to the header would invalidate it.
    wire::put16(ip.check, IPChecksum::checksum(reinterpret_cast<const unsigned char*>(&ip), sizeof(ip)));

    reply->type = ICMPv4::DEST_UNREACH;
    reply->code = ICMPv4::FRAG_NEEDED;
    wire::put16(reply->checksum, 0);
    wire::put16(reply->unused, 0);
    wire::put16(reply->nexthop_mtu, nexthop_mtu);
    const unsigned char* icmp = packet.data() + sizeof(IPv4Header);
    // Covers 56 - 20 = 36 bytes, the 8-byte ICMP header and the 28-byte quote, but no IP
    // addresses, unlike ICMPv6.
    wire::put16(reply->checksum, IPChecksum::checksum(icmp, ICMP4_REPLY_SIZE - sizeof(IPv4Header)));
}

void Ptb::generate_icmp6_ptb(Buffer& packet, unsigned short nexthop_mtu) noexcept
{
    if (packet.size() < IPv6Header::SIZE)
        return;
    // Quote as much as fits the next hop and the RFC 4443 limit; a next-hop MTU below
    // the reply's own headers leaves no room to quote anything.
    const std::size_t mtu_room = nexthop_mtu > ICMP6_REPLY_HEADERS ? nexthop_mtu - ICMP6_REPLY_HEADERS : 0;
    // A 1500-byte packet with a next-hop MTU of 1400 gives min(1500, 1352, 1232) = 1232, a reply
    // of 1280 bytes; an MTU of 1000 gives a quote of 952.
    const std::size_t quote = std::min({packet.size(), mtu_room, ICMP6_MAX_REPLY_SIZE - ICMP6_REPLY_HEADERS});
    if (packet.offset() < ICMP6_REPLY_HEADERS
        || packet.capacity() - (packet.offset() - ICMP6_REPLY_HEADERS) < ICMP6_REPLY_HEADERS + quote)
        return;

    auto* reply = reinterpret_cast<ICMPv6*>(packet.prepend_alloc(ICMP6_REPLY_HEADERS));
    packet.set_size(ICMP6_REPLY_HEADERS + quote);
    const auto* orig = reinterpret_cast<const IPv6Header*>(packet.data() + ICMP6_REPLY_HEADERS);

    IPv6Header& ip = reply->head;
    ip.version_prio = 0x60;
    std::memset(ip.flow_lbl, 0, sizeof(ip.flow_lbl));
    // The payload length leaves out the fixed IPv6 header, so only the 8-byte ICMPv6 header is
    // added to the quote.
    wire::put16(ip.payload_len, static_cast<std::uint16_t>(quote + 8));
    ip.nexthdr = IPCommon::ICMPv6;
    ip.hop_limit = REPLY_TTL;
    std::memcpy(ip.saddr, orig->daddr, sizeof(ip.saddr));
    std::memcpy(ip.daddr, orig->saddr, sizeof(ip.daddr));

    reply->type = ICMPv6::PACKET_TOO_BIG;
    reply->code = 0;
    wire::put16(reply->checksum, 0);
    wire::put32(reply->mtu, nexthop_mtu);
    // Needs both addresses in place already, since the sum reads them from the reply's header.
    wire::put16(reply->checksum, Ping6::csum_icmp(reply, ICMP6_REPLY_HEADERS + quote));
}

std::uint16_t Ping6::csum_icmp(const ICMPv6* packet, std::size_t length) noexcept
{
    // Keeps the unsigned subtraction below from wrapping to a huge length.
    if (length < IPv6Header::SIZE)
        return 0;
    const std::size_t upper_len = length - IPv6Header::SIZE;
    unsigned char pseudo[8];
    wire::put32(pseudo, static_cast<std::uint32_t>(upper_len));
    pseudo[4] = pseudo[5] = pseudo[6] = 0;
    pseudo[7] = IPCommon::ICMPv6;

    std::uint32_t sum = 0;
    // The pseudo-header is summed in pieces of 16, 16 and 8 bytes. All are even, so the 16-bit
    // words stay aligned and only the message at the end may have an odd length.
    sum = IPChecksum::add(sum, packet->head.saddr, sizeof(packet->head.saddr));
    sum = IPChecksum::add(sum, packet->head.daddr, sizeof(packet->head.daddr));
    sum = IPChecksum::add(sum, pseudo, sizeof(pseudo));
    sum = IPChecksum::add(sum, reinterpret_cast<const unsigned char*>(packet) + IPv6Header::SIZE, upper_len);
    return IPChecksum::fold(sum);
}

} // namespace quor
