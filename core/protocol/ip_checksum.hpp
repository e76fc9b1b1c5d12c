// The Internet checksum (RFC 1071): a one's-complement sum of big-endian 16-bit words,
// an odd last byte padded with zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::IPChecksum {

// Adds len bytes at p to a running 32-bit sum; call fold() on the result. len must be
// even except for the last piece of a message.
//
// Four bytes are taken at a time into a 64-bit sum: since 2^16 is 1 modulo 2^16 - 1, a
// 32-bit word counts as its two 16-bit halves, and folding the carries back in at the end
// keeps the sum's value modulo 2^16 - 1, which is all the checksum is.
inline std::uint32_t add(std::uint32_t sum, const unsigned char* p, std::size_t len) noexcept
{
    std::uint64_t wide = sum;
    for (; len > 3; p += 4, len -= 4)
        wide += (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    if (len > 1)
    {
        wide += (std::uint32_t(p[0]) << 8) | p[1];
        p += 2;
        len -= 2;
    }
    if (len)
        wide += std::uint32_t(p[0]) << 8;
    while (wide >> 32)
        wide = (wide & 0xFFFFFFFF) + (wide >> 32);
    return std::uint32_t(wide);
}

// Folds a running sum and complements it: the value to store in a checksum field.
inline std::uint16_t fold(std::uint32_t sum) noexcept
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline std::uint16_t checksum(const unsigned char* p, std::size_t len) noexcept
{
    return fold(add(0, p, len));
}

} // namespace quor::IPChecksum
