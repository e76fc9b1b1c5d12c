// An Ethernet hardware address, as the peer information reports it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quor {

// Keeps six address bytes in a fixed array that reset fills, bytes exposes and to_string prints.
class MACAddr
{
  public:
    static constexpr std::size_t SIZE = 6;

    MACAddr() noexcept = default;
    // Bytes in wire order.
    explicit MACAddr(const unsigned char bytes[SIZE]) noexcept { reset(bytes); }

    void reset(const unsigned char bytes[SIZE]) noexcept
    {
        for (std::size_t i = 0; i < SIZE; ++i)
            addr_[i] = bytes[i];
    }
    const std::array<std::uint8_t, SIZE>& bytes() const noexcept { return addr_; }

    // "xx:xx:xx:xx:xx:xx", lower-case hexadecimal.
    std::string to_string() const
    {
        static constexpr char hex[] = "0123456789abcdef";
        std::string out;
        // Two digits per byte and five colons make 6 * 3 - 1 = 17 characters.
        out.reserve(SIZE * 3 - 1);
        for (std::size_t i = 0; i < SIZE; ++i)
        {
            if (i)
                out += ':';
            // The high half goes first, so a byte of 0x0A prints as "0a" with its leading zero.
            out += hex[addr_[i] >> 4];
            out += hex[addr_[i] & 0x0F];
        }
        return out;
    }

  private:
    // The braces zero the array, so a default-constructed address reads as all zeros.
    std::array<std::uint8_t, SIZE> addr_{};
};

} // namespace quor
