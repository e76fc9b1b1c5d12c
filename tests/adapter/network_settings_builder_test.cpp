// The network settings builder: which parts the settings get from what was collected, the
// checks that refuse to build, and that building leaves the builder as it was.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_network_settings_builder.hpp"
#include "tests/support/case_names.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace quor;
using platform::NEIPv4Route;
using platform::NEIPv6Route;
using platform::NEProxyServer;

namespace {

// Checks how a builder turns collected addresses, routes, servers and flags into one settings
// object, or refuses with a text. Two parameterised suites cover which parts appear and which
// inputs are rejected; the single tests then look at values, defaults and independence from the
// builder. Settings need a remote address that is not empty, so the tests that expect a result
// start from this helper, which sets that and nothing else. Each call makes a new builder, so no
// state passes between tests.
VPNNetworkSettingsBuilder with_remote()
{
    VPNNetworkSettingsBuilder b;
    b.setRemoteAddress("198.51.100.7");
    return b;
}

using quor::test::PrintTo;

// One way of filling the builder and the parts expected from it. The four flags say whether a part
// is present at all, not what it contains.
struct PartCase
{
    const char* name;
    // Works on a builder that already has its remote address, so a case sets only what it is
    // about.
    std::function<void(VPNNetworkSettingsBuilder&)> fill;
    bool ipv4;
    bool ipv6;
    bool dns;
    bool proxy;
};

class BuilderParts : public testing::TestWithParam<PartCase>
{};

// The local addresses decide about IPv4 and IPv6, the servers decide about DNS, and any one of the
// three enable flags decides about the proxy. Everything else collected is dropped silently when
// its deciding value is missing; it does not cause a refusal.
TEST_P(BuilderParts, SettingsCarryOnlyThePartsWhoseKeyListIsFilled)
{
    VPNNetworkSettingsBuilder b = with_remote();
    GetParam().fill(b);
    const auto settings = b.networkSettings();
    // Also proves that leftover data without its key list is no error, since a refusal would give
    // null here.
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->tunnelRemoteAddress, "198.51.100.7");
    EXPECT_EQ(settings->ipv4Settings.has_value(), GetParam().ipv4);
    EXPECT_EQ(settings->ipv6Settings.has_value(), GetParam().ipv6);
    EXPECT_EQ(settings->dnsSettings.has_value(), GetParam().dns);
    EXPECT_EQ(settings->proxySettings.has_value(), GetParam().proxy);
}

const PartCase kPartCases[] = {
    {"NothingCollected", [](VPNNetworkSettingsBuilder&) {}, false, false, false, false},
    {"Ipv4RoutesWithoutIpv4Address",
     [](VPNNetworkSettingsBuilder& b) {
         b.ipv4IncludedRoutes().push_back(std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0"));
         b.ipv4ExcludedRoutes().push_back(std::make_shared<NEIPv4Route>("10.10.0.0", "255.255.0.0"));
         // One mask against no addresses is an unequal count, yet the settings are still built.
         // The count matters only once there is an address.
         b.ipv4SubnetMasks().push_back("255.255.255.0");
     },
     false, false, false, false},
    {"Ipv6RoutesWithoutIpv6Address",
     [](VPNNetworkSettingsBuilder& b) { b.ipv6IncludedRoutes().push_back(std::make_shared<NEIPv6Route>("fd01::", 48)); },
     false, false, false, false},
    {"SearchDomainsWithoutDnsServers", [](VPNNetworkSettingsBuilder& b) { b.searchDomains().push_back("corp.test"); },
     false, false, false, false},
    {"OnlyBypassHosts", [](VPNNetworkSettingsBuilder& b) { b.proxyExceptionList().push_back("intra.test"); }, false,
     false, false, false},
    {"ProxyServerGivenButNotEnabled",
     [](VPNNetworkSettingsBuilder& b) { b.setHttpProxyServer(NEProxyServer{"proxy.test", 8080}); }, false, false,
     false, false},
    {"Ipv4Address",
     [](VPNNetworkSettingsBuilder& b) {
         // An address needs its mask beside it: with one of each the counts agree and the part is
         // built.
         b.ipv4LocalAddresses().push_back("10.8.0.2");
         b.ipv4SubnetMasks().push_back("255.255.255.0");
     },
     true, false, false, false},
    {"Ipv6Address",
     [](VPNNetworkSettingsBuilder& b) {
         b.ipv6LocalAddresses().push_back("fd00::2");
         b.ipv6NetworkPrefixLengths().push_back(64);
     },
     false, true, false, false},
    {"DnsServer", [](VPNNetworkSettingsBuilder& b) { b.dnsServers().push_back("10.8.0.1"); }, false, false, true, false},
    {"AutoConfigurationOnly", [](VPNNetworkSettingsBuilder& b) { b.setAutoProxyConfigurationEnabled(true); }, false,
     false, false, true},
    {"HttpOnly", [](VPNNetworkSettingsBuilder& b) { b.setHttpProxyServerEnabled(true); }, false, false, false, true},
    {"HttpsOnly", [](VPNNetworkSettingsBuilder& b) { b.setHttpsProxyServerEnabled(true); }, false, false, false, true},
};

// GoogleTest needs a unique name for each generated test, made of letters, digits and underscores,
// so a new case should be named in that form.
INSTANTIATE_TEST_SUITE_P(Cases, BuilderParts, testing::ValuesIn(kPartCases), quor::test::case_name);

// The filling starts from a completely empty builder, unlike in the cases above, so that a missing
// remote address can itself be tested. The text is compared in full.
struct RefusalCase
{
    const char* name;
    std::function<void(VPNNetworkSettingsBuilder&)> fill;
    const char* text;
};

class BuilderRefusals : public testing::TestWithParam<RefusalCase>
{};

// A refusal is a null result plus a text, not an exception. Asking twice in a row also shows that
// a refused build does not clear the fault from the builder.
TEST_P(BuilderRefusals, GivesNoSettingsAndSaysWhy)
{
    VPNNetworkSettingsBuilder b;
    GetParam().fill(b);
    std::string failure;
    EXPECT_EQ(b.networkSettings(&failure), nullptr);
    EXPECT_EQ(failure, GetParam().text);
    // Without a place for the text the answer is the same.
    EXPECT_EQ(b.networkSettings(), nullptr);
}

const RefusalCase kRefusalCases[] = {
    {"NoRemoteAddress", [](VPNNetworkSettingsBuilder&) {}, "Remote address is nil or empty."},
    {"EmptyRemoteAddress", [](VPNNetworkSettingsBuilder& b) { b.setRemoteAddress(""); },
     "Remote address is nil or empty."},
    {"TwoIpv4AddressesOneMask",
     [](VPNNetworkSettingsBuilder& b) {
         // Set so that the unequal counts are the one reason left to refuse; the text could
         // otherwise be about the address.
         b.setRemoteAddress("198.51.100.7");
         b.setIpv4LocalAddresses({"10.8.0.2", "10.8.1.2"});
         // Two addresses against one mask: the lists are paired by position, so the second address
         // would have no mask.
         b.setIpv4SubnetMasks({"255.255.255.0"});
     },
     "Number of IPv4 addresses is not equal to number of IPv4 subnet masks."},
    {"OneIpv6AddressTwoPrefixes",
     [](VPNNetworkSettingsBuilder& b) {
         b.setRemoteAddress("198.51.100.7");
         b.setIpv6LocalAddresses({"fd00::2"});
         // The surplus is on the other side here, one address against two prefixes, which shows
         // that the counts must be equal and not merely large enough.
         b.setIpv6NetworkPrefixLengths({64, 64});
     },
     "Number of IPv6 addresses is not equal to number of IPv6 prefixes."},
};

INSTANTIATE_TEST_SUITE_P(Cases, BuilderRefusals, testing::ValuesIn(kRefusalCases), quor::test::case_name);

// Values that were never set read as empty optionals, which keeps them apart from an empty address
// or an MTU of 0.
TEST(NetworkSettingsBuilder, StartsEmptyWithEveryFlagOff)
{
    VPNNetworkSettingsBuilder b;
    EXPECT_TRUE(b.ipv4LocalAddresses().empty());
    EXPECT_TRUE(b.ipv6IncludedRoutes().empty());
    EXPECT_TRUE(b.proxyExceptionList().empty());
    EXPECT_FALSE(b.remoteAddress());
    EXPECT_FALSE(b.ipv4DefaultGateway());
    EXPECT_FALSE(b.mtu());
    EXPECT_FALSE(b.autoProxyConfigurationEnabled());
    EXPECT_FALSE(b.httpProxyServerEnabled());
    EXPECT_FALSE(b.httpsProxyServerEnabled());
    EXPECT_FALSE(b.proxyAutoConfigurationURL());
}

// Fills both address families and DNS at once and checks that nothing is reordered, merged or
// moved from one family or route list to the other.
TEST(NetworkSettingsBuilder, FullSettingsCarryEveryValueInOrder)
{
    VPNNetworkSettingsBuilder b = with_remote();
    b.setIpv4LocalAddresses({"10.8.0.2", "10.8.1.2"});
    b.setIpv4SubnetMasks({"255.255.255.0", "255.255.0.0"});
    auto r4 = std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0");
    r4->gatewayAddress = "10.8.0.1";
    b.ipv4IncludedRoutes().push_back(r4);
    b.ipv4ExcludedRoutes().push_back(std::make_shared<NEIPv4Route>("192.0.2.0", "255.255.255.0"));
    b.ipv6LocalAddresses().push_back("fd00::2");
    b.ipv6NetworkPrefixLengths().push_back(64);
    b.ipv6IncludedRoutes().push_back(std::make_shared<NEIPv6Route>("fd01::", 48));
    b.setDnsServers({"10.8.0.1", "fd00::1"});
    b.setSearchDomains({"corp.test", "lab.test"});
    b.setMtu(1400);

    const auto s = b.networkSettings();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->ipv4Settings);
    EXPECT_EQ(s->ipv4Settings->addresses, (std::vector<std::string>{"10.8.0.2", "10.8.1.2"}));
    EXPECT_EQ(s->ipv4Settings->subnetMasks, (std::vector<std::string>{"255.255.255.0", "255.255.0.0"}));
    ASSERT_EQ(s->ipv4Settings->includedRoutes.size(), 1u);
    // Compares the route objects by value, including the gateway set above. The pointers need not
    // be equal, because the settings hold copies.
    EXPECT_EQ(*s->ipv4Settings->includedRoutes[0], *r4);
    ASSERT_EQ(s->ipv4Settings->excludedRoutes.size(), 1u);
    EXPECT_EQ(s->ipv4Settings->excludedRoutes[0]->destinationAddress, "192.0.2.0");
    ASSERT_TRUE(s->ipv6Settings);
    EXPECT_EQ(s->ipv6Settings->networkPrefixLengths, (std::vector<std::int64_t>{64}));
    EXPECT_EQ(s->ipv6Settings->includedRoutes.size(), 1u);
    EXPECT_TRUE(s->ipv6Settings->excludedRoutes.empty());
    ASSERT_TRUE(s->dnsSettings);
    EXPECT_EQ(s->dnsSettings->servers, (std::vector<std::string>{"10.8.0.1", "fd00::1"}));
    EXPECT_EQ(s->dnsSettings->searchDomains, (std::vector<std::string>{"corp.test", "lab.test"}));
    EXPECT_EQ(s->MTU, 1400);
}

// Search domains are optional once there is a server; their absence gives an empty list and does
// not suppress the DNS part.
TEST(NetworkSettingsBuilder, DnsServersWithoutSearchDomainsGiveAnEmptyDomainList)
{
    VPNNetworkSettingsBuilder b = with_remote();
    b.dnsServers().push_back("10.8.0.1");
    const auto s = b.networkSettings();
    ASSERT_TRUE(s && s->dnsSettings);
    EXPECT_TRUE(s->dnsSettings->searchDomains.empty());
}

// The enable flags are independent of each other. Bypass hosts produce no proxy part alone, but
// they are carried along as soon as one flag creates it.
TEST(NetworkSettingsBuilder, HttpsProxyAloneLeavesTheOtherProxyFlagsOffAndKeepsBypassHosts)
{
    VPNNetworkSettingsBuilder b = with_remote();
    b.proxyExceptionList().push_back("intra.test");
    b.setHttpsProxyServerEnabled(true);
    b.setHttpsProxyServer(NEProxyServer{"proxy.test", 3128});
    const auto s = b.networkSettings();
    ASSERT_TRUE(s && s->proxySettings);
    EXPECT_TRUE(s->proxySettings->HTTPSEnabled);
    EXPECT_EQ(s->proxySettings->HTTPSServer, (NEProxyServer{"proxy.test", 3128}));
    EXPECT_FALSE(s->proxySettings->HTTPEnabled);
    // A proxy kind that was not set up has no server at all, not one with an empty host.
    EXPECT_FALSE(s->proxySettings->HTTPServer);
    EXPECT_FALSE(s->proxySettings->autoProxyConfigurationEnabled);
    EXPECT_EQ(s->proxySettings->exceptionList, (std::vector<std::string>{"intra.test"}));
}

// The flag is what creates the proxy part; the URL only travels inside it.
TEST(NetworkSettingsBuilder, AutoConfigurationUrlGoesWithItsFlag)
{
    VPNNetworkSettingsBuilder b = with_remote();
    b.setAutoProxyConfigurationEnabled(true);
    b.setProxyAutoConfigurationURL(platform::NSURL::URLWithString("http://wpad.test/proxy.pac"));
    const auto s = b.networkSettings();
    ASSERT_TRUE(s && s->proxySettings);
    EXPECT_TRUE(s->proxySettings->autoProxyConfigurationEnabled);
    ASSERT_TRUE(s->proxySettings->proxyAutoConfigurationURL);
    EXPECT_EQ(s->proxySettings->proxyAutoConfigurationURL->absoluteString(), "http://wpad.test/proxy.pac");
}

TEST(NetworkSettingsBuilder, NoMtuLeavesTheSystemDefault)
{
    // The builder is a temporary that is gone after this statement, so the settings have to stand
    // on their own.
    const auto s = with_remote().networkSettings();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->MTU);
}

// Building is a read: the builder can be asked again, or filled further, after it has handed out
// settings.
TEST(NetworkSettingsBuilder, AskingTwiceGivesEqualIndependentSettingsAndChangesNothing)
{
    VPNNetworkSettingsBuilder b = with_remote();
    b.ipv4LocalAddresses().push_back("10.8.0.2");
    b.ipv4SubnetMasks().push_back("255.255.255.0");
    auto route = std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0");
    b.ipv4IncludedRoutes().push_back(route);

    const auto first = b.networkSettings();
    const auto second = b.networkSettings();
    ASSERT_TRUE(first && second);
    // Compares the pointers, so the two calls must give different objects; the next line compares
    // their contents.
    EXPECT_NE(first, second);
    EXPECT_EQ(*first, *second);
    // Would drop to 0 if building moved the lists out of the builder instead of copying them.
    EXPECT_EQ(b.ipv4IncludedRoutes().size(), 1u);
    EXPECT_EQ(b.ipv4LocalAddresses().size(), 1u);

    // Settings handed out do not change when the builder's route objects do.
    route->gatewayAddress = "10.8.0.99";
    // Copying only the shared pointer would let the new gateway show through here. The route
    // object itself has to be copied, so the settings still have no gateway.
    EXPECT_FALSE(first->ipv4Settings->includedRoutes[0]->gatewayAddress);
}

} // namespace
