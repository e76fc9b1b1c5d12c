// A tunnel builder that only records what it is told. The persistence record runs the
// translation of the pushed options against one and compares its text with the text of
// the kept tunnel: equal texts mean equal tunnels.
#pragma once

#include <string>
#include <vector>

#include "core/client/tun_builder.hpp"
#include "core/foundation/layer.hpp"
#include "core/foundation/rc.hpp"

namespace quor {

// Keeps one tunnel configuration in plain public fields. The overrides receive the settings
// through the same calls a platform builder would get, and to_string() turns the fields into text,
// with the nested structs printing their own parts. Because tunnels are compared by that text, a
// new setting needs a field and also a place in the text, or two different tunnels would count as
// equal. The reference count is not thread-safe, so an instance must stay with one thread.
class TunBuilderCapture : public TunBuilderBase, public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TunBuilderCapture>;

    struct RemoteAddress
    {
        std::string address;
        bool ipv6 = false;
        std::string to_string() const;
    };

    // The families are separate switches: ipv4 true with ipv6 false asks for the IPv4 default
    // route alone.
    struct RerouteGW
    {
        bool ipv4 = false;
        bool ipv6 = false;
        unsigned int flags = 0;
        std::string to_string() const;
    };

    // Serves tunnel addresses and routes alike, so not every member has a source in both roles:
    // tun_builder_add_address() passes a gateway and net30 but no metric, while the route calls
    // pass a metric but neither of those two.
    struct RouteBase
    {
        std::string address;
        int prefix_length = 0;
        int metric = -1; // -1: none
        std::string gateway;
        bool ipv6 = false;
        bool net30 = false;
        std::string to_string() const;
    };
    // Adds nothing to its base; as a type of its own it keeps a tunnel address out of the route
    // lists, since mixing the two does not compile.
    struct RouteAddress : RouteBase
    {};
    struct Route : RouteBase
    {};

    struct DNSServer
    {
        std::string address;
        bool ipv6 = false;
        std::string to_string() const;
    };

    struct SearchDomain
    {
        std::string domain;
        std::string to_string() const { return domain; }
    };

    struct ProxyBypass
    {
        std::string bypass_host;
        std::string to_string() const { return bypass_host; }
    };

    struct ProxyHostPort
    {
        std::string host;
        int port = 0;
        std::string to_string() const;
    };

    struct WINSServer
    {
        std::string address;
        std::string to_string() const { return address; }
    };

    // Raises the layer's own error for a value it does not know.
    bool tun_builder_set_layer(int layer) override;
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
    bool tun_builder_add_address(const std::string& address, int prefix_length, const std::string& gateway, bool ipv6,
                                 bool net30) override;
    bool tun_builder_set_route_metric_default(int metric) override;
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override;
    bool tun_builder_add_route(const std::string& address, int prefix_length, int metric, bool ipv6) override;
    bool tun_builder_exclude_route(const std::string& address, int prefix_length, int metric, bool ipv6) override;
    bool tun_builder_add_dns_server(const std::string& address, bool ipv6) override;
    bool tun_builder_add_search_domain(const std::string& domain) override;
    bool tun_builder_set_mtu(int mtu) override;
    bool tun_builder_set_session_name(const std::string& name) override;
    bool tun_builder_add_proxy_bypass(const std::string& bypass_host) override;
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override;
    bool tun_builder_set_proxy_http(const std::string& host, int port) override;
    bool tun_builder_set_proxy_https(const std::string& host, int port) override;
    bool tun_builder_add_wins_server(const std::string& address) override;
    bool tun_builder_set_block_ipv6(bool block) override;
    bool tun_builder_set_adapter_domain_suffix(const std::string& suffix) override;

    // Everything recorded, one line per setting; the lists print their elements indented.
    std::string to_string() const;

    std::string session_name;
    Layer layer{Layer::OSI_LAYER_3};
    int mtu = 0;
    RemoteAddress remote_address;
    std::vector<RouteAddress> tunnel_addresses;
    RerouteGW reroute_gw;
    bool block_ipv6 = false;
    // Starts at -1 like RouteBase::metric, which leaves 0 free to be a real metric.
    int route_metric_default = -1;
    std::vector<Route> add_routes;
    // Has the same element type as add_routes, so the list alone tells an excluded route from an
    // added one; the compiler will not catch a mix-up.
    std::vector<Route> exclude_routes;
    std::vector<DNSServer> dns_servers;
    std::vector<SearchDomain> search_domains;
    std::string adapter_domain_suffix;
    std::vector<ProxyBypass> proxy_bypass;
    std::string proxy_auto_config_url;
    // Starts with an empty host and port 0, which is how a tunnel without this proxy looks.
    ProxyHostPort http_proxy;
    ProxyHostPort https_proxy;
    std::vector<WINSServer> wins_servers;
};

} // namespace quor
