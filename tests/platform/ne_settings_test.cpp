// Tunnel network settings compare by value, routes by what they say.

#include "platform/NetworkExtension/ne_settings.hpp"

#include <functional>

#include <gtest/gtest.h>

using namespace platform;

namespace {

// Fills in all four groups of settings, so a test can change one value at a time. Each call makes
// new route objects, so two samples are equal in content but share no pointers. The change table
// further down indexes into these lists, such as includedRoutes[1], so shortening them would break
// it.
NEPacketTunnelNetworkSettings sample()
{
    NEPacketTunnelNetworkSettings s("203.0.113.7");
    NEIPv4Settings v4;
    v4.addresses = {"10.8.0.2"};
    v4.subnetMasks = {"255.255.255.0"};
    v4.includedRoutes = {NEIPv4Route::defaultRoute(), std::make_shared<NEIPv4Route>("10.9.0.0", "255.255.0.0")};
    v4.excludedRoutes = {std::make_shared<NEIPv4Route>("203.0.113.7", "255.255.255.255")};
    s.ipv4Settings = v4;
    NEIPv6Settings v6;
    v6.addresses = {"fd00::2"};
    v6.networkPrefixLengths = {64};
    v6.includedRoutes = {NEIPv6Route::defaultRoute()};
    s.ipv6Settings = v6;
    s.dnsSettings = NEDNSSettings{{"10.8.0.1"}, {"corp.example"}};
    NEProxySettings proxy;
    proxy.HTTPServer = NEProxyServer{"10.8.0.1", 3128};
    proxy.HTTPEnabled = true;
    proxy.exceptionList = {"*.local"};
    s.proxySettings = proxy;
    s.MTU = 1500;
    return s;
}

} // namespace

TEST(NESettings, DefaultRoutesCoverEverything)
{
    const auto v4 = NEIPv4Route::defaultRoute();
    EXPECT_EQ(v4->destinationAddress, "0.0.0.0");
    EXPECT_EQ(v4->destinationSubnetMask, "0.0.0.0");
    EXPECT_EQ(v4->gatewayAddress, std::nullopt);
    const auto v6 = NEIPv6Route::defaultRoute();
    EXPECT_EQ(v6->destinationAddress, "::");
    // A mask of zeros and a prefix length of 0 fix no bits of the address, so the route matches
    // any destination.
    EXPECT_EQ(v6->destinationNetworkPrefixLength, 0);
    // Each call gives a route of its own: changing one leaves the next untouched.
    v4->gatewayAddress = "10.8.0.1";
    EXPECT_EQ(NEIPv4Route::defaultRoute()->gatewayAddress, std::nullopt);
}

TEST(NESettings, EqualWhenBuiltAlikeFromSeparateRouteObjects)
{
    // Routes are held by pointer, and comparing those pointers would make two samples unequal.
    // This passes only if the comparison looks at what the routes hold.
    EXPECT_EQ(sample(), sample());
    EXPECT_EQ(NEPacketTunnelNetworkSettings("x"), NEPacketTunnelNetworkSettings("x"));
}

TEST(NESettings, AnyDifferenceMakesThemUnequal)
{
    // Each entry alters a single thing and carries a name that is printed when the check fails.
    // The set covers swapped order, a shorter list, a null in place of a route, a group that is
    // absent, and an addition to a list the sample leaves empty.
    const std::pair<const char*, std::function<void(NEPacketTunnelNetworkSettings&)>> changes[] = {
        {"remote address", [](auto& s) { s.tunnelRemoteAddress = "203.0.113.8"; }},
        {"address", [](auto& s) { s.ipv4Settings->addresses[0] = "10.8.0.3"; }},
        {"mask", [](auto& s) { s.ipv4Settings->subnetMasks[0] = "255.255.0.0"; }},
        {"route gateway", [](auto& s) { s.ipv4Settings->includedRoutes[1]->gatewayAddress = "10.8.0.1"; }},
        {"route order",
         [](auto& s) { std::swap(s.ipv4Settings->includedRoutes[0], s.ipv4Settings->includedRoutes[1]); }},
        {"route removed", [](auto& s) { s.ipv4Settings->excludedRoutes.clear(); }},
        {"route missing", [](auto& s) { s.ipv4Settings->excludedRoutes[0] = nullptr; }},
        {"no ipv4", [](auto& s) { s.ipv4Settings.reset(); }},
        {"prefix", [](auto& s) { s.ipv6Settings->networkPrefixLengths[0] = 48; }},
        {"v6 route", [](auto& s) { s.ipv6Settings->includedRoutes[0]->destinationNetworkPrefixLength = 1; }},
        {"v6 excluded", [](auto& s) { s.ipv6Settings->excludedRoutes.push_back(NEIPv6Route::defaultRoute()); }},
        {"dns server", [](auto& s) { s.dnsSettings->servers.push_back("10.8.0.9"); }},
        {"search domain", [](auto& s) { s.dnsSettings->searchDomains.clear(); }},
        {"proxy port", [](auto& s) { s.proxySettings->HTTPServer->port = 8080; }},
        {"https proxy", [](auto& s) { s.proxySettings->HTTPSEnabled = true; }},
        {"pac", [](auto& s) { s.proxySettings->proxyAutoConfigurationURL = NSURL::URLWithString("http://p/pac"); }},
        {"mtu", [](auto& s) { s.MTU = 1400; }},
        {"no mtu", [](auto& s) { s.MTU.reset(); }},
    };
    for (const auto& [what, change] : changes)
    {
        // Built anew in each round instead of copied from a common sample. A copy would share its
        // route objects, so changing a gateway through it would change the original too, and the
        // two would still compare equal.
        NEPacketTunnelNetworkSettings changed = sample();
        change(changed);
        EXPECT_FALSE(changed == sample()) << what;
    }
}

TEST(NESettings, MissingRoutesCompareEqualToEachOther)
{
    NEIPv4Settings a, b;
    // A null entry counts as a value: two nulls in the same place are equal, and a null never
    // equals a route.
    a.includedRoutes = {nullptr};
    b.includedRoutes = {nullptr};
    EXPECT_EQ(a, b);
    b.includedRoutes = {NEIPv4Route::defaultRoute()};
    // Checked from both sides, because a comparison that tests only its left entry for null would
    // dereference the right one.
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b == a);
}
