// Tunnel network settings: the default routes and value equality, where routes held
// through pointers compare by what they say.

#include "platform/NetworkExtension/ne_settings.hpp"

namespace platform {

namespace {

// Position matters: the lists {r1, r2} and {r2, r1} differ when the two routes do.
template <typename Route>
bool same_routes(const std::vector<std::shared_ptr<Route>>& a, const std::vector<std::shared_ptr<Route>>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        // Must come before the dereference below. Two nulls at the same index match; a null
        // against a route makes the lists unequal.
        if (!a[i] || !b[i])
        {
            if (a[i] != b[i])
                return false;
            continue;
        }
        if (!(*a[i] == *b[i]))
            return false;
    }
    return true;
}

} // namespace

std::shared_ptr<NEIPv4Route> NEIPv4Route::defaultRoute()
{
    // A new object each time, so a gateway set on one caller's default route does not show up in
    // another's.
    return std::make_shared<NEIPv4Route>("0.0.0.0", "0.0.0.0");
}

std::shared_ptr<NEIPv6Route> NEIPv6Route::defaultRoute()
{
    return std::make_shared<NEIPv6Route>("::", 0);
}

bool operator==(const NEIPv4Settings& a, const NEIPv4Settings& b)
{
    // Addresses and masks compare as text, in order.
    return a.addresses == b.addresses && a.subnetMasks == b.subnetMasks
           && same_routes(a.includedRoutes, b.includedRoutes) && same_routes(a.excludedRoutes, b.excludedRoutes);
}

bool operator==(const NEIPv6Settings& a, const NEIPv6Settings& b)
{
    // Text again: "::1" and "0:0:0:0:0:0:0:1" count as different addresses.
    return a.addresses == b.addresses && a.networkPrefixLengths == b.networkPrefixLengths
           && same_routes(a.includedRoutes, b.includedRoutes) && same_routes(a.excludedRoutes, b.excludedRoutes);
}

bool operator==(const NEDNSSettings& a, const NEDNSSettings& b)
{
    return a.servers == b.servers && a.searchDomains == b.searchDomains;
}

bool operator==(const NEPacketTunnelNetworkSettings& a, const NEPacketTunnelNetworkSettings& b)
{
    // Unset optionals match each other but not a set one, so no MTU differs from an MTU of 0.
    return a.tunnelRemoteAddress == b.tunnelRemoteAddress && a.ipv4Settings == b.ipv4Settings
           && a.ipv6Settings == b.ipv6Settings && a.dnsSettings == b.dnsSettings && a.proxySettings == b.proxySettings
           && a.MTU == b.MTU;
}

} // namespace platform
