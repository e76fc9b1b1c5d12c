// Host name and port number validators.
#include "core/foundation/host_port.hpp"

#include "core/foundation/unicode.hpp"

namespace quor::HostPort {

namespace {

constexpr std::size_t MAX_PORT_TEXT = 5;
constexpr unsigned int MAX_PORT = 65535;
constexpr std::size_t MAX_HOST_TEXT = 256;

// How much of a rejected text the error shows, after making it printable.
constexpr std::size_t PORT_ECHO_CHARS = 16;
constexpr std::size_t HOST_ECHO_CHARS = 64;

// Explicit ranges keep the test independent of the locale and reject bytes above 0x7F, whether
// char is signed or not.
bool is_host_char(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == ':';
}

// Writes value only on success; a rejected text leaves the caller's variable as it was.
bool parse_port(const std::string& port, unsigned int& value) noexcept
{
    if (port.empty() || port.size() > MAX_PORT_TEXT)
        return false;
    unsigned int v = 0;
    for (const char c : port)
    {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0'); // five digits at most: no overflow
    }
    // Five digits can still reach 99999, and "0" parses to 0, so both ends are tested. Leading
    // zeros are accepted: "00080" gives 80.
    if (v < 1 || v > MAX_PORT)
        return false;
    value = v;
    return true;
}

} // namespace

void validate_port(const std::string& port, const std::string& title, unsigned int* value)
{
    unsigned int v = 0;
    if (!parse_port(port, v))
        throw host_port_error("bad " + title + " port number: " + Unicode::utf8_printable(port, PORT_ECHO_CHARS));
    if (value)
        *value = v;
}

void validate_host(const std::string& host, const std::string& title)
{
    // ok is also the loop condition below: an empty or over-long host is never scanned, and the
    // first bad character ends the scan.
    bool ok = !host.empty() && host.size() <= MAX_HOST_TEXT;
    for (std::size_t i = 0; ok && i < host.size(); ++i)
        ok = is_host_char(host[i]);
    if (!ok)
        throw host_port_error("bad " + title + " host: " + Unicode::utf8_printable(host, HOST_ECHO_CHARS));
}

} // namespace quor::HostPort
