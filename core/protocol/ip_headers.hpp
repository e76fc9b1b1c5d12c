// Wire layouts of the IPv4, IPv6, TCP and ICMP headers the MSS clamp and the
// packet-too-big replies read and write (RFC 791, RFC 8200, RFC 793, RFC 792, RFC 4443).
// Every field is kept as raw bytes with alignment 1, so a header may be laid over any
// offset of a packet; multi-byte fields are big-endian and read through the helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

namespace wire {
inline std::uint16_t get16(const unsigned char* p) noexcept
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void put16(unsigned char* p, std::uint16_t v) noexcept
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void put32(unsigned char* p, std::uint32_t v) noexcept
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}
} // namespace wire

struct IPv4Header
{
    static constexpr unsigned int VERSION = 4;
    static constexpr std::size_t MIN_SIZE = 20;
    static constexpr std::uint16_t FRAG_OFFSET_MASK = 0x1FFF; // the MF and DF flags sit above

    unsigned char version_len;
    unsigned char tos;
    unsigned char tot_len[2];
    unsigned char id[2];
    unsigned char frag_off[2];
    unsigned char ttl;
    unsigned char protocol;
    unsigned char check[2];
    unsigned char saddr[4];
    unsigned char daddr[4];

    std::size_t header_len() const noexcept { return std::size_t(version_len & 0x0F) * 4; }
};
static_assert(sizeof(IPv4Header) == 20);

struct IPv6Header
{
    static constexpr unsigned int VERSION = 6;
    static constexpr std::size_t SIZE = 40;

    unsigned char version_prio;
    unsigned char flow_lbl[3];
    unsigned char payload_len[2];
    unsigned char nexthdr;
    unsigned char hop_limit;
    unsigned char saddr[16];
    unsigned char daddr[16];
};
static_assert(sizeof(IPv6Header) == 40);

struct TCPHeader
{
    static constexpr std::size_t MIN_SIZE = 20;
    static constexpr unsigned char FLAG_SYN = 0x02;
    static constexpr unsigned char OPT_EOL = 0;
    static constexpr unsigned char OPT_NOP = 1;
    static constexpr unsigned char OPT_MAXSEG = 2;
    static constexpr unsigned char OPTLEN_MAXSEG = 4;

    unsigned char source[2];
    unsigned char dest[2];
    unsigned char seq[4];
    unsigned char ack_seq[4];
    unsigned char doff_res; // data offset in the upper 4 bits, in 32-bit words
    unsigned char flags;
    unsigned char window[2];
    unsigned char check[2];
    unsigned char urg_ptr[2];

    std::size_t header_len() const noexcept { return std::size_t(doff_res >> 4) * 4; }
};
static_assert(sizeof(TCPHeader) == 20);

// An IPv6 header directly followed by an ICMPv6 message header.
struct ICMPv6
{
    static constexpr unsigned char PACKET_TOO_BIG = 2;

    IPv6Header head;
    unsigned char type;
    unsigned char code;
    unsigned char checksum[2];
    unsigned char mtu[4]; // for packet-too-big: the next-hop MTU
};
static_assert(sizeof(ICMPv6) == 48);

// An IPv4 header without options directly followed by an ICMP message header.
struct ICMPv4
{
    static constexpr unsigned char DEST_UNREACH = 3;
    static constexpr unsigned char FRAG_NEEDED = 4;

    IPv4Header head;
    unsigned char type;
    unsigned char code;
    unsigned char checksum[2];
    unsigned char unused[2];
    unsigned char nexthop_mtu[2];
};
static_assert(sizeof(ICMPv4) == 28);

namespace IPCommon {
constexpr unsigned char ICMPv4 = 1;
constexpr unsigned char TCP = 6;
constexpr unsigned char ICMPv6 = 58;

inline unsigned int version(unsigned char first_byte) noexcept
{
    return first_byte >> 4;
}
} // namespace IPCommon

} // namespace quor
