// Turning the collected tunnel settings into platform network settings. A part whose
// key list is empty (no addresses of a family, no DNS server, no proxy flag) is left out
// entirely, together with what was collected for it (routes, search domains, bypass
// hosts): the platform would otherwise apply routes without an address to route from.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_network_settings_builder.hpp"

#include <memory>

namespace quor {

namespace {

// The settings get routes of their own: the builder's route objects stay with the
// builder, and a settings object the provider keeps for later must not change with them.
template <typename Route>
std::vector<std::shared_ptr<Route>> copied(const std::vector<std::shared_ptr<Route>>& routes)
{
    std::vector<std::shared_ptr<Route>> out;
    out.reserve(routes.size());
    for (const auto& r : routes)
        if (r)
            out.push_back(std::make_shared<Route>(*r));
    return out;
}

platform::NEPacketTunnelNetworkSettingsPtr refused(std::string* failure, const char* text)
{
    if (failure)
        *failure = text;
    return nullptr;
}

} // namespace

platform::NEPacketTunnelNetworkSettingsPtr VPNNetworkSettingsBuilder::networkSettings(std::string* failure) const
{
    if (!remoteAddress_ || remoteAddress_->empty())
        return refused(failure, REMOTE_ADDRESS_MISSING);

    auto settings = std::make_shared<platform::NEPacketTunnelNetworkSettings>(*remoteAddress_);

    if (!ipv4LocalAddresses_.empty())
    {
        if (ipv4LocalAddresses_.size() != ipv4SubnetMasks_.size())
            return refused(failure, IPV4_COUNT_MISMATCH);
        platform::NEIPv4Settings v4;
        v4.addresses = ipv4LocalAddresses_;
        v4.subnetMasks = ipv4SubnetMasks_;
        v4.includedRoutes = copied(ipv4IncludedRoutes_);
        v4.excludedRoutes = copied(ipv4ExcludedRoutes_);
        settings->ipv4Settings = std::move(v4);
    }

    if (!ipv6LocalAddresses_.empty())
    {
        if (ipv6LocalAddresses_.size() != ipv6NetworkPrefixLengths_.size())
            return refused(failure, IPV6_COUNT_MISMATCH);
        platform::NEIPv6Settings v6;
        v6.addresses = ipv6LocalAddresses_;
        v6.networkPrefixLengths = ipv6NetworkPrefixLengths_;
        v6.includedRoutes = copied(ipv6IncludedRoutes_);
        v6.excludedRoutes = copied(ipv6ExcludedRoutes_);
        settings->ipv6Settings = std::move(v6);
    }

    if (!dnsServers_.empty())
    {
        platform::NEDNSSettings dns;
        dns.servers = dnsServers_;
        dns.searchDomains = searchDomains_;
        settings->dnsSettings = std::move(dns);
    }

    if (autoProxyConfigurationEnabled_ || httpProxyServerEnabled_ || httpsProxyServerEnabled_)
    {
        platform::NEProxySettings proxy;
        proxy.autoProxyConfigurationEnabled = autoProxyConfigurationEnabled_;
        proxy.proxyAutoConfigurationURL = proxyAutoConfigurationURL_;
        proxy.exceptionList = proxyExceptionList_;
        proxy.HTTPServer = httpProxyServer_;
        proxy.HTTPEnabled = httpProxyServerEnabled_;
        proxy.HTTPSServer = httpsProxyServer_;
        proxy.HTTPSEnabled = httpsProxyServerEnabled_;
        settings->proxySettings = std::move(proxy);
    }

    settings->MTU = mtu_;
    return settings;
}

} // namespace quor
