// Our stand-in for NetworkExtension's tunnel network settings: plain values with the
// platform's field names, compared by value (routes by their contents, not by identity).
// Routes are reference objects on the platform and callers change them after creation
// (the adapter sets a route's gateway), so they are held through shared pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/ns_value.hpp"

namespace platform {

struct NEIPv4Route
{
    NEIPv4Route(std::string destinationAddress, std::string destinationSubnetMask)
        : destinationAddress(std::move(destinationAddress)), destinationSubnetMask(std::move(destinationSubnetMask))
    {
    }
    // 0.0.0.0/0.0.0.0.
    static std::shared_ptr<NEIPv4Route> defaultRoute();

    std::string destinationAddress;
    std::string destinationSubnetMask;
    // Unset by default, and settable after the route is already in a settings list, since the
    // lists hold pointers.
    std::optional<std::string> gatewayAddress;
    // Covers the gateway too: two default routes stop being equal once only one of them is given a
    // gateway.
    friend bool operator==(const NEIPv4Route&, const NEIPv4Route&) = default;
};

struct NEIPv6Route
{
    NEIPv6Route(std::string destinationAddress, std::int64_t destinationNetworkPrefixLength)
        : destinationAddress(std::move(destinationAddress)), destinationNetworkPrefixLength(destinationNetworkPrefixLength)
    {
    }
    // ::/0.
    static std::shared_ptr<NEIPv6Route> defaultRoute();

    std::string destinationAddress;
    // Takes the place of the IPv4 mask string: 0 fixes no bits and so matches every address.
    std::int64_t destinationNetworkPrefixLength;
    std::optional<std::string> gatewayAddress;
    friend bool operator==(const NEIPv6Route&, const NEIPv6Route&) = default;
};

using NEIPv4RoutePtr = std::shared_ptr<NEIPv4Route>;
using NEIPv6RoutePtr = std::shared_ptr<NEIPv6Route>;

// No defaulted comparison here, because it would compare the route pointers by identity; the
// operator declared below looks through them. Copying the struct copies the pointers only, so a
// route changed through one copy changes in the other as well.
struct NEIPv4Settings
{
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;
    std::vector<NEIPv4RoutePtr> includedRoutes;
    std::vector<NEIPv4RoutePtr> excludedRoutes;
};

// Shares routes between copies just as the IPv4 settings do, and needs its own comparison for the
// same reason.
struct NEIPv6Settings
{
    std::vector<std::string> addresses;
    std::vector<std::int64_t> networkPrefixLengths;
    std::vector<NEIPv6RoutePtr> includedRoutes;
    std::vector<NEIPv6RoutePtr> excludedRoutes;
};

struct NEDNSSettings
{
    std::vector<std::string> servers;
    std::vector<std::string> searchDomains;
};

struct NEProxyServer
{
    std::string address;
    std::int64_t port = 0;
    friend bool operator==(const NEProxyServer&, const NEProxyServer&) = default;
};

// Holds no route pointers, so the defaulted memberwise comparison is enough.
struct NEProxySettings
{
    bool autoProxyConfigurationEnabled = false;
    std::optional<NSURL> proxyAutoConfigurationURL;
    std::vector<std::string> exceptionList;
    std::optional<NEProxyServer> HTTPServer;
    // Independent of HTTPServer: a server kept with the flag off is a different value from no
    // server at all.
    bool HTTPEnabled = false;
    std::optional<NEProxyServer> HTTPSServer;
    bool HTTPSEnabled = false;
    friend bool operator==(const NEProxySettings&, const NEProxySettings&) = default;
};

struct NEPacketTunnelNetworkSettings
{
    // Explicit, so a plain string is not silently turned into settings.
    explicit NEPacketTunnelNetworkSettings(std::string tunnelRemoteAddress)
        : tunnelRemoteAddress(std::move(tunnelRemoteAddress))
    {
    }

    std::string tunnelRemoteAddress;
    // Unset and present but empty are distinct values, and they compare unequal.
    std::optional<NEIPv4Settings> ipv4Settings;
    std::optional<NEIPv6Settings> ipv6Settings;
    std::optional<NEDNSSettings> dnsSettings;
    std::optional<NEProxySettings> proxySettings;
    std::optional<std::int64_t> MTU;
};

using NEPacketTunnelNetworkSettingsPtr = std::shared_ptr<NEPacketTunnelNetworkSettings>;

// Value equality; route lists compare route contents in order.
bool operator==(const NEIPv4Settings&, const NEIPv4Settings&);
bool operator==(const NEIPv6Settings&, const NEIPv6Settings&);
bool operator==(const NEDNSSettings&, const NEDNSSettings&);
// Works on the objects: == on two NEPacketTunnelNetworkSettingsPtr still compares identity, so
// dereference both, after checking for null, to compare contents.
bool operator==(const NEPacketTunnelNetworkSettings&, const NEPacketTunnelNetworkSettings&);

} // namespace platform
