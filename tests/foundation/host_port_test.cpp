// HostPort validators: accepted forms and exact error texts.
#include "core/foundation/host_port.hpp"

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace quor {
namespace {

// Turns the outcome into text so that tests can compare it directly. The title PROXY_HTTP is
// passed in here and shows up in each expected message. Leaving out value hands the validator a
// null pointer, which it accepts.
std::string port_error(const std::string& port, unsigned int* value = nullptr)
{
    try
    {
        HostPort::validate_port(port, "PROXY_HTTP", value);
    }
    catch (const HostPort::host_port_error& e)
    {
        return e.what();
    }
    return "(accepted)";
}

// Same pattern as port_error, with the title "remote" giving "bad remote host" in the message.
std::string host_error(const std::string& host)
{
    try
    {
        HostPort::validate_host(host, "remote");
    }
    catch (const HostPort::host_port_error& e)
    {
        return e.what();
    }
    return "(accepted)";
}

// Leading zeros are allowed within five characters and do not switch to octal: "080" gives 80.
TEST(HostPort, AcceptsPortsFromOneTo65535)
{
    const struct
    {
        std::string text;
        unsigned int value;
    } cases[] = {{"1", 1}, {"080", 80}, {"00001", 1}, {"1194", 1194}, {"65535", 65535}};
    for (const auto& c : cases)
    {
        unsigned int value = 0;
        EXPECT_NO_THROW(HostPort::validate_port(c.text, "remote", &value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        // The output pointer is optional, so a caller may validate without wanting the number.
        EXPECT_NO_THROW(HostPort::validate_port(c.text, "remote")) << c.text;
    }
}

// Six digits are refused even when all are zeros. In the echoed text a line feed turns into a
// space, so "80\n" is reported as "80 " and the message stays on one line.
TEST(HostPort, RefusesBadPortsWithExactText)
{
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"0", "host_port_error: bad PROXY_HTTP port number: 0"},
        {"65536", "host_port_error: bad PROXY_HTTP port number: 65536"},
        {"123456", "host_port_error: bad PROXY_HTTP port number: 123456"},
        {"000000", "host_port_error: bad PROXY_HTTP port number: 000000"},
        {"", "host_port_error: bad PROXY_HTTP port number: "},
        {"+80", "host_port_error: bad PROXY_HTTP port number: +80"},
        {"-1", "host_port_error: bad PROXY_HTTP port number: -1"},
        {" 80", "host_port_error: bad PROXY_HTTP port number:  80"},
        {"8a", "host_port_error: bad PROXY_HTTP port number: 8a"},
        {"80\n", "host_port_error: bad PROXY_HTTP port number: 80 "},
        // The echo is made printable and cut to 16 characters.
        {"12345678901234567890", "host_port_error: bad PROXY_HTTP port number: 1234567890123456..."},
    };
    for (const auto& c : cases)
    {
        // 7777 is a marker that no case could produce; finding it intact shows that a refused port
        // leaves the caller's variable unwritten.
        unsigned int value = 7777;
        EXPECT_EQ(port_error(c.text, &value), c.error) << c.text;
        EXPECT_EQ(value, 7777u) << "value written on failure: " << c.text;
    }
}

// The 256-character name is the longest accepted; the next test refuses 257.
TEST(HostPort, AcceptsHostNamesAndAddressLiterals)
{
    // The element type is spelled out because the list mixes literals with a std::string, which
    // could not be deduced as one type.
    for (const std::string& host : std::initializer_list<std::string>{
             "vpn.example.com", "a", "10.0.0.1", "::1", "fe80::1", "host-1.EXAMPLE.org", std::string(256, 'a')})
        EXPECT_EQ(host_error(host), "(accepted)") << host;
}

// Underscores, brackets, zone suffixes and blanks are all refused, so an IPv6 literal has to be
// given bare. The control byte 0x01 is echoed as a question mark.
TEST(HostPort, RefusesBadHostsWithExactText)
{
    const struct
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "host_port_error: bad remote host: "},
        {"a_b", "host_port_error: bad remote host: a_b"},
        {"[::1]", "host_port_error: bad remote host: [::1]"},
        {"fe80::1%eth0", "host_port_error: bad remote host: fe80::1%eth0"},
        {"host name", "host_port_error: bad remote host: host name"},
        {"evil\x01host", "host_port_error: bad remote host: evil?host"},
        // 257 bytes: refused, the echo cut to 64 characters.
        {std::string(257, 'a'), "host_port_error: bad remote host: " + std::string(64, 'a') + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_error(c.text), c.error) << c.text;
}

} // namespace
} // namespace quor
