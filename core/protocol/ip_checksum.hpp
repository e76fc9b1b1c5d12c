// The Internet checksum (RFC 1071): a one's-complement sum of big-endian 16-bit words,
// an odd last byte padded with zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::IPChecksum {

// Adds len bytes at p to a running 32-bit sum; call fold() on the result. len must be
// even except for the last piece of a message.
inline std::uint32_t add(std::uint32_t sum, const unsigned char* p, std::size_t len) noexcept
{
    while (len > 1)
    {
        sum += (std::uint32_t(p[0]) << 8) | p[1];
        p += 2;
        len -= 2;
        // Fold early so that sums over any packet size never overflow.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (len)
        sum += std::uint32_t(p[0]) << 8;
    return sum;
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
