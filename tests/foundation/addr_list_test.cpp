// AddrList de-duplication and MACAddr printing.
#include "core/foundation/addr_list.hpp"
#include "core/foundation/mac_addr.hpp"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(MACAddr, PrintsLowerCaseHexPairs)
{
    const unsigned char bytes[] = {0x00, 0x1A, 0x2b, 0xFF, 0x09, 0xa0};
    EXPECT_EQ(MACAddr(bytes).to_string(), "00:1a:2b:ff:09:a0");
    EXPECT_EQ(MACAddr().to_string(), "00:00:00:00:00:00");
}

TEST(AddrList, AddKeepsFirstInsertionOrderWithoutDuplicates)
{
    IP::AddrList::Ptr list(new IP::AddrList);
    const auto a = [](const char* s) { return IP::Addr::from_string(s); };
    list->add(a("10.0.0.1"));
    list->add(a("2001:db8::1"));
    list->add(a("10.0.0.1"));
    list->add(a("2001:db8::1"));
    list->add(a("2001:db8::1%3"));   // same value, other scope: a different address
    list->add(a("::ffff:10.0.0.1")); // mapped form is IPv6, not the IPv4 address
    list->add(IP::Addr());
    list->add(IP::Addr());
    ASSERT_EQ(list->size(), 5u);
    EXPECT_EQ((*list)[0].to_string(), "10.0.0.1");
    EXPECT_EQ((*list)[1].to_string(), "2001:db8::1");
    EXPECT_EQ((*list)[2].to_string(), "2001:db8::1%3");
    EXPECT_EQ((*list)[3].to_string(), "::ffff:10.0.0.1");
    EXPECT_EQ((*list)[4].to_string(), "UNSPEC");
}

} // namespace
} // namespace quor
