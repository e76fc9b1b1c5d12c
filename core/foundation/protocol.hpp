// The transport kind of a remote or a connection attempt: UDP, TCP or TLS over IPv4 or
// IPv6, plus local kinds this client parses but never connects with. Every layer that
// speaks of "the protocol" of a remote shares this one small value.
#pragma once

#include <cstdint>
#include <string>

#include "core/foundation/ip_addr.hpp"

namespace quor {

class Protocol
{
  public:
    enum Type : std::int32_t
    {
        NONE = 0,
        UDPv4 = 1,
        TCPv4 = 2,
        UDPv6 = 3,
        TCPv6 = 4,
        TLSv4 = 5,
        TLSv6 = 6,
        UnixStream = 7,
        UnixDGram = 8,
        NamedPipe = 9,
    };

    // Which role suffix the parser accepts (and drops): none, "-client" or "-server".
    enum AllowSuffix
    {
        SUFFIX_NONE = 0,
        SUFFIX_CLIENT = 1,
        SUFFIX_SERVER = 2,
    };

    constexpr Protocol() noexcept = default;
    constexpr explicit Protocol(Type type) noexcept : type_(type) {}

    // "adaptive" (any case) gives NONE; any other text that parse_type does not know
    // raises option_error "error parsing <title or protocol>: <text>".
    static Protocol parse(const std::string& text, AllowSuffix suffix, const char* title = nullptr);
    // NONE when the text is not a protocol name.
    static Type parse_type(const std::string& text, AllowSuffix suffix);
    static bool is_local_type(const std::string& text);

    constexpr Type operator()() const noexcept { return type_; }
    constexpr bool defined() const noexcept { return type_ != NONE; }

    bool is_udp() const noexcept { return type_ == UDPv4 || type_ == UDPv6; }
    bool is_tcp() const noexcept { return type_ == TCPv4 || type_ == TCPv6; }
    bool is_tls() const noexcept { return type_ == TLSv4 || type_ == TLSv6; }
    // The engine runs its reliability layer on the stream kinds only.
    bool is_reliable() const noexcept { return is_tcp() || is_tls(); }
    bool is_local() const noexcept { return type_ == UnixStream || type_ == UnixDGram || type_ == NamedPipe; }
    bool is_ipv4() const noexcept { return type_ == UDPv4 || type_ == TCPv4 || type_ == TLSv4; }
    bool is_ipv6() const noexcept { return type_ == UDPv6 || type_ == TCPv6 || type_ == TLSv6; }

    // Re-targets UDP, TCP and TLS values to the IP version of addr.
    void mod_addr_version(const IP::Addr& addr) noexcept;
    // Same transport class (UDP, TCP, TLS or one local kind); NONE matches NONE only.
    bool transport_match(const Protocol& other) const noexcept;

    // "UDPv4", "TLS/TCPv6", ...; "UNDEF_PROTO" for NONE and for any value outside 1..9.
    const char* text() const noexcept;
    std::string str() const { return text(); }

    constexpr bool operator==(const Protocol&) const noexcept = default;

  private:
    Type type_ = NONE;
};

} // namespace quor
