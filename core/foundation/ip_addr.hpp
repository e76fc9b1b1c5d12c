// The core's address value: one IPv4 or IPv6 address, or none (UNSPEC). It carries
// the parse and print rules and the netmask arithmetic that profiles, pushed options,
// transports and the tunnel set-up rely on. A plain value: no I/O, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <asio/ip/address.hpp>

#include "core/foundation/exception.hpp"
#include "core/foundation/ipv4_addr.hpp"
#include "core/foundation/ipv6_addr.hpp"

namespace quor::IP {

QUOR_EXCEPTION(ip_exception);

// What is being parsed, for error texts: a directive or field name, or nothing.
// Only borrowed for the duration of the call it is passed to.
class Title
{
  public:
    constexpr Title() noexcept = default;
    constexpr Title(std::nullptr_t) noexcept {}
    constexpr Title(const char* title) noexcept : title_(title) {}
    Title(const std::string& title) noexcept : title_(title.c_str()) {}

    // The empty string when absent.
    const char* c_str() const noexcept { return title_ ? title_ : ""; }
    bool empty() const noexcept { return !title_ || !*title_; }

  private:
    const char* title_ = nullptr;
};

namespace internal {
// "error parsing[ title] IP<version> address '<text>'[ : <message>]"
std::string format_error(const std::string& text, Title title, const char* version_text, const std::string& message);
} // namespace internal

class Addr
{
  public:
    enum Version
    {
        UNSPEC = 0,
        V4 = 1,
        V6 = 2,
    };

    Addr() noexcept = default;
    explicit Addr(const IPv4::Addr& a) noexcept : ver_(V4), v4_(a) {}
    explicit Addr(const IPv6::Addr& a) noexcept : ver_(V6), v6_(a) {}
    // Validating copy: throws like validate_version before anything is copied.
    Addr(const Addr& other, Title title, Version required);
    Addr(const Addr&) noexcept = default;
    Addr& operator=(const Addr&) noexcept = default;

    static Addr from_string(const std::string& text, Title title = Title(), Version required = UNSPEC);
    std::string to_string() const;

    static Addr from_asio(const asio::ip::address& addr);
    asio::ip::address to_asio() const;

    // Throws ip_exception "wrong IP version" unless required is UNSPEC or ours.
    void validate_version(Title title, Version required) const;
    void verify_version_consistency(const Addr& other) const;

    static Addr netmask_from_prefix_len(Version v, unsigned int prefix_len);
    static Addr from_zero_complement(Version v);
    int prefix_len() const;

    Addr operator&(const Addr& other) const;
    bool operator==(const Addr& other) const noexcept;

    Version version() const noexcept { return ver_; }
    bool defined() const noexcept { return ver_ != UNSPEC; }
    bool is_ipv4() const noexcept { return ver_ == V4; }
    bool is_ipv6() const noexcept { return ver_ == V6; }
    // A defined address whose value is not all zero (0.0.0.0 and :: are unspecified).
    bool specified() const noexcept;

    // The member the version names; throws "wrong IP version" for the other versions.
    const IPv4::Addr& to_ipv4() const;
    const IPv6::Addr& to_ipv6() const;

    // "v4", "v6", or "v?" for anything else.
    static const char* version_string_static(Version v) noexcept;

  private:
    Version ver_ = UNSPEC;
    IPv4::Addr v4_;
    IPv6::Addr v6_;
};

} // namespace quor::IP
