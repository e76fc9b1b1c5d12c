// Collects the tunnel settings the core announces one builder call at a time while it
// sets a tunnel up, and turns them into one set of platform network settings when the
// tunnel is established. The adapter owns one builder per tunnel set-up and is its only
// writer; the builder neither copies nor validates what it is given (the platform judges
// addresses and routes when the settings are applied).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/ns_value.hpp"
#include "platform/NetworkExtension/ne_settings.hpp"

namespace quor {

class VPNNetworkSettingsBuilder
{
  public:
    // Texts of the checks networkSettings() makes before it builds anything.
    static constexpr const char* REMOTE_ADDRESS_MISSING = "Remote address is nil or empty.";
    static constexpr const char* IPV4_COUNT_MISMATCH =
        "Number of IPv4 addresses is not equal to number of IPv4 subnet masks.";
    static constexpr const char* IPV6_COUNT_MISMATCH =
        "Number of IPv6 addresses is not equal to number of IPv6 prefixes.";

    // --- the collected values; the lists are appended to in place by the adapter
    std::vector<std::string>& ipv4LocalAddresses() { return ipv4LocalAddresses_; }
    std::vector<std::string>& ipv4SubnetMasks() { return ipv4SubnetMasks_; }
    std::vector<platform::NEIPv4RoutePtr>& ipv4IncludedRoutes() { return ipv4IncludedRoutes_; }
    std::vector<platform::NEIPv4RoutePtr>& ipv4ExcludedRoutes() { return ipv4ExcludedRoutes_; }
    std::vector<std::string>& ipv6LocalAddresses() { return ipv6LocalAddresses_; }
    std::vector<std::int64_t>& ipv6NetworkPrefixLengths() { return ipv6NetworkPrefixLengths_; }
    std::vector<platform::NEIPv6RoutePtr>& ipv6IncludedRoutes() { return ipv6IncludedRoutes_; }
    std::vector<platform::NEIPv6RoutePtr>& ipv6ExcludedRoutes() { return ipv6ExcludedRoutes_; }
    std::vector<std::string>& dnsServers() { return dnsServers_; }
    std::vector<std::string>& searchDomains() { return searchDomains_; }
    std::vector<std::string>& proxyExceptionList() { return proxyExceptionList_; }

    void setIpv4LocalAddresses(std::vector<std::string> v) { ipv4LocalAddresses_ = std::move(v); }
    void setIpv4SubnetMasks(std::vector<std::string> v) { ipv4SubnetMasks_ = std::move(v); }
    void setIpv4IncludedRoutes(std::vector<platform::NEIPv4RoutePtr> v) { ipv4IncludedRoutes_ = std::move(v); }
    void setIpv4ExcludedRoutes(std::vector<platform::NEIPv4RoutePtr> v) { ipv4ExcludedRoutes_ = std::move(v); }
    void setIpv6LocalAddresses(std::vector<std::string> v) { ipv6LocalAddresses_ = std::move(v); }
    void setIpv6NetworkPrefixLengths(std::vector<std::int64_t> v) { ipv6NetworkPrefixLengths_ = std::move(v); }
    void setIpv6IncludedRoutes(std::vector<platform::NEIPv6RoutePtr> v) { ipv6IncludedRoutes_ = std::move(v); }
    void setIpv6ExcludedRoutes(std::vector<platform::NEIPv6RoutePtr> v) { ipv6ExcludedRoutes_ = std::move(v); }
    void setDnsServers(std::vector<std::string> v) { dnsServers_ = std::move(v); }
    void setSearchDomains(std::vector<std::string> v) { searchDomains_ = std::move(v); }
    void setProxyExceptionList(std::vector<std::string> v) { proxyExceptionList_ = std::move(v); }

    const std::optional<std::string>& remoteAddress() const { return remoteAddress_; }
    void setRemoteAddress(std::optional<std::string> v) { remoteAddress_ = std::move(v); }
    // The gateway of the last address of each family added; routes added after it take it.
    const std::optional<std::string>& ipv4DefaultGateway() const { return ipv4DefaultGateway_; }
    void setIpv4DefaultGateway(std::optional<std::string> v) { ipv4DefaultGateway_ = std::move(v); }
    const std::optional<std::string>& ipv6DefaultGateway() const { return ipv6DefaultGateway_; }
    void setIpv6DefaultGateway(std::optional<std::string> v) { ipv6DefaultGateway_ = std::move(v); }
    // None: the system's default MTU.
    const std::optional<std::int64_t>& mtu() const { return mtu_; }
    void setMtu(std::optional<std::int64_t> v) { mtu_ = v; }

    bool autoProxyConfigurationEnabled() const { return autoProxyConfigurationEnabled_; }
    void setAutoProxyConfigurationEnabled(bool v) { autoProxyConfigurationEnabled_ = v; }
    const std::optional<platform::NSURL>& proxyAutoConfigurationURL() const { return proxyAutoConfigurationURL_; }
    void setProxyAutoConfigurationURL(std::optional<platform::NSURL> v) { proxyAutoConfigurationURL_ = std::move(v); }
    bool httpProxyServerEnabled() const { return httpProxyServerEnabled_; }
    void setHttpProxyServerEnabled(bool v) { httpProxyServerEnabled_ = v; }
    const std::optional<platform::NEProxyServer>& httpProxyServer() const { return httpProxyServer_; }
    void setHttpProxyServer(std::optional<platform::NEProxyServer> v) { httpProxyServer_ = std::move(v); }
    bool httpsProxyServerEnabled() const { return httpsProxyServerEnabled_; }
    void setHttpsProxyServerEnabled(bool v) { httpsProxyServerEnabled_ = v; }
    const std::optional<platform::NEProxyServer>& httpsProxyServer() const { return httpsProxyServer_; }
    void setHttpsProxyServer(std::optional<platform::NEProxyServer> v) { httpsProxyServer_ = std::move(v); }

    // New settings from the values collected so far, or nullptr when a check fails (its
    // text then goes to *failure when given). The builder is left as it was; two calls
    // give two equal, independent objects.
    platform::NEPacketTunnelNetworkSettingsPtr networkSettings(std::string* failure = nullptr) const;

  private:
    std::vector<std::string> ipv4LocalAddresses_;
    std::vector<std::string> ipv4SubnetMasks_;
    std::vector<platform::NEIPv4RoutePtr> ipv4IncludedRoutes_;
    std::vector<platform::NEIPv4RoutePtr> ipv4ExcludedRoutes_;
    std::vector<std::string> ipv6LocalAddresses_;
    std::vector<std::int64_t> ipv6NetworkPrefixLengths_;
    std::vector<platform::NEIPv6RoutePtr> ipv6IncludedRoutes_;
    std::vector<platform::NEIPv6RoutePtr> ipv6ExcludedRoutes_;
    std::vector<std::string> dnsServers_;
    std::vector<std::string> searchDomains_;
    std::vector<std::string> proxyExceptionList_;
    std::optional<std::string> remoteAddress_;
    std::optional<std::string> ipv4DefaultGateway_;
    std::optional<std::string> ipv6DefaultGateway_;
    std::optional<std::int64_t> mtu_;
    bool autoProxyConfigurationEnabled_ = false;
    std::optional<platform::NSURL> proxyAutoConfigurationURL_;
    bool httpProxyServerEnabled_ = false;
    std::optional<platform::NEProxyServer> httpProxyServer_;
    bool httpsProxyServerEnabled_ = false;
    std::optional<platform::NEProxyServer> httpsProxyServer_;
};

} // namespace quor
