// Builders for the IPv4, IPv6 and TCP packets the MSS and packet-too-big tests feed in,
// with an independent checksum check (a plain sum over a pseudo-header copy).
#pragma once

#include <cstdint>
#include <vector>

#include "core/foundation/buffer.hpp"

namespace quor::test {

using Bytes = std::vector<unsigned char>;

inline std::uint32_t sum16(const Bytes& b, std::size_t from, std::size_t len)
{
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < len; i += 2)
        s += (std::uint32_t(b[from + i]) << 8) | (i + 1 < len ? b[from + i + 1] : 0);
    return s;
}

inline std::uint16_t fold_complement(std::uint32_t s)
{
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
}

inline void put16(Bytes& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

inline std::uint16_t get16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// A TCP header with the given flags and options (padded to 4 bytes), then payload.
inline Bytes tcp_segment(unsigned char flags, const Bytes& options, std::size_t payload = 0)
{
    Bytes opt = options;
    while (opt.size() % 4)
        opt.push_back(0);
    Bytes t(20 + opt.size() + payload, 0);
    put16(t, 0, 40000);
    put16(t, 2, 443);
    t[4] = 0x12, t[5] = 0x34, t[6] = 0x56, t[7] = 0x78;
    t[12] = static_cast<unsigned char>(((20 + opt.size()) / 4) << 4);
    t[13] = flags;
    put16(t, 14, 65535);
    std::copy(opt.begin(), opt.end(), t.begin() + 20);
    for (std::size_t i = 0; i < payload; ++i)
        t[20 + opt.size() + i] = static_cast<unsigned char>(i * 7);
    return t;
}

inline Bytes ipv4_packet(unsigned char protocol, const Bytes& l4, std::size_t header_len = 20)
{
    Bytes p(header_len + l4.size(), 0);
    p[0] = static_cast<unsigned char>(0x40 | (header_len / 4));
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 4, 0x1234);
    p[6] = 0x40; // DF
    p[8] = 64;
    p[9] = protocol;
    const unsigned char src[] = {10, 8, 0, 2}, dst[] = {192, 0, 2, 7};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    put16(p, 10, fold_complement(sum16(p, 0, header_len)));
    std::copy(l4.begin(), l4.end(), p.begin() + header_len);
    return p;
}

inline Bytes ipv6_packet(unsigned char next_header, const Bytes& l4)
{
    Bytes p(40 + l4.size(), 0);
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(l4.size()));
    p[6] = next_header;
    p[7] = 64;
    for (int i = 0; i < 16; ++i)
    {
        p[8 + i] = static_cast<unsigned char>(0x20 + i);  // source
        p[24 + i] = static_cast<unsigned char>(0xA0 + i); // destination
    }
    std::copy(l4.begin(), l4.end(), p.begin() + 40);
    return p;
}

// Sum of the transport checksum's pseudo-header for an IPv4 or IPv6 packet.
inline std::uint32_t pseudo_sum(const Bytes& p, std::size_t l4_at, unsigned char protocol)
{
    const std::size_t l4_len = p.size() - l4_at;
    if ((p[0] >> 4) == 4)
        return sum16(p, 12, 8) + protocol + static_cast<std::uint32_t>(l4_len);
    return sum16(p, 8, 32) + protocol + static_cast<std::uint32_t>(l4_len >> 16) + (l4_len & 0xFFFF);
}

// Writes the transport checksum at offset check_at (relative to the transport header).
inline void set_l4_checksum(Bytes& p, std::size_t l4_at, unsigned char protocol, std::size_t check_at)
{
    put16(p, l4_at + check_at, 0);
    put16(p, l4_at + check_at, fold_complement(pseudo_sum(p, l4_at, protocol) + sum16(p, l4_at, p.size() - l4_at)));
}

inline bool l4_checksum_ok(const Bytes& p, std::size_t l4_at, unsigned char protocol, bool with_pseudo = true)
{
    const std::uint32_t s = (with_pseudo ? pseudo_sum(p, l4_at, protocol) : 0) + sum16(p, l4_at, p.size() - l4_at);
    return fold_complement(s) == 0;
}

inline Bytes window_of(const Buffer& buf)
{
    return Bytes(buf.c_data(), buf.c_data() + buf.size());
}

// A packet in an owned buffer with the given head room and tail room.
inline BufferAllocated in_buffer(const Bytes& p, std::size_t headroom, std::size_t tailroom = 0)
{
    BufferAllocated buf(headroom + p.size() + tailroom, 0);
    buf.init_headroom(headroom);
    buf.write(p.data(), p.size());
    return buf;
}

} // namespace quor::test
