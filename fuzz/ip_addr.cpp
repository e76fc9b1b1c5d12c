// Fuzz target for the address parsers: IP::Addr, IP::AddrMaskPair (one- and
// two-text forms) and the HostPort validators. A malformed input must end in the
// parser's own exception with its documented text; anything else escaping, a crash,
// or an accepted result that breaks an invariant is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/foundation/addr_mask_pair.hpp"
#include "core/foundation/host_port.hpp"
#include "core/foundation/ip_addr.hpp"

using namespace quor;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool starts_with(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool all_digits(const std::string& s)
{
    if (s.empty())
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Decimal text without leading zeros ("0" for zero).
std::string canonical_number(const std::string& digits)
{
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? "0" : digits.substr(first);
}

// Equal apart from the IPv6 scope id, which netmasks never carry.
bool same_value(const IP::Addr& x, const IP::Addr& y)
{
    if (x.version() != y.version())
        return false;
    if (!x.is_ipv6())
        return x == y;
    for (unsigned int i = 0; i < 4; ++i)
        if (x.to_ipv6().word(i) != y.to_ipv6().word(i))
            return false;
    return true;
}

void fuzz_addr(const std::string& text)
{
    IP::Addr a;
    try
    {
        a = IP::Addr::from_string(text, "fuzz");
    }
    catch (const IP::ip_exception& e)
    {
        check(starts_with(e.what(), "ip_exception: error parsing fuzz IP address '"));
        return;
    }
    check(a.defined());
    const std::string printed = a.to_string();
    check(IP::Addr::from_string(printed) == a);
    check(IP::Addr::from_asio(a.to_asio()) == a);
    check((a & IP::Addr::from_zero_complement(a.version())) == a);
    try
    {
        const int len = a.prefix_len();
        const IP::Addr mask = IP::Addr::netmask_from_prefix_len(a.version(), unsigned(len));
        check(same_value(mask, a));
    }
    catch (const IPv4::ipv4_exception& e)
    {
        check(std::string(e.what()) == "ipv4_exception: malformed netmask");
    }
    catch (const IPv6::ipv6_exception& e)
    {
        check(std::string(e.what()) == "ipv6_exception: malformed netmask");
    }
}

void check_pair(const IP::AddrMaskPair& p, const std::string& mask_term)
{
    check(p.addr.defined());
    check(p.addr.version() == p.netmask.version());
    const int len = p.netmask.prefix_len(); // must not throw once accepted
    // A prefix length given in digits is the one that was written: never a wrapped value.
    if (all_digits(mask_term))
        check(std::to_string(len) == canonical_number(mask_term));
}

void fuzz_pair(const std::string& text1, const std::string& text2, bool two_texts)
{
    const std::string prefix = "addr_pair_mask_parse_error: AddrMaskPair parse error 'fuzz': ";
    try
    {
        if (two_texts)
        {
            const IP::AddrMaskPair p = IP::AddrMaskPair::from_string(text1, text2, "fuzz");
            const std::size_t slash = text1.find('/');
            check_pair(p, text2.empty() ? (slash == std::string::npos ? "" : text1.substr(slash + 1)) : text2);
        }
        else
        {
            const IP::AddrMaskPair p = IP::AddrMaskPair::from_string(text1, "fuzz");
            const std::size_t slash = text1.find('/');
            check_pair(p, slash == std::string::npos ? "" : text1.substr(slash + 1));
        }
    }
    catch (const IP::AddrMaskPair::addr_pair_mask_parse_error& e)
    {
        check(starts_with(e.what(), prefix));
    }
}

void fuzz_host_port(const std::string& text)
{
    try
    {
        unsigned int port = 0;
        HostPort::validate_port(text, "fuzz", &port);
        check(port >= 1 && port <= 65535 && std::to_string(port) == canonical_number(text));
    }
    catch (const HostPort::host_port_error& e)
    {
        check(starts_with(e.what(), "host_port_error: bad fuzz port number: "));
    }
    try
    {
        HostPort::validate_host(text, "fuzz");
        check(!text.empty() && text.size() <= 256);
    }
    catch (const HostPort::host_port_error& e)
    {
        check(starts_with(e.what(), "host_port_error: bad fuzz host: "));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    fuzz_addr(input);
    fuzz_pair(input, std::string(), false);
    // A line feed splits the input into the two-text form's address and mask.
    const std::size_t lf = input.find('\n');
    if (lf != std::string::npos)
        fuzz_pair(input.substr(0, lf), input.substr(lf + 1), true);
    fuzz_host_port(input);
    return 0;
}
