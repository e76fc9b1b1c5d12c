// IPv6 address value: netmask arithmetic and printing.
#include "core/foundation/ipv6_addr.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "core/foundation/ipv4_addr.hpp"

namespace quor::IPv6 {

namespace {

// Zones name an interface only for link-local scopes; elsewhere they are numbers.
bool link_local_scope(const unsigned char bytes[16]) noexcept
{
    // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xBF & 0xC0 is
    // 0x80.
    const bool link_local_unicast = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
    // The low four bits of the second byte hold the multicast scope and the high four hold flags,
    // so ff02 and ff12 both match.
    const bool link_local_multicast = bytes[0] == 0xFF && (bytes[1] & 0x0F) == 0x02;
    return link_local_unicast || link_local_multicast;
}

} // namespace

Addr Addr::from_bytes(const unsigned char bytes[16], std::uint32_t scope_id) noexcept
{
    Addr a;
    for (unsigned int i = 0; i < 4; ++i)
    {
        const unsigned char* b = bytes + 4 * i;
        // Shifting makes the word independent of host byte order: 20 01 0d b8 becomes 0x20010DB8.
        // Each byte is widened to unsigned 32 bits first, as a promoted signed int could overflow
        // when shifted by 24.
        a.w_[i] = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8)
                  | std::uint32_t(b[3]);
    }
    a.scope_id_ = scope_id;
    return a;
}

void Addr::to_bytes(unsigned char bytes[16]) const noexcept
{
    for (unsigned int i = 0; i < 4; ++i)
    {
        unsigned char* b = bytes + 4 * i;
        b[0] = static_cast<unsigned char>(w_[i] >> 24);
        b[1] = static_cast<unsigned char>(w_[i] >> 16);
        b[2] = static_cast<unsigned char>(w_[i] >> 8);
        b[3] = static_cast<unsigned char>(w_[i]);
    }
}

Addr Addr::prefix_len_to_netmask(unsigned int prefix_len)
{
    if (prefix_len > SIZE)
        throw ipv6_exception("bad prefix len");
    return prefix_len_to_netmask_unchecked(prefix_len);
}

Addr Addr::prefix_len_to_netmask_unchecked(unsigned int prefix_len) noexcept
{
    Addr a;
    if (prefix_len > SIZE)
        return a;
    for (unsigned int i = 0; i < 4; ++i)
    {
        const unsigned int start = 32 * i;
        // For a length of 50, word 0 is full, word 1 is shifted by 32 - 18 = 14 to give
        // 0xFFFFC000, and words 2 and 3 stay zero. The two tests keep the shift within 1 to 31,
        // since shifting by 32 would be undefined.
        if (prefix_len >= start + 32)
            a.w_[i] = 0xFFFFFFFFu;
        else if (prefix_len > start)
            a.w_[i] = 0xFFFFFFFFu << (32 - (prefix_len - start));
    }
    return a;
}

Addr Addr::from_zero_complement() noexcept
{
    Addr a;
    a.w_.fill(0xFFFFFFFFu);
    return a;
}

int Addr::prefix_len() const
{
    unsigned int i = 0;
    while (i < 4 && w_[i] == 0xFFFFFFFFu)
        ++i;
    // Must come before the next read of w_[i], which would be past the end when every word is
    // full.
    if (i == 4)
        return 128;
    const int partial = IPv4::Addr::prefix_len_32(w_[i]);
    if (partial < 0)
        throw ipv6_exception("malformed netmask");
    // A set bit after the first word that is not full means a gap in the mask: ffff:ffff:0:0:1::
    // stops at word 1 with partial 0, then fails on word 2.
    for (unsigned int j = i + 1; j < 4; ++j)
        if (w_[j] != 0)
            throw ipv6_exception("malformed netmask");
    return int(32 * i) + partial;
}

std::string Addr::to_string() const
{
    unsigned char bytes[16];
    to_bytes(bytes);
    char text[INET6_ADDRSTRLEN];
    // Cannot fail: the family is right and the buffer holds the longest form.
    if (::inet_ntop(AF_INET6, bytes, text, sizeof(text)) == nullptr)
        return std::string();
    std::string out(text);
    if (scope_id_ != 0)
    {
        out += '%';
        char if_name[IF_NAMESIZE];
        // The number is the fallback when no interface has this index any more, so a nonzero scope
        // still shows.
        if (link_local_scope(bytes) && ::if_indextoname(scope_id_, if_name) != nullptr)
            out += if_name;
        else
            out += std::to_string(scope_id_);
    }
    return out;
}

Addr Addr::operator&(const Addr& other) const noexcept
{
    Addr a;
    for (unsigned int i = 0; i < 4; ++i)
        a.w_[i] = w_[i] & other.w_[i];
    // operator== compares scope ids too, so a & b and b & a can differ when the operands' scopes
    // do.
    a.scope_id_ = scope_id_;
    return a;
}

} // namespace quor::IPv6
