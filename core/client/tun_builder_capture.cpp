// The recording builder and its text.
#include "core/client/tun_builder_capture.hpp"

#include <sstream>

#include "core/client/tun_prop.hpp"

namespace quor {

namespace {

template <typename List>
void render_list(std::ostringstream& os, const char* title, const List& list)
{
    os << title << ":\n";
    for (const auto& e : list)
        os << "  " << e.to_string() << '\n';
}

TunBuilderCapture::Route route(const std::string& address, int prefix_length, int metric, bool ipv6)
{
    TunBuilderCapture::Route r;
    r.address = address;
    r.prefix_length = prefix_length;
    r.metric = metric;
    r.ipv6 = ipv6;
    return r;
}

} // namespace

std::string TunBuilderCapture::RemoteAddress::to_string() const
{
    return ipv6 ? address + " [IPv6]" : address;
}

std::string TunBuilderCapture::RerouteGW::to_string() const
{
    std::ostringstream os;
    os << "IPv4=" << ipv4 << " IPv6=" << ipv6 << " flags=" << RedirectGatewayFlags(flags).to_string();
    return os.str();
}

std::string TunBuilderCapture::RouteBase::to_string() const
{
    std::ostringstream os;
    os << address << '/' << prefix_length;
    if (!gateway.empty())
        os << " -> " << gateway;
    if (metric >= 0)
        os << " [METRIC=" << metric << ']';
    if (ipv6)
        os << " [IPv6]";
    if (net30)
        os << " [net30]";
    return os.str();
}

std::string TunBuilderCapture::DNSServer::to_string() const
{
    return ipv6 ? address + " [IPv6]" : address;
}

std::string TunBuilderCapture::ProxyHostPort::to_string() const
{
    return host + ' ' + std::to_string(port);
}

bool TunBuilderCapture::tun_builder_set_layer(int value)
{
    layer = Layer::from_value(value);
    return true;
}

bool TunBuilderCapture::tun_builder_set_remote_address(const std::string& address, bool ipv6)
{
    remote_address = {address, ipv6};
    return true;
}

bool TunBuilderCapture::tun_builder_add_address(const std::string& address, int prefix_length,
                                                const std::string& gateway, bool ipv6, bool net30)
{
    RouteAddress a;
    a.address = address;
    a.prefix_length = prefix_length;
    a.gateway = gateway;
    a.ipv6 = ipv6;
    a.net30 = net30;
    tunnel_addresses.push_back(std::move(a));
    return true;
}

bool TunBuilderCapture::tun_builder_set_route_metric_default(int metric)
{
    route_metric_default = metric;
    return true;
}

bool TunBuilderCapture::tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags)
{
    reroute_gw = {ipv4, ipv6, flags};
    return true;
}

bool TunBuilderCapture::tun_builder_add_route(const std::string& address, int prefix_length, int metric, bool ipv6)
{
    add_routes.push_back(route(address, prefix_length, metric, ipv6));
    return true;
}

bool TunBuilderCapture::tun_builder_exclude_route(const std::string& address, int prefix_length, int metric, bool ipv6)
{
    exclude_routes.push_back(route(address, prefix_length, metric, ipv6));
    return true;
}

bool TunBuilderCapture::tun_builder_add_dns_server(const std::string& address, bool ipv6)
{
    dns_servers.push_back({address, ipv6});
    return true;
}

bool TunBuilderCapture::tun_builder_add_search_domain(const std::string& domain)
{
    search_domains.push_back({domain});
    return true;
}

bool TunBuilderCapture::tun_builder_set_mtu(int value)
{
    mtu = value;
    return true;
}

bool TunBuilderCapture::tun_builder_set_session_name(const std::string& name)
{
    session_name = name;
    return true;
}

bool TunBuilderCapture::tun_builder_add_proxy_bypass(const std::string& bypass_host)
{
    proxy_bypass.push_back({bypass_host});
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_auto_config_url(const std::string& url)
{
    proxy_auto_config_url = url;
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_http(const std::string& host, int port)
{
    http_proxy = {host, port};
    return true;
}

bool TunBuilderCapture::tun_builder_set_proxy_https(const std::string& host, int port)
{
    https_proxy = {host, port};
    return true;
}

bool TunBuilderCapture::tun_builder_add_wins_server(const std::string& address)
{
    wins_servers.push_back({address});
    return true;
}

bool TunBuilderCapture::tun_builder_set_block_ipv6(bool block)
{
    block_ipv6 = block;
    return true;
}

bool TunBuilderCapture::tun_builder_set_adapter_domain_suffix(const std::string& suffix)
{
    adapter_domain_suffix = suffix;
    return true;
}

std::string TunBuilderCapture::to_string() const
{
    std::ostringstream os;
    os << "Session Name: " << session_name << '\n';
    os << "Layer: " << layer.str() << '\n';
    if (mtu)
        os << "MTU: " << mtu << '\n';
    os << "Remote Address: " << remote_address.to_string() << '\n';
    render_list(os, "Tunnel Addresses", tunnel_addresses);
    os << "Reroute Gateway: " << reroute_gw.to_string() << '\n';
    os << "Block IPv6: " << (block_ipv6 ? "yes" : "no") << '\n';
    if (route_metric_default >= 0)
        os << "Route Metric Default: " << route_metric_default << '\n';
    render_list(os, "Add Routes", add_routes);
    render_list(os, "Exclude Routes", exclude_routes);
    render_list(os, "DNS Servers", dns_servers);
    render_list(os, "Search Domains", search_domains);
    if (!adapter_domain_suffix.empty())
        os << "Adapter Domain Suffix: " << adapter_domain_suffix << '\n';
    if (!proxy_bypass.empty())
        render_list(os, "Proxy Bypass", proxy_bypass);
    if (!proxy_auto_config_url.empty())
        os << "Proxy Auto Config URL: " << proxy_auto_config_url << '\n';
    if (!http_proxy.host.empty())
        os << "HTTP Proxy: " << http_proxy.to_string() << '\n';
    if (!https_proxy.host.empty())
        os << "HTTPS Proxy: " << https_proxy.to_string() << '\n';
    if (!wins_servers.empty())
        render_list(os, "WINS Servers", wins_servers);
    return os.str();
}

} // namespace quor
