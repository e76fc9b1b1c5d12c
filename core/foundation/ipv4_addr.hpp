// IPv4 address value and its netmask arithmetic. The value is one 32-bit integer in
// host byte order, the first dotted byte being the most significant.
#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/exception.hpp"

namespace quor::IPv4 {

QUOR_EXCEPTION(ipv4_exception);

class Addr
{
  public:
    static constexpr unsigned int SIZE = 32; // bits

    constexpr Addr() noexcept = default;
    static constexpr Addr from_uint32(std::uint32_t value) noexcept
    {
        Addr a;
        a.u_ = value;
        return a;
    }
    // Bytes in network order, as on the wire and in sockaddr_in.
    static Addr from_bytes(const unsigned char bytes[4]) noexcept;
    void to_bytes(unsigned char bytes[4]) const noexcept;

    constexpr std::uint32_t to_uint32() const noexcept { return u_; }

    // Mask with the first prefix_len bits set; throws ipv4_exception above 32.
    static std::uint32_t prefix_len_to_netmask(unsigned int prefix_len);
    static Addr netmask_from_prefix_len(unsigned int prefix_len)
    {
        return from_uint32(prefix_len_to_netmask(prefix_len));
    }
    static constexpr Addr from_zero_complement() noexcept { return from_uint32(0xFFFFFFFFu); }

    // Prefix length of a contiguous mask, -1 when the value is no netmask.
    static int prefix_len_32(std::uint32_t mask) noexcept;
    // Same, but a value that is no netmask throws ipv4_exception "malformed netmask".
    int prefix_len() const;

    // Dotted decimal.
    std::string to_string() const;

    constexpr Addr operator&(const Addr& other) const noexcept { return from_uint32(u_ & other.u_); }
    friend constexpr bool operator==(const Addr&, const Addr&) noexcept = default;

  private:
    std::uint32_t u_ = 0;
};

} // namespace quor::IPv4
