// IP::Addr: parse and print rules, error texts, netmask arithmetic, asio conversion.
#include "core/foundation/ip_addr.hpp"

#include <net/if.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quor {
namespace {

using IP::Addr;

// E is named by the caller and F is deduced. Only E and types derived from it are caught, so an
// unrelated exception escapes and fails the test; the check therefore covers the exception type as
// well as its text.
template <typename E, typename F>
std::string error_text(F&& f)
{
    try
    {
        f();
    }
    catch (const E& e)
    {
        return e.what();
    }
    return "(no exception)";
}

// One accepted input, with the version it must be given and the canonical text it must print as,
// which may differ from the input.
struct ParseCase
{
    std::string text;
    Addr::Version version;
    std::string printed;
};

// Printing lower-cases the digits and shortens one run of zero groups. In 2001:db8:0:0:1:0:0:1
// both runs have two groups and the first is shortened, giving 2001:db8::1:0:0:1. For numeric
// zones the leading digits count, so %12abc becomes 12, while -1 and an oversized number both end
// up as 4294967295.
TEST(IPAddr, ParsesAndPrintsAddresses)
{
    const ParseCase cases[] = {
        {"1.2.3.4", Addr::V4, "1.2.3.4"},
        {"0.0.0.0", Addr::V4, "0.0.0.0"},
        {"255.255.255.255", Addr::V4, "255.255.255.255"},
        {"::1", Addr::V6, "::1"},
        {"::", Addr::V6, "::"},
        // IPv6 is tried first, so a mapped IPv4 address stays IPv6.
        {"::ffff:1.2.3.4", Addr::V6, "::ffff:1.2.3.4"},
        {"2001:DB8:0:0:0:0:0:1", Addr::V6, "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", Addr::V6, "2001:db8::1:0:0:1"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", Addr::V6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // Outside link-local scopes a zone is a number; one that is no number is no scope.
        {"2001:db8::1%7", Addr::V6, "2001:db8::1%7"},
        {"2001:db8::1%lo", Addr::V6, "2001:db8::1"},
        {"2001:db8::1%", Addr::V6, "2001:db8::1"},
        {"2001:db8::1%12abc", Addr::V6, "2001:db8::1%12"},
        {"2001:db8::1%-1", Addr::V6, "2001:db8::1%4294967295"},
        {"2001:db8::1%99999999999999999999999", Addr::V6, "2001:db8::1%4294967295"},
    };
    for (const ParseCase& c : cases)
    {
        // Adds the input text to any failure below, since the loop shares its assertions between
        // all rows.
        SCOPED_TRACE(c.text);
        const Addr a = Addr::from_string(c.text);
        EXPECT_EQ(a.version(), c.version);
        EXPECT_EQ(a.to_string(), c.printed);
        // The printed form reads back as the same value.
        EXPECT_EQ(Addr::from_string(a.to_string()), a);
    }
}

// For link-local addresses, unicast fe80:: and multicast ff02:: alike, the zone is looked up as an
// interface name and printed back as that name.
TEST(IPAddr, LinkLocalZoneNamesAnInterface)
{
    const unsigned int lo = ::if_nametoindex("lo");
    // if_nametoindex returns 0 when there is no such interface, and the comparisons below would
    // then prove nothing.
    if (lo == 0)
        GTEST_SKIP() << "no loopback interface named lo";
    const Addr a = Addr::from_string("fe80::1%lo");
    EXPECT_EQ(a.to_ipv6().scope_id(), lo);
    EXPECT_EQ(a.to_string(), "fe80::1%lo");
    EXPECT_EQ(Addr::from_string("ff02::1%lo").to_ipv6().scope_id(), lo);
}

// A link-local zone that names no interface is read as a number instead. If that fails too, the
// address is still accepted, with scope 0.
TEST(IPAddr, LinkLocalZoneFallsBackToNumber)
{
    const Addr a = Addr::from_string("fe80::1%4000000");
    EXPECT_EQ(a.to_ipv6().scope_id(), 4000000u);
    EXPECT_EQ(Addr::from_string("fe80::1%no-such-if0").to_ipv6().scope_id(), 0u);
}

// One refused input. A required version of UNSPEC means that either family will do.
struct ParseErrorCase
{
    std::string text;
    IP::Title title;
    Addr::Version required;
    std::string error;
};

TEST(IPAddr, ParseErrorsGiveExactTexts)
{
    // A std::string, so that the table builds titles from a null pointer, a literal and a string
    // object.
    const std::string title_string = "remote";
    const ParseErrorCase cases[] = {
        {"", nullptr, Addr::UNSPEC, "ip_exception: error parsing IP address '' : Invalid argument"},
        {"", "", Addr::UNSPEC, "ip_exception: error parsing IP address '' : Invalid argument"},
        {"::1", "client-ip", Addr::V4, "ip_exception: error parsing client-ip IPv4 address '::1' : wrong IP version"},
        {"1.2.3.4", "route-gateway", Addr::V6,
         "ip_exception: error parsing route-gateway IPv6 address '1.2.3.4' : wrong IP version"},
        {"1.2.3", title_string, Addr::UNSPEC,
         "ip_exception: error parsing remote IP address '1.2.3' : Invalid argument"},
        {"256.1.1.1", nullptr, Addr::V4, "ip_exception: error parsing IP address '256.1.1.1' : Invalid argument"},
        {" 1.2.3.4", nullptr, Addr::UNSPEC, "ip_exception: error parsing IP address ' 1.2.3.4' : Invalid argument"},
        {"1.2.3.4/24", nullptr, Addr::UNSPEC, "ip_exception: error parsing IP address '1.2.3.4/24' : Invalid argument"},
        {"1.2.3.4%1", nullptr, Addr::UNSPEC, "ip_exception: error parsing IP address '1.2.3.4%1' : Invalid argument"},
        {"::1::2", nullptr, Addr::UNSPEC, "ip_exception: error parsing IP address '::1::2' : Invalid argument"},
        {"vpn.example.com", nullptr, Addr::UNSPEC,
         "ip_exception: error parsing IP address 'vpn.example.com' : Invalid argument"},
    };
    for (const ParseErrorCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_text<IP::ip_exception>([&] { Addr::from_string(c.text, c.title, c.required); }), c.error);
    }
}

TEST(IPAddr, EmbeddedNulIsRefused)
{
    // The platform parsers read C strings; a NUL must not cut the text short and let
    // "1.2.3.4" or "::1" through.
    EXPECT_THROW(Addr::from_string(std::string("1.2.3.4\0junk", 12)), IP::ip_exception);
    // The explicit length keeps the NUL inside the string; building it from the bare literal would
    // stop at the NUL and test plain "::1".
    EXPECT_THROW(Addr::from_string(std::string("::1\0", 4)), IP::ip_exception);
    EXPECT_THROW(Addr::from_string(std::string("fe80::1%1\0x", 11)), IP::ip_exception);
}

TEST(IPAddr, FormatErrorBuildsTheText)
{
    using IP::internal::format_error;
    // Each empty part vanishes together with its separator: no version gives plain "IP", and no
    // message drops the " : " as well.
    EXPECT_EQ(format_error("x", nullptr, "", ""), "error parsing IP address 'x'");
    EXPECT_EQ(format_error("x", "", "v4", "m"), "error parsing IPv4 address 'x' : m");
    EXPECT_EQ(format_error("x", "t", "v?", "m"), "error parsing t IPv? address 'x' : m");
    EXPECT_STREQ(Addr::version_string_static(Addr::UNSPEC), "v?");
}

// This constructor copies an address only if it has the required version, and its error has the
// same form as a parse error. An undefined address fails too when a version is required, and is
// quoted as UNSPEC.
TEST(IPAddr, ValidatingCopyChecksVersionFirst)
{
    const Addr v6 = Addr::from_string("::1");
    EXPECT_EQ(error_text<IP::ip_exception>([&] { Addr(v6, "dhcp-option", Addr::V4); }),
              "ip_exception: error parsing dhcp-option IPv4 address '::1' : wrong IP version");
    EXPECT_EQ(error_text<IP::ip_exception>([&] { Addr(Addr(), nullptr, Addr::V6); }),
              "ip_exception: error parsing IPv6 address 'UNSPEC' : wrong IP version");
    EXPECT_EQ(Addr(v6, "x", Addr::V6), v6);
    // Requiring UNSPEC switches the version check off.
    EXPECT_EQ(Addr(v6, nullptr, Addr::UNSPEC), v6);
    EXPECT_THROW(v6.to_ipv4(), IP::ip_exception);
}

// A prefix length and the mask it must produce, checked in both directions.
struct NetmaskCase
{
    Addr::Version version;
    unsigned int prefix_len;
    std::string printed;
};

// The lengths sit at the ends and on either side of word boundaries. For IPv6 length 33, 32 bits
// fill two groups of ffff and the one remaining bit is the top bit of the third, giving 8000.
TEST(IPAddr, NetmaskFromPrefixLen)
{
    const NetmaskCase cases[] = {
        {Addr::V4, 0, "0.0.0.0"},
        {Addr::V4, 1, "128.0.0.0"},
        {Addr::V4, 24, "255.255.255.0"},
        {Addr::V4, 31, "255.255.255.254"},
        {Addr::V4, 32, "255.255.255.255"},
        {Addr::V6, 0, "::"},
        {Addr::V6, 1, "8000::"},
        {Addr::V6, 33, "ffff:ffff:8000::"},
        {Addr::V6, 64, "ffff:ffff:ffff:ffff::"},
        {Addr::V6, 127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {Addr::V6, 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const NetmaskCase& c : cases)
    {
        SCOPED_TRACE(c.printed);
        const Addr mask = Addr::netmask_from_prefix_len(c.version, c.prefix_len);
        EXPECT_EQ(mask.version(), c.version);
        EXPECT_EQ(mask.to_string(), c.printed);
        // prefix_len returns a signed int while the table holds unsigned lengths; the cast avoids
        // a mixed-sign comparison.
        EXPECT_EQ(mask.prefix_len(), int(c.prefix_len));
    }
}

// Both bounds are inclusive, since 0 and the full width are valid lengths. A mistake at any single
// length would show here even if the hand-picked table missed it.
TEST(IPAddr, EveryPrefixLenRoundTrips)
{
    for (unsigned int len = 0; len <= 32; ++len)
        EXPECT_EQ(Addr::netmask_from_prefix_len(Addr::V4, len).prefix_len(), int(len)) << len;
    for (unsigned int len = 0; len <= 128; ++len)
        EXPECT_EQ(Addr::netmask_from_prefix_len(Addr::V6, len).prefix_len(), int(len)) << len;
}

// The exception type follows the family: the IPv4 and IPv6 classes report their own bad lengths,
// while an unspecified version is refused by the general class. UINT_MAX covers a length for which
// arithmetic such as 32 - len would wrap.
TEST(IPAddr, BadPrefixLenIsRefused)
{
    EXPECT_EQ(error_text<IPv4::ipv4_exception>([] { Addr::netmask_from_prefix_len(Addr::V4, 33); }),
              "ipv4_exception: bad prefix len");
    EXPECT_EQ(error_text<IPv4::ipv4_exception>([] { Addr::netmask_from_prefix_len(Addr::V4, UINT_MAX); }),
              "ipv4_exception: bad prefix len");
    EXPECT_EQ(error_text<IPv6::ipv6_exception>([] { Addr::netmask_from_prefix_len(Addr::V6, 129); }),
              "ipv6_exception: bad prefix len");
    EXPECT_EQ(error_text<IP::ip_exception>([] { Addr::netmask_from_prefix_len(Addr::UNSPEC, 8); }),
              "ip_exception: address unspecified");
    // The unchecked form leaves a fresh, all-zero value above 128.
    EXPECT_EQ(IPv6::Addr::prefix_len_to_netmask_unchecked(129), IPv6::Addr());
    // For a valid length the unchecked form has to agree with the checked one.
    EXPECT_EQ(IPv6::Addr::prefix_len_to_netmask_unchecked(64), IPv6::Addr::prefix_len_to_netmask(64));
}

// A mask is contiguous when its complement plus one is a power of two (or zero).
bool naive_is_netmask(std::uint32_t m)
{
    const std::uint32_t inv = ~m;
    return (inv & (inv + 1)) == 0;
}

// A slow but obvious reference for prefix_len_32: it returns -1 for a mask with holes, otherwise
// it counts the ones from the top bit down.
int naive_prefix_len(std::uint32_t m)
{
    if (!naive_is_netmask(m))
        return -1;
    int n = 0;
    // The bound is tested first because an all-ones mask would otherwise reach a shift by 32,
    // which is undefined for a 32-bit value.
    while (n < 32 && (m & (0x80000000u >> n)))
        ++n;
    return n;
}

TEST(IPAddr, PrefixLen32MatchesNaiveModel)
{
    // The fixed seed makes each run use the same values, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (unsigned int len = 0; len <= 32; ++len)
    {
        // Length 0 needs its own branch, since shifting a 32-bit value by 32 is undefined.
        const std::uint32_t mask = len ? 0xFFFFFFFFu << (32 - len) : 0;
        EXPECT_EQ(IPv4::Addr::prefix_len_32(mask), int(len));
        // Every single-bit defect of a netmask, and its neighbours in value.
        for (unsigned int bit = 0; bit < 32; ++bit)
        {
            // Flipping a bit does not always spoil the mask: 0xFF000000 with bit 23 flipped is a
            // valid /9. The result is therefore compared with the model and not simply with -1.
            const std::uint32_t m = mask ^ (1u << bit);
            EXPECT_EQ(IPv4::Addr::prefix_len_32(m), naive_prefix_len(m)) << std::hex << m;
        }
        // At the ends these wrap: all ones plus one is 0, and 0 minus one is all ones, both valid
        // masks.
        for (const std::uint32_t m : {mask + 1, mask - 1})
            EXPECT_EQ(IPv4::Addr::prefix_len_32(m), naive_prefix_len(m)) << std::hex << m;
    }
    for (int i = 0; i < 100000; ++i)
    {
        const std::uint32_t m = rng();
        // ASSERT stops at the first mismatch, where EXPECT could flood the output with up to
        // 100000 failures.
        ASSERT_EQ(IPv4::Addr::prefix_len_32(m), naive_prefix_len(m)) << std::hex << m;
    }
}

struct MaskTextCase
{
    std::string mask;
    int prefix_len; // -1: malformed
};

// A mask may have ones only at the front, across word boundaries too. "ffff:fffe::" has 16 + 15 =
// 31 of them, while "ffff:ffff::1" has a stray one at the far end and is malformed.
TEST(IPAddr, PrefixLenOfParsedMasks)
{
    const MaskTextCase cases[] = {
        {"255.255.255.0", 24},
        {"255.255.0.255", -1},
        {"0.255.255.255", -1},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 127},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
        {"ffff:fffe::", 31},
        {"ffff:ffff::", 32},
        {"::", 0},
        {"ffff:0:ffff::", -1},         // a partial word followed by ones
        {"fffe:ffff::", -1},           // a partial word followed by a non-zero word
        {"ffff:ffff:ff00:ff00::", -1}, // the partial word itself is no mask
        {"ffff:ffff::1", -1},
    };
    for (const MaskTextCase& c : cases)
    {
        SCOPED_TRACE(c.mask);
        const Addr mask = Addr::from_string(c.mask);
        // Malformed masks throw the exception class of their own family, so the failing branch
        // must first ask which family was parsed.
        if (c.prefix_len >= 0)
            EXPECT_EQ(mask.prefix_len(), c.prefix_len);
        else if (mask.is_ipv4())
            EXPECT_EQ(error_text<IPv4::ipv4_exception>([&] { mask.prefix_len(); }),
                      "ipv4_exception: malformed netmask");
        else
            EXPECT_EQ(error_text<IPv6::ipv6_exception>([&] { mask.prefix_len(); }),
                      "ipv6_exception: malformed netmask");
    }
}

// Inverting an all-zero address gives all ones, the mask that matches a single host. The scope is
// not inverted with the bits and stays 0.
TEST(IPAddr, ZeroComplementIsAHostMask)
{
    EXPECT_EQ(Addr::from_zero_complement(Addr::V4).to_string(), "255.255.255.255");
    EXPECT_EQ(Addr::from_zero_complement(Addr::V6).to_string(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(Addr::from_zero_complement(Addr::V6).to_ipv6().scope_id(), 0u);
    EXPECT_EQ(error_text<IP::ip_exception>([] { Addr::from_zero_complement(Addr::UNSPEC); }),
              "ip_exception: address unspecified");
}

// A default-built address has no version. It can still be printed and compared, but anything that
// needs actual bits throws.
TEST(IPAddr, UnspecifiedAddressPrintsAndRefusesArithmetic)
{
    const Addr none;
    EXPECT_EQ(none.version(), Addr::UNSPEC);
    EXPECT_EQ(none.to_string(), "UNSPEC");
    EXPECT_FALSE(none.defined());
    EXPECT_EQ(none, Addr());
    const std::string unspecified = "ip_exception: address unspecified";
    EXPECT_EQ(error_text<IP::ip_exception>([&] { none.to_asio(); }), unspecified);
    EXPECT_EQ(error_text<IP::ip_exception>([&] { none.prefix_len(); }), unspecified);
    // The cast discards the result on purpose, which keeps compilers quiet about an unused value.
    EXPECT_EQ(error_text<IP::ip_exception>([&] { (void)(none & none); }), unspecified);
}

// The AND works on address bits only, and the result takes its scope from the left operand. The
// order of operands therefore matters: the address goes on the left and the mask on the right if
// the scope is to survive.
TEST(IPAddr, BitwiseAndKeepsLeftScope)
{
    const Addr a4 = Addr::from_string("10.1.2.3");
    EXPECT_EQ((a4 & Addr::netmask_from_prefix_len(Addr::V4, 16)).to_string(), "10.1.0.0");

    const Addr a6 = Addr::from_string("2001:db8::1234%5");
    const Addr masked = a6 & Addr::netmask_from_prefix_len(Addr::V6, 64);
    EXPECT_EQ(masked.to_string(), "2001:db8::%5");
    const Addr right_scope = Addr::netmask_from_prefix_len(Addr::V6, 64) & a6;
    EXPECT_EQ(right_scope.to_ipv6().scope_id(), 0u);

    EXPECT_EQ(error_text<IP::ip_exception>([&] { (void)(a4 & a6); }), "ip_exception: version inconsistency");
    // One defined and one undefined operand count as a version mismatch; "address unspecified"
    // appears when both are undefined.
    EXPECT_EQ(error_text<IP::ip_exception>([&] { (void)(a4 & Addr()); }), "ip_exception: version inconsistency");
}

TEST(IPAddr, EqualityComparesVersionValueAndScope)
{
    EXPECT_EQ(Addr::from_string("10.0.0.1"), Addr::from_string("10.0.0.1"));
    EXPECT_NE(Addr::from_string("10.0.0.1"), Addr::from_string("10.0.0.2"));
    EXPECT_NE(Addr::from_string("1.2.3.4"), Addr::from_string("::ffff:1.2.3.4"));
    EXPECT_EQ(Addr::from_string("2001:db8::1"), Addr::from_string("2001:db8:0::1"));
    EXPECT_NE(Addr::from_string("2001:db8::1%1"), Addr::from_string("2001:db8::1%2"));
    EXPECT_NE(Addr::from_string("0.0.0.0"), Addr());
}

TEST(IPAddr, VersionConsistency)
{
    const Addr a4 = Addr::from_string("10.0.0.1");
    EXPECT_NO_THROW(a4.verify_version_consistency(Addr::from_string("255.0.0.0")));
    EXPECT_EQ(error_text<IP::ip_exception>([&] { a4.verify_version_consistency(Addr::from_string("::")); }),
              "ip_exception: version inconsistency");
    // Two undefined addresses have the same version and pass.
    EXPECT_NO_THROW(Addr().verify_version_consistency(Addr()));
}

TEST(IPAddr, SpecifiedMeansDefinedAndNotZero)
{
    EXPECT_FALSE(Addr().specified());
    EXPECT_FALSE(Addr::from_string("0.0.0.0").specified());
    EXPECT_FALSE(Addr::from_string("::").specified());
    EXPECT_TRUE(Addr::from_string("0.0.0.1").specified());
    EXPECT_TRUE(Addr::from_string("::1").specified());
}

// The conversion must carry the IPv6 scope both ways, or the last comparison with a6 would fail.
TEST(IPAddr, AsioConversionRoundTrips)
{
    const Addr a4 = Addr::from_string("10.1.2.3");
    EXPECT_EQ(a4.to_asio(), asio::ip::make_address("10.1.2.3"));
    EXPECT_EQ(Addr::from_asio(a4.to_asio()), a4);

    const Addr a6 = Addr::from_string("2001:db8::1%9");
    const asio::ip::address x6 = a6.to_asio();
    // Checked with ASSERT because to_v6 throws on an IPv4 address.
    ASSERT_TRUE(x6.is_v6());
    EXPECT_EQ(x6.to_v6().scope_id(), 9u);
    // Bytes are in network order: the first group, 2001, starts with 0x20. A host-order mistake
    // would show up here.
    EXPECT_EQ(x6.to_v6().to_bytes()[0], 0x20);
    EXPECT_EQ(Addr::from_asio(x6), a6);

    EXPECT_EQ(Addr::from_asio(asio::ip::make_address("ffff::1")).to_string(), "ffff::1");
}

} // namespace
} // namespace quor
