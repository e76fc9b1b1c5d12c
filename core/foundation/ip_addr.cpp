// Parse and print rules of IP::Addr and its version-dispatching netmask arithmetic.
#include "core/foundation/ip_addr.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quor::IP {

namespace {

// Longest IPv6 text before a "%zone" that we accept: the longest address text plus
// a separator and an interface name.
constexpr std::size_t MAX_ADDR_V6_TEXT = INET6_ADDRSTRLEN + 1 + IF_NAMESIZE;

bool link_local_scope(const unsigned char bytes[16]) noexcept
{
    const bool link_local_unicast = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
    const bool link_local_multicast = bytes[0] == 0xFF && (bytes[1] & 0x0F) == 0x02;
    return link_local_unicast || link_local_multicast;
}

// A zone names an interface for link-local scopes; otherwise, or when no interface
// has that name, it is read as a decimal number the way atoi reads one (a zone that
// is no number gives 0, no scope). strtol saturates instead of overflowing; the
// result is kept in 32 bits like every scope id.
std::uint32_t parse_zone(const char* zone, const unsigned char bytes[16]) noexcept
{
    std::uint32_t scope = 0;
    if (link_local_scope(bytes))
        scope = ::if_nametoindex(zone);
    if (scope == 0)
        scope = static_cast<std::uint32_t>(static_cast<unsigned long>(std::strtol(zone, nullptr, 10)));
    return scope;
}

bool parse_v6(const std::string& text, Addr& out) noexcept
{
    const std::size_t percent = text.find('%');
    std::string addr_part = text.substr(0, percent);
    if (percent != std::string::npos && percent > MAX_ADDR_V6_TEXT)
        return false;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, addr_part.c_str(), bytes) != 1)
        return false;
    std::uint32_t scope = 0;
    if (percent != std::string::npos)
        scope = parse_zone(text.c_str() + percent + 1, bytes);
    out = Addr(IPv6::Addr::from_bytes(bytes, scope));
    return true;
}

bool parse_v4(const std::string& text, Addr& out) noexcept
{
    unsigned char bytes[4];
    if (::inet_pton(AF_INET, text.c_str(), bytes) != 1)
        return false;
    out = Addr(IPv4::Addr::from_bytes(bytes));
    return true;
}

[[noreturn]] void throw_unspecified()
{
    throw ip_exception("address unspecified");
}

[[noreturn]] void throw_version_inconsistency()
{
    throw ip_exception("version inconsistency");
}

} // namespace

namespace internal {

std::string format_error(const std::string& text, Title title, const char* version_text, const std::string& message)
{
    std::string err = "error parsing";
    if (!title.empty())
    {
        err += ' ';
        err += title.c_str();
    }
    err += " IP";
    err += version_text;
    err += " address '";
    err += text;
    err += '\'';
    if (!message.empty())
    {
        err += " : ";
        err += message;
    }
    return err;
}

} // namespace internal

Addr::Addr(const Addr& other, Title title, Version required)
{
    other.validate_version(title, required);
    *this = other;
}

Addr Addr::from_string(const std::string& text, Title title, Version required)
{
    Addr a;
    // The platform parsers read C strings: a NUL inside the text would silently cut
    // it short and accept what came before, so such a text is refused outright.
    const bool has_nul = text.find('\0') != std::string::npos;
    if (has_nul || (!parse_v6(text, a) && !parse_v4(text, a)))
    {
        // inet_pton reports a malformed text without an errno of its own.
        const std::string message = std::make_error_code(std::errc::invalid_argument).message();
        throw ip_exception(internal::format_error(text, title, "", message));
    }
    if (required != UNSPEC && required != a.ver_)
        throw ip_exception(internal::format_error(text, title, version_string_static(required), "wrong IP version"));
    return a;
}

std::string Addr::to_string() const
{
    switch (ver_)
    {
    case V4: return v4_.to_string();
    case V6: return v6_.to_string();
    default: return "UNSPEC";
    }
}

Addr Addr::from_asio(const asio::ip::address& addr)
{
    if (addr.is_v4())
        return Addr(IPv4::Addr::from_uint32(addr.to_v4().to_uint()));
    const asio::ip::address_v6 a6 = addr.to_v6();
    const asio::ip::address_v6::bytes_type bytes = a6.to_bytes();
    return Addr(IPv6::Addr::from_bytes(bytes.data(), static_cast<std::uint32_t>(a6.scope_id())));
}

asio::ip::address Addr::to_asio() const
{
    switch (ver_)
    {
    case V4: return asio::ip::address_v4(v4_.to_uint32());
    case V6:
    {
        asio::ip::address_v6::bytes_type bytes;
        v6_.to_bytes(bytes.data());
        return asio::ip::address_v6(bytes, v6_.scope_id());
    }
    default: throw_unspecified();
    }
}

void Addr::validate_version(Title title, Version required) const
{
    if (required != UNSPEC && required != ver_)
        throw ip_exception(
            internal::format_error(to_string(), title, version_string_static(required), "wrong IP version"));
}

void Addr::verify_version_consistency(const Addr& other) const
{
    if (ver_ != other.ver_)
        throw_version_inconsistency();
}

Addr Addr::netmask_from_prefix_len(Version v, unsigned int prefix_len)
{
    switch (v)
    {
    case V4: return Addr(IPv4::Addr::netmask_from_prefix_len(prefix_len));
    case V6: return Addr(IPv6::Addr::prefix_len_to_netmask(prefix_len));
    default: throw_unspecified();
    }
}

Addr Addr::from_zero_complement(Version v)
{
    switch (v)
    {
    case V4: return Addr(IPv4::Addr::from_zero_complement());
    case V6: return Addr(IPv6::Addr::from_zero_complement());
    default: throw_unspecified();
    }
}

int Addr::prefix_len() const
{
    switch (ver_)
    {
    case V4: return v4_.prefix_len();
    case V6: return v6_.prefix_len();
    default: throw_unspecified();
    }
}

Addr Addr::operator&(const Addr& other) const
{
    if (ver_ != other.ver_)
        throw_version_inconsistency();
    switch (ver_)
    {
    case V4: return Addr(v4_ & other.v4_);
    case V6: return Addr(v6_ & other.v6_);
    default: throw_unspecified();
    }
}

bool Addr::operator==(const Addr& other) const noexcept
{
    if (ver_ != other.ver_)
        return false;
    switch (ver_)
    {
    case V4: return v4_ == other.v4_;
    case V6: return v6_ == other.v6_;
    default: return true;
    }
}

bool Addr::specified() const noexcept
{
    switch (ver_)
    {
    case V4: return v4_.to_uint32() != 0;
    case V6: return !v6_.all_zero();
    default: return false;
    }
}

const IPv4::Addr& Addr::to_ipv4() const
{
    validate_version(Title(), V4);
    return v4_;
}

const IPv6::Addr& Addr::to_ipv6() const
{
    validate_version(Title(), V6);
    return v6_;
}

const char* Addr::version_string_static(Version v) noexcept
{
    switch (v)
    {
    case V4: return "v4";
    case V6: return "v6";
    default: return "v?";
    }
}

} // namespace quor::IP
