// IP::AddrMaskPair: address with netmask or prefix length, as options give it.
#include "core/foundation/addr_mask_pair.hpp"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quor {
namespace {

using IP::AddrMaskPair;
using testing::HasSubstr;

// Either form of from_string: one text, or two when text2 is given.
AddrMaskPair parse(const std::string& text1, const std::optional<std::string>& text2, IP::Title title)
{
    // Tests whether a second text was given, not whether it has characters: an empty string still
    // takes the two-text form, while nullopt takes the other. The error texts below tell the two
    // apart.
    if (text2)
        return AddrMaskPair::from_string(text1, *text2, title);
    return AddrMaskPair::from_string(text1, title);
}

// Turns the outcome into text that a table can compare. An accepted input gives its parsed address
// and mask in brackets, which matches no expected error and shows in the failure what was read.
// Only the pair's own exception is caught, so an error from the address or number parsing that
// came out unwrapped would fail the test.
std::string parse_error(const std::string& text1, const std::optional<std::string>& text2, IP::Title title)
{
    try
    {
        const AddrMaskPair p = parse(text1, text2, title);
        return "(accepted " + p.addr.to_string() + "/" + p.netmask.to_string() + ")";
    }
    catch (const AddrMaskPair::addr_pair_mask_parse_error& e)
    {
        return e.what();
    }
}

struct AcceptCase
{
    std::string text1;
    std::optional<std::string> text2;
    std::string addr;
    std::string netmask;
};

TEST(AddrMaskPair, AcceptsAddressWithMaskOrPrefix)
{
    const AcceptCase cases[] = {
        // No mask, or an empty mask term: a host mask of the address's version.
        {"10.0.0.1", std::nullopt, "10.0.0.1", "255.255.255.255"},
        {"10.0.0.1/", std::nullopt, "10.0.0.1", "255.255.255.255"},
        {"2001:db8::1", std::nullopt, "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // A mask term of digits only is a prefix length, anything else an address.
        {"10.0.0.0/24", std::nullopt, "10.0.0.0", "255.255.255.0"},
        {"10.0.0.0/255.255.255.0", std::nullopt, "10.0.0.0", "255.255.255.0"},
        {"10.0.0.0/0", std::nullopt, "10.0.0.0", "0.0.0.0"},
        {"10.0.0.0/0032", std::nullopt, "10.0.0.0", "255.255.255.255"},
        {"2001:db8::/64", std::nullopt, "2001:db8::", "ffff:ffff:ffff:ffff::"},
        {"2001:db8::/ffff:ffff::", std::nullopt, "2001:db8::", "ffff:ffff::"},
        // Two texts; an empty second one means the first is split at "/".
        {"10.0.0.0", std::string("255.255.0.0"), "10.0.0.0", "255.255.0.0"},
        {"10.0.0.0", std::string("16"), "10.0.0.0", "255.255.0.0"},
        {"10.0.0.0/8", std::string(""), "10.0.0.0", "255.0.0.0"},
        {"10.0.0.1", std::string(""), "10.0.0.1", "255.255.255.255"},
        {"2001:db8::", std::string("48"), "2001:db8::", "ffff:ffff:ffff::"},
    };
    for (const AcceptCase& c : cases)
    {
        SCOPED_TRACE(c.text1 + (c.text2 ? " | " + *c.text2 : ""));
        const AddrMaskPair p = parse(c.text1, c.text2, "route");
        EXPECT_EQ(p.addr.to_string(), c.addr);
        EXPECT_EQ(p.netmask.to_string(), c.netmask);
        // Holds for masks that were given and for those filled in when none was. A pair of mixed
        // versions is refused, as the error cases show.
        EXPECT_EQ(p.addr.version(), p.netmask.version());
    }
}

// One refused input with its whole error text. A null title is allowed and prints as an empty pair
// of quotes.
struct ErrorCase
{
    std::string text1;
    std::optional<std::string> text2;
    IP::Title title;
    std::string error;
};

TEST(AddrMaskPair, ErrorsGiveExactTexts)
{
    const std::string pre = "addr_pair_mask_parse_error: AddrMaskPair parse error ";
    const ErrorCase cases[] = {
        {"10.0.0.1/33", std::nullopt, "ifconfig", pre + "'ifconfig': 10.0.0.1/33 : ipv4_exception: bad prefix len"},
        {"10.0.0.1/ffff::", std::nullopt, "ifconfig",
         pre + "'ifconfig': 10.0.0.1/ffff:: : ip_exception: version inconsistency"},
        {"2001:db8::/255.255.0.0", std::nullopt, "route-ipv6",
         pre + "'route-ipv6': 2001:db8::/255.255.0.0 : ip_exception: version inconsistency"},
        {"a/b/c", std::nullopt, "route", pre + "'route': a/b/c : addr_pair_string_error"},
        {"10.0.0.1//", std::nullopt, "route", pre + "'route': 10.0.0.1// : addr_pair_string_error"},
        {"2001:db8::/129", std::nullopt, nullptr, pre + "'': 2001:db8::/129 : ipv6_exception: bad prefix len"},
        {"10.0.0.0/255.0.255.0", std::nullopt, "route",
         pre + "'route': 10.0.0.0/255.0.255.0 : ipv4_exception: malformed netmask"},
        {"2001:db8::/ffff:0:ffff::", std::nullopt, "route-ipv6",
         pre + "'route-ipv6': 2001:db8::/ffff:0:ffff:: : ipv6_exception: malformed netmask"},
        // A length that fits the type but not the version, and one that does not fit.
        {"10.0.0.0/4294967295", std::nullopt, "route",
         pre + "'route': 10.0.0.0/4294967295 : ipv4_exception: bad prefix len"},
        {"10.0.0.0/4294967320", std::nullopt, "route",
         pre + "'route': 10.0.0.0/4294967320 : number_parse_exception: prefix length"},
        // The mask term is read without the title.
        {"10.0.0.1/24a", std::nullopt, "route",
         pre + "'route': 10.0.0.1/24a : ip_exception: error parsing IP address '24a' : Invalid argument"},
        {"10.0.0.1/-1", std::nullopt, "route",
         pre + "'route': 10.0.0.1/-1 : ip_exception: error parsing IP address '-1' : Invalid argument"},
        {"bogus/24", std::nullopt, "route",
         pre + "'route': bogus/24 : ip_exception: error parsing route IP address 'bogus' : Invalid argument"},
        {"", std::nullopt, "route",
         pre + "'route':  : ip_exception: error parsing route IP address '' : Invalid argument"},
        {"/24", std::nullopt, nullptr, pre + "'': /24 : ip_exception: error parsing IP address '' : Invalid argument"},
        // The two-text form shows "text1/text2", even when text2 is empty.
        {"10.0.0.1", std::string("255.0.255.0"), "route",
         pre + "'route': 10.0.0.1/255.0.255.0 : ipv4_exception: malformed netmask"},
        {"a/b/c", std::string(""), "route", pre + "'route': a/b/c/ : addr_pair_string_error"},
        {"10.0.0.1", std::string("/24"), "route",
         pre + "'route': 10.0.0.1//24 : ip_exception: error parsing IP address '/24' : Invalid argument"},
    };
    for (const ErrorCase& c : cases)
    {
        SCOPED_TRACE(c.text1 + (c.text2 ? " | " + *c.text2 : ""));
        EXPECT_EQ(parse_error(c.text1, c.text2, c.title), c.error);
    }
}

// For example, 4294967320 is 2^32 + 24, so a reader that dropped the high bits would quietly
// accept it as /24. The 26-digit number does not fit 64 bits either, and the last case sends an
// oversized length through the two-text form.
TEST(AddrMaskPair, OversizedPrefixLenDoesNotWrap)
{
    // Read modulo 2^32 these would be /24, /0 and /128.
    const struct
    {
        std::string text1;
        std::optional<std::string> text2;
    } cases[] = {
        {"10.0.0.0/4294967320", std::nullopt},   {"10.0.0.0/4294967296", std::nullopt},
        {"2001:db8::/4294967424", std::nullopt}, {"10.0.0.0/99999999999999999999999999", std::nullopt},
        {"10.0.0.0", std::string("4294967320")},
    };
    for (const auto& c : cases)
    {
        // Rebuilds the input as the error shows it, with two texts joined by "/".
        const std::string input = c.text2 ? c.text1 + "/" + *c.text2 : c.text1;
        SCOPED_TRACE(input);
        const std::string err = parse_error(c.text1, c.text2, "route");
        // The start pins the title and the input, and the end pins the cause: the number itself
        // must be refused, not found too long for the address's version afterwards.
        EXPECT_THAT(
            err, testing::StartsWith("addr_pair_mask_parse_error: AddrMaskPair parse error 'route': " + input + " : "));
        EXPECT_THAT(err, testing::EndsWith(" : number_parse_exception: prefix length"));
    }
}

TEST(AddrMaskPair, ImplRefusesEmptyPair)
{
    // An empty text is not an empty pair: it counts as one empty term and fails as an address. The
    // pair without terms is therefore passed to from_string_impl directly below.
    EXPECT_EQ(parse_error("", std::nullopt, nullptr).find("addr_pair_mask_parse_error"), 0u);
    try
    {
        AddrMaskPair::from_string_impl(AddrMaskPair::StringPair(), "route");
        FAIL() << "accepted an empty pair";
    }
    catch (const AddrMaskPair::addr_pair_mask_parse_error& e)
    {
        // The exception's name appears twice because the refusal is thrown as the same type and
        // then wrapped like any other cause. The input between the colons is empty, as a pair
        // without terms renders to nothing.
        EXPECT_STREQ(e.what(), "addr_pair_mask_parse_error: AddrMaskPair parse error 'route':  : "
                               "addr_pair_mask_parse_error: only one or two address terms allowed");
    }
    // With two terms and no title the same function accepts the pair: "8" becomes a mask whose
    // prefix length reads back as 8.
    const AddrMaskPair p = AddrMaskPair::from_string_impl(AddrMaskPair::StringPair("10.0.0.0", "8"));
    EXPECT_EQ(p.netmask.prefix_len(), 8);
}

TEST(AddrMaskPair, StringPairHoldsAtMostTwoTerms)
{
    AddrMaskPair::StringPair pair;
    EXPECT_EQ(pair.render(), "");
    pair.push_back("a");
    EXPECT_EQ(pair.render(), "a");
    // An empty term still counts: the size becomes 2 and the separator is rendered, which keeps
    // "a/" distinct from "a".
    pair.push_back("");
    EXPECT_EQ(pair.render(), "a/");
    EXPECT_EQ(pair.size(), 2u);
    try
    {
        // The refused term must leave the pair as it was, which the render after the catch
        // confirms.
        pair.push_back("c");
        FAIL() << "third term accepted";
    }
    catch (const AddrMaskPair::StringPair::addr_pair_string_error& e)
    {
        EXPECT_STREQ(e.what(), "addr_pair_string_error");
    }
    EXPECT_EQ(pair.render(), "a/");
    // With two terms the valid indexes are 0 and 1, so 2 is the first one past the end and must
    // throw.
    EXPECT_THROW(pair[2], AddrMaskPair::StringPair::addr_pair_string_error);
}

} // namespace
} // namespace quor
