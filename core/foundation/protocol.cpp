// Protocol names and their parser.
#include "core/foundation/protocol.hpp"

#include "core/foundation/option.hpp"

namespace quor {

namespace {

// The transport class of a value; the local kinds are each a class of their own.
int transport_class(Protocol::Type t) noexcept
{
    // The numbers only need to differ between classes, since transport_match tests them for
    // equality. NONE shares class 0 with values outside the enum.
    switch (t)
    {
    case Protocol::UDPv4:
    case Protocol::UDPv6: return 1;
    case Protocol::TCPv4:
    case Protocol::TCPv6: return 2;
    case Protocol::TLSv4:
    case Protocol::TLSv6: return 3;
    case Protocol::UnixStream: return 4;
    case Protocol::UnixDGram: return 5;
    case Protocol::NamedPipe: return 6;
    default: return 0;
    }
}

// Changes ASCII letters only, without asking the locale; other bytes pass through as they are.
std::string lower(const std::string& s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Cuts suffix off s in place. The size test must come first, or the subtraction would wrap for a
// shorter s.
bool drop_suffix(std::string& s, const char* suffix)
{
    const std::string suf(suffix);
    if (s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0)
    {
        s.resize(s.size() - suf.size());
        return true;
    }
    return false;
}

} // namespace

// Works on a lowercase copy: drops the allowed role suffix if present, then splits the rest into a
// three-letter base and an IP version. With SUFFIX_CLIENT, "TCP6-client" becomes "tcp6", then
// "tcp" and "6", giving TCPv6. With SUFFIX_NONE the same text leaves "6-client" as the version and
// gives NONE.
Protocol::Type Protocol::parse_type(const std::string& text, AllowSuffix suffix)
{
    std::string s = lower(text);
    if (suffix == SUFFIX_CLIENT)
        drop_suffix(s, "-client");
    else if (suffix == SUFFIX_SERVER)
        drop_suffix(s, "-server");

    if (s.compare(0, 4, "unix") == 0)
    {
        if (s == "unix-stream")
            return UnixStream;
        if (s == "unix-dgram")
            return UnixDGram;
        return NONE;
    }
    if (s == "named-pipe")
        return NamedPipe;
    // substr(3) below throws on a string shorter than three bytes.
    if (s.size() < 3)
        return NONE;

    const std::string base = s.substr(0, 3);
    const std::string rest = s.substr(3);
    // A name without a version means IPv4, so "udp" equals "udp4".
    if (rest.empty() || rest == "4" || rest == "v4")
    {
        if (base == "udp")
            return UDPv4;
        if (base == "tcp")
            return TCPv4;
        if (base == "tls")
            return TLSv4;
    }
    else if (rest == "6" || rest == "v6")
    {
        if (base == "udp")
            return UDPv6;
        if (base == "tcp")
            return TCPv6;
        if (base == "tls")
            return TLSv6;
    }
    return NONE;
}

Protocol Protocol::parse(const std::string& text, AllowSuffix suffix, const char* title)
{
    // Must precede parse_type, which would return NONE for this word and lead to the throw.
    if (lower(text) == "adaptive")
        return Protocol();
    const Type t = parse_type(text, suffix);
    if (t == NONE)
        throw option_error(std::string("error parsing ") + (title ? title : "protocol") + ": " + text);
    return Protocol(t);
}

bool Protocol::is_local_type(const std::string& text)
{
    if (text.empty())
        return false;
    // A cheap first-letter test that avoids the string work of parse_type; "udp" passes it and is
    // turned down by the type test.
    const char c = text[0];
    if (c != 'U' && c != 'u' && c != 'N' && c != 'n')
        return false;
    const Type t = parse_type(text, SUFFIX_NONE);
    return t == UnixStream || t == UnixDGram || t == NamedPipe;
}

void Protocol::mod_addr_version(const IP::Addr& addr) noexcept
{
    const bool v4 = addr.version() == IP::Addr::V4;
    const bool v6 = addr.version() == IP::Addr::V6;
    if (!v4 && !v6)
        return;
    switch (type_)
    {
    case UDPv4:
    case UDPv6: type_ = v4 ? UDPv4 : UDPv6; break;
    case TCPv4:
    case TCPv6: type_ = v4 ? TCPv4 : TCPv6; break;
    case TLSv4:
    case TLSv6: type_ = v4 ? TLSv4 : TLSv6; break;
    // NONE and the local kinds have no IP version to switch.
    default: break;
    }
}

// The IP version is ignored: UDPv4 matches UDPv6, but TCPv4 does not match TLSv4.
bool Protocol::transport_match(const Protocol& other) const noexcept
{
    return transport_class(type_) == transport_class(other.type_);
}

// For display, not for parsing back: parse_type gives NONE for "TLS/TCPv4" and "UnixStream".
const char* Protocol::text() const noexcept
{
    switch (type_)
    {
    case UDPv4: return "UDPv4";
    case TCPv4: return "TCPv4";
    case UDPv6: return "UDPv6";
    case TCPv6: return "TCPv6";
    case TLSv4: return "TLS/TCPv4";
    case TLSv6: return "TLS/TCPv6";
    case UnixStream: return "UnixStream";
    case UnixDGram: return "UnixDGram";
    case NamedPipe: return "NamedPipe";
    default: return "UNDEF_PROTO";
    }
}

} // namespace quor
