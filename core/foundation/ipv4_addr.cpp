// IPv4 address value: netmask arithmetic and printing.
#include "core/foundation/ipv4_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quor::IPv4 {

namespace {

// Valid for 1..32 only; a shift by 32 would be undefined.
constexpr std::uint32_t netmask_1_to_32(unsigned int prefix_len) noexcept
{
    return 0xFFFFFFFFu << (Addr::SIZE - prefix_len);
}

} // namespace

Addr Addr::from_bytes(const unsigned char bytes[4]) noexcept
{
    return from_uint32((std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16)
                       | (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]));
}

void Addr::to_bytes(unsigned char bytes[4]) const noexcept
{
    bytes[0] = static_cast<unsigned char>(u_ >> 24);
    bytes[1] = static_cast<unsigned char>(u_ >> 16);
    bytes[2] = static_cast<unsigned char>(u_ >> 8);
    bytes[3] = static_cast<unsigned char>(u_);
}

std::uint32_t Addr::prefix_len_to_netmask(unsigned int prefix_len)
{
    if (prefix_len > SIZE)
        throw ipv4_exception("bad prefix len");
    if (prefix_len == 0)
        return 0;
    return netmask_1_to_32(prefix_len);
}

int Addr::prefix_len_32(std::uint32_t mask) noexcept
{
    if (mask == 0xFFFFFFFFu)
        return 32;
    if (mask == 0)
        return 0;
    // Netmasks grow with their length, so a fixed five-step bisection over 1..32
    // reaches every length from 1 to 31; anything else never matches.
    unsigned int low = 1;
    unsigned int high = SIZE;
    for (int step = 0; step < 5; ++step)
    {
        const unsigned int mid = (low + high) / 2;
        const std::uint32_t test = netmask_1_to_32(mid);
        if (mask == test)
            return int(mid);
        if (mask > test)
            low = mid;
        else
            high = mid;
    }
    return -1;
}

int Addr::prefix_len() const
{
    const int len = prefix_len_32(u_);
    if (len < 0)
        throw ipv4_exception("malformed netmask");
    return len;
}

std::string Addr::to_string() const
{
    unsigned char bytes[4];
    to_bytes(bytes);
    char text[INET_ADDRSTRLEN];
    // Cannot fail: the family is right and the buffer holds the longest form.
    if (::inet_ntop(AF_INET, bytes, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

} // namespace quor::IPv4
