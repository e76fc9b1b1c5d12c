// ICMP echo for the loopback test server.
#include "tests/support/server/icmp_echo.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

#include "core/protocol/ip_checksum.hpp"
#include "core/protocol/ip_headers.hpp"

namespace quor::test {

namespace {

// Answers ICMP echo requests in place for IPv4 and IPv6, and also builds such requests and
// recognises their replies. make_icmp_echo_reply() chooses the handler by IP version, and each
// handler finishes all its checks before its first write, so a refused packet stays as it was.
// Received checksums are verified by summing with the checksum field included, which gives zero
// when they are right; new ones are computed with that field set to zero. Nothing is kept between
// calls.
constexpr std::size_t ICMP_HEADER = 8; // type, code, checksum, identifier, sequence
constexpr std::uint16_t MORE_FRAGMENTS = 0x2000;

std::uint16_t get16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// The ICMP part of an echo request, checksum left at zero: type, identifier, sequence
// number and a payload of counting bytes.
void fill_echo_request(unsigned char* m, unsigned char type, std::uint16_t id, std::uint16_t seq,
                       std::size_t payload_size)
{
    // The code and checksum bytes (m[1] to m[3]) are not written, so the caller must pass a
    // zero-filled buffer with room for the header and payload.
    m[0] = type;
    put16(m + 4, id);
    put16(m + 6, seq);
    for (std::size_t i = 0; i < payload_size; ++i)
        m[ICMP_HEADER + i] = static_cast<unsigned char>(i);
}

// The ICMPv6 checksum covers a pseudo-header: both addresses, the upper-layer length
// and the next-header value.
std::uint16_t icmp6_checksum(const unsigned char* ip, const unsigned char* icmp, std::size_t len)
{
    // For a 40-byte message the tail is 00 00 00 28 00 00 00 3A: a 32-bit length, three zero
    // bytes, then the next-header value.
    unsigned char tail[8] = {};
    tail[0] = static_cast<unsigned char>(len >> 24);
    tail[1] = static_cast<unsigned char>(len >> 16);
    tail[2] = static_cast<unsigned char>(len >> 8);
    tail[3] = static_cast<unsigned char>(len);
    tail[7] = IPCommon::ICMPv6;
    std::uint32_t sum = IPChecksum::add(0, ip + 8, 32); // source and destination
    sum = IPChecksum::add(sum, tail, sizeof(tail));
    // Yields the value to store when the checksum field is zero, and zero when a correct checksum
    // is already in place.
    return IPChecksum::fold(IPChecksum::add(sum, icmp, len));
}

// The checksum after one 16-bit word it covers changed from `was` to `now`, without
// summing the rest again (RFC 1624, eqn. 3).
std::uint16_t checksum_after(std::uint16_t checksum, std::uint16_t was, std::uint16_t now)
{
    // For an IPv4 echo, checksum 0x1234 with the word going from 0x0800 to 0: 0xEDCB + 0xF7FF + 0
    // = 0x1E5CA, which folds to 0xE5CB and inverts to 0x1A34.
    std::uint32_t sum = std::uint16_t(~checksum) + std::uint32_t(std::uint16_t(~was)) + now;
    // One fold can itself carry: 0x1FFFF becomes 0x10000, and only the second fold brings it down
    // to 1.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::size_t reply_v4(unsigned char* packet, std::size_t size)
{
    if (size < IPv4Header::MIN_SIZE + ICMP_HEADER)
        return 0;
    // The low nibble counts 32-bit words, so 0x45 means a 20-byte header.
    const std::size_t hlen = std::size_t(packet[0] & 0x0F) * 4;
    const std::size_t total = get16(packet + 2);
    // The packet's own total length sets the bounds from here on. Bytes in the buffer beyond it
    // are ignored and left out of the returned size.
    if (hlen < IPv4Header::MIN_SIZE || total < hlen + ICMP_HEADER || total > size)
        return 0;
    // A first fragment has the more-fragments flag and later ones a nonzero offset, so either
    // marks a fragment. The ICMP checksum covers the whole message and could not be verified on a
    // part.
    if (packet[9] != IPCommon::ICMPv4 || (get16(packet + 6) & (MORE_FRAGMENTS | IPv4Header::FRAG_OFFSET_MASK)))
        return 0;
    if (IPChecksum::checksum(packet, hlen) != 0 || IPChecksum::checksum(packet + hlen, total - hlen) != 0)
        return 0;
    if (packet[hlen] != icmp::V4_ECHO_REQUEST || packet[hlen + 1] != 0)
        return 0;

    std::swap_ranges(packet + 12, packet + 16, packet + 16);
    packet[8] = icmp::DEFAULT_TTL;
    // The new TTL changes the header sum, and the old checksum must be cleared before summing or
    // it would be counted in.
    put16(packet + 10, 0);
    put16(packet + 10, IPChecksum::checksum(packet, hlen));
    // Only the type changes in the ICMP part.
    unsigned char* m = packet + hlen;
    m[0] = icmp::V4_ECHO_REPLY;
    // The type is the high byte of the first ICMP word and the code, already checked to be 0, is
    // the low byte; hence the shifts by 8.
    put16(m + 2, checksum_after(get16(m + 2), std::uint16_t(icmp::V4_ECHO_REQUEST << 8),
                                std::uint16_t(icmp::V4_ECHO_REPLY << 8)));
    return total;
}

std::size_t reply_v6(unsigned char* packet, std::size_t size)
{
    if (size < IPv6Header::SIZE + ICMP_HEADER)
        return 0;
    // Unlike the IPv4 total length, this field leaves out the fixed header, so the header size is
    // added when comparing with the buffer.
    const std::size_t payload = get16(packet + 4);
    // Only an ICMPv6 header right after the fixed header; extension headers are not
    // followed.
    if (packet[6] != IPCommon::ICMPv6 || payload < ICMP_HEADER || IPv6Header::SIZE + payload > size)
        return 0;
    unsigned char* m = packet + IPv6Header::SIZE;
    if (m[0] != icmp::V6_ECHO_REQUEST || m[1] != 0 || icmp6_checksum(packet, m, payload) != 0)
        return 0;

    // Swapped addresses leave the pseudo-header's sum as it was: only the type counts.
    std::swap_ranges(packet + 8, packet + 24, packet + 24);
    // The IPv6 header has no checksum and the pseudo-header leaves out the hop limit, so this
    // needs no correction.
    packet[7] = icmp::DEFAULT_TTL;
    m[0] = icmp::V6_ECHO_REPLY;
    put16(m + 2, checksum_after(get16(m + 2), std::uint16_t(icmp::V6_ECHO_REQUEST << 8),
                                std::uint16_t(icmp::V6_ECHO_REPLY << 8)));
    return IPv6Header::SIZE + payload;
}

} // namespace

std::size_t make_icmp_echo_reply(unsigned char* packet, std::size_t size)
{
    if (!packet || size == 0)
        return 0;
    switch (IPCommon::version(packet[0]))
    {
    case IPv4Header::VERSION: return reply_v4(packet, size);
    case IPv6Header::VERSION: return reply_v6(packet, size);
    default: return 0;
    }
}

std::vector<unsigned char> icmp_echo_reply(const unsigned char* packet, std::size_t size)
{
    if (!packet || size == 0)
        return {};
    std::vector<unsigned char> r(packet, packet + size);
    // A refused packet gives size 0 and so an empty vector; an accepted one loses any bytes after
    // its stated length.
    r.resize(make_icmp_echo_reply(r.data(), r.size()));
    return r;
}

std::vector<unsigned char> icmp_echo_request(const std::string& src, const std::string& dst, std::uint16_t id,
                                             std::uint16_t seq, std::size_t payload_size)
{
    const std::size_t icmp_len = ICMP_HEADER + payload_size;
    unsigned char s6[16], d6[16];
    // Both addresses must parse as IPv6 to enter this branch. A mixed pair falls through to the
    // IPv4 parsing, fails there and returns an empty vector.
    if (::inet_pton(AF_INET6, src.c_str(), s6) == 1 && ::inet_pton(AF_INET6, dst.c_str(), d6) == 1)
    {
        std::vector<unsigned char> p(IPv6Header::SIZE + icmp_len, 0);
        p[0] = 0x60;
        put16(p.data() + 4, static_cast<std::uint16_t>(icmp_len));
        p[6] = IPCommon::ICMPv6;
        p[7] = icmp::DEFAULT_TTL;
        std::memcpy(p.data() + 8, s6, 16);
        std::memcpy(p.data() + 24, d6, 16);
        unsigned char* m = p.data() + IPv6Header::SIZE;
        fill_echo_request(m, icmp::V6_ECHO_REQUEST, id, seq, payload_size);
        put16(m + 2, icmp6_checksum(p.data(), m, icmp_len));
        return p;
    }
    std::vector<unsigned char> p(IPv4Header::MIN_SIZE + icmp_len, 0);
    if (::inet_pton(AF_INET, src.c_str(), p.data() + 12) != 1 || ::inet_pton(AF_INET, dst.c_str(), p.data() + 16) != 1)
        return {};
    // Version 4 with a header of five 32-bit words, so no options.
    p[0] = 0x45;
    // With the default payload of 32 this is 20 + 8 + 32 = 60.
    put16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    put16(p.data() + 4, seq);
    p[8] = icmp::DEFAULT_TTL;
    p[9] = IPCommon::ICMPv4;
    // Computed after the other header fields are set, since it covers them all; its own field is
    // still zero from the vector's construction.
    put16(p.data() + 10, IPChecksum::checksum(p.data(), IPv4Header::MIN_SIZE));
    unsigned char* m = p.data() + IPv4Header::MIN_SIZE;
    fill_echo_request(m, icmp::V4_ECHO_REQUEST, id, seq, payload_size);
    put16(m + 2, IPChecksum::checksum(m, icmp_len));
    return p;
}

bool is_icmp_echo_reply(const std::vector<unsigned char>& p, std::uint16_t id, std::uint16_t seq)
{
    if (p.empty())
        return false;
    if (IPCommon::version(p[0]) == IPv4Header::VERSION)
    {
        if (p.size() < IPv4Header::MIN_SIZE + ICMP_HEADER)
            return false;
        const std::size_t hlen = std::size_t(p[0] & 0x0F) * 4;
        if (hlen < IPv4Header::MIN_SIZE || p.size() < hlen + ICMP_HEADER || p[9] != IPCommon::ICMPv4)
            return false;
        const unsigned char* m = p.data() + hlen;
        // The message is taken to run to the end of the vector, not to the header's total length,
        // so extra trailing bytes would enter the checksum.
        return IPChecksum::checksum(p.data(), hlen) == 0 && IPChecksum::checksum(m, p.size() - hlen) == 0
               && m[0] == icmp::V4_ECHO_REPLY && get16(m + 4) == id && get16(m + 6) == seq;
    }
    if (IPCommon::version(p[0]) == IPv6Header::VERSION)
    {
        if (p.size() < IPv6Header::SIZE + ICMP_HEADER || p[6] != IPCommon::ICMPv6)
            return false;
        const unsigned char* m = p.data() + IPv6Header::SIZE;
        // As in the IPv4 case, the length comes from the vector and not from the header's payload
        // field.
        const std::size_t len = p.size() - IPv6Header::SIZE;
        return icmp6_checksum(p.data(), m, len) == 0 && m[0] == icmp::V6_ECHO_REPLY && get16(m + 4) == id
               && get16(m + 6) == seq;
    }
    return false;
}

} // namespace quor::test
