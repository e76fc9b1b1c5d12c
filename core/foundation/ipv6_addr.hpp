// IPv6 address value and its netmask arithmetic. The 128-bit value is held as four
// 32-bit words, most significant first (the first address byte is the top byte of
// word 0), plus the scope id of a zoned address (0 = no scope).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/foundation/exception.hpp"

namespace quor::IPv6 {

QUOR_EXCEPTION(ipv6_exception);

class Addr
{
  public:
    static constexpr unsigned int SIZE = 128; // bits

    constexpr Addr() noexcept = default;

    // Bytes in network order, as on the wire and in sockaddr_in6.
    static Addr from_bytes(const unsigned char bytes[16], std::uint32_t scope_id = 0) noexcept;
    void to_bytes(unsigned char bytes[16]) const noexcept;

    std::uint32_t scope_id() const noexcept { return scope_id_; }
    // Word i of the value, 0 being the most significant.
    std::uint32_t word(unsigned int i) const noexcept { return w_[i]; }

    // Mask with the first prefix_len bits set (scope 0); throws ipv6_exception above 128.
    static Addr prefix_len_to_netmask(unsigned int prefix_len);
    // Same without the check: a length above 128 leaves the new value all zero.
    static Addr prefix_len_to_netmask_unchecked(unsigned int prefix_len) noexcept;
    static Addr from_zero_complement() noexcept;

    // Prefix length of a contiguous mask; anything else throws "malformed netmask".
    int prefix_len() const;

    bool all_zero() const noexcept { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }

    // The platform's compressed form, with "%zone" when the scope id is not 0.
    std::string to_string() const;

    // ANDs the values; the result keeps this operand's scope id.
    Addr operator&(const Addr& other) const noexcept;
    friend bool operator==(const Addr&, const Addr&) noexcept = default;

  private:
    std::array<std::uint32_t, 4> w_{};
    std::uint32_t scope_id_ = 0;
};

} // namespace quor::IPv6
