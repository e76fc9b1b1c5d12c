// The translator from the server's pushed options to tunnel-builder calls. It makes the
// calls in a fixed order (addresses, default metric, routes, redirect-gateway, DNS and
// proxies, IPv6 blocking, DNS fallback, then remote address, layer, MTU and session
// name). Problems with the interface itself are fatal and leave configure_builder as
// exceptions; a bad route or DHCP option is logged and skipped.
#pragma once

#include <string>

#include "core/client/tun_builder.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/ip_addr.hpp"
#include "core/foundation/layer.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/rc.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/remote_list.hpp"

namespace quor {

// The flag word of the pushed "redirect-gateway" and "redirect-private" options.
class RedirectGatewayFlags
{
  public:
    enum Flags : unsigned int
    {
        RG_ENABLE = (1u << 0),
        RG_REROUTE_GW = (1u << 1),
        RG_LOCAL = (1u << 2),
        RG_AUTO_LOCAL = (1u << 3),
        RG_DEF1 = (1u << 4),
        RG_BYPASS_DHCP = (1u << 5),
        RG_BYPASS_DNS = (1u << 6),
        RG_BLOCK_LOCAL = (1u << 7),
        RG_IPv4 = (1u << 8),
        RG_IPv6 = (1u << 9),

        RG_DEFAULT = RG_IPv4,
    };

    RedirectGatewayFlags() = default;
    explicit RedirectGatewayFlags(unsigned int flags) : flags_(flags) {}
    explicit RedirectGatewayFlags(const OptionList& opt) { init(opt); }

    void init(const OptionList& opt);

    unsigned int operator()() const noexcept { return flags_; }
    // The whole redirect applies to a family only with ENABLE, REROUTE_GW and its bit.
    bool redirect_gateway_ipv4_enabled() const noexcept { return all(RG_ENABLE | RG_REROUTE_GW | RG_IPv4); }
    bool redirect_gateway_ipv6_enabled() const noexcept { return all(RG_ENABLE | RG_REROUTE_GW | RG_IPv6); }

    // "[ ENABLE REROUTE_GW DEF1 IPv4 ]"
    std::string to_string() const;

  private:
    bool all(unsigned int bits) const noexcept { return (flags_ & bits) == bits; }
    void add_flags(const OptionList& opt, const Option& o, bool redirect_gateway);

    unsigned int flags_ = RG_DEFAULT;
};

// Which address families interface addressing assigned, with the redirect flags.
class IPVerFlags
{
  public:
    enum : unsigned int
    {
        V4 = 1,
        V6 = 2,
    };

    IPVerFlags(unsigned int ip_ver_mask, const RedirectGatewayFlags& rg) : mask_(ip_ver_mask), rg_(rg) {}

    bool v4() const noexcept { return mask_ & V4; }
    bool v6() const noexcept { return mask_ & V6; }
    const RedirectGatewayFlags& rg() const noexcept { return rg_; }

  private:
    unsigned int mask_;
    RedirectGatewayFlags rg_;
};

// Exclude-route emulation is not offered: these exist for the signatures only and the
// factory passed is always null.
class EmulateExcludeRoute;
class EmulateExcludeRouteFactory;

class TunProp
{
  public:
    QUOR_EXCEPTION(tun_prop_error);
    QUOR_EXCEPTION(tun_prop_route_error);
    QUOR_EXCEPTION(tun_prop_dhcp_option_error);

    struct Config
    {
        std::string session_name;
        int mtu = 0;
        bool google_dns_fallback = false;
        bool allow_local_lan_access = false;
        Layer layer{Layer::OSI_LAYER_3};
        RemoteList::Ptr remote_list;
        bool remote_bypass = false;
        // The fallback resolvers of a full redirect without pushed DNS, primary first.
        std::string dns_fallback_primary = "8.8.8.8";
        std::string dns_fallback_secondary = "8.8.4.4";
    };

    struct State : public RC<thread_unsafe_refcount>
    {
        using Ptr = RCPtr<State>;
        IP::Addr vpn_ip4_addr;
        IP::Addr vpn_ip6_addr;
        IP::Addr vpn_ip4_gw;
        IP::Addr vpn_ip6_gw;
    };

    static void configure_builder(TunBuilderBase* tb, State* state, SessionStats* stats, const IP::Addr& server_addr,
                                  const Config& config, const OptionList& opt, const EmulateExcludeRouteFactory* eer,
                                  bool quiet);

    // The steps of configure_builder, each callable alone.
    static unsigned int tun_ifconfig(TunBuilderBase* tb, State* state, const OptionList& opt);
    static void add_route_metric_default(TunBuilderBase* tb, const OptionList& opt, bool quiet);
    static void add_remote_bypass_routes(TunBuilderBase* tb, const RemoteList& remote_list, const IP::Addr& server_addr,
                                         EmulateExcludeRoute* eer, bool quiet);
    static void add_routes(TunBuilderBase* tb, const OptionList& opt, const IPVerFlags& ipv, EmulateExcludeRoute* eer,
                           bool quiet);
    static void add_route_tunbuilder(TunBuilderBase* tb, bool add, const IP::Addr& addr, int prefix_length, int metric,
                                     bool ipv6, EmulateExcludeRoute* eer);
    // True for a route into the tunnel, false for an excluded one.
    static bool route_target(const Option& o, std::size_t target_index);
    static IP::Addr route_gateway(const OptionList& opt);
    // True when at least one DNS server was accepted.
    static bool add_dhcp_options(TunBuilderBase* tb, const OptionList& opt, bool quiet);
    static void add_google_dns(TunBuilderBase* tb, const Config& config);
};

} // namespace quor
