// Pushed options to tunnel-builder calls.
#include "core/client/tun_prop.hpp"

#include <vector>

#include "core/foundation/addr_mask_pair.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/host_port.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/split.hpp"

namespace quor {

namespace {

// Length limit passed when reading addresses, netmasks, host names, ports, URLs and domain lists.
// Keywords such as the topology name or a route target are read with smaller limits at their own
// call sites.
constexpr std::size_t MAX_ADDR = 256;
// Inclusive upper bound shared by the route-metric default and the metric of a single route, so 0
// and 1000000 are both accepted by the explicit check on route-metric.
constexpr int MAX_METRIC = 1000000;

// Used for log lines, where a long pushed option is cut short instead of filling the log.
std::string rendered(const Option& o)
{
    return o.render(Option::RENDER_TRUNCATE | Option::RENDER_BRACKETS);
}

// Holds one proxy setting while the dhcp-option list is walked. An empty host means that no usable
// setting was pushed, and the builder call is then skipped.
struct ProxyHostPort
{
    std::string host;
    int port = 0;

    // The four arguments are the directive name, the proxy type, the host and the port. Members
    // are assigned last, so a second PROXY_HTTP with a bad port throws and leaves the first host
    // and port in force, while a good one replaces both.
    void read(const Option& o, const char* title)
    {
        // A bad port must not leave the new host behind with the old port.
        o.exact_args(4);
        const std::string& new_host = o.get(2, MAX_ADDR);
        unsigned int value = 0;
        HostPort::validate_port(o.get(3, MAX_ADDR), title, &value);
        host = new_host;
        port = static_cast<int>(value);
    }
};

// Every argument from `first` on, each split into words at spaces.
std::vector<std::string> words_of(const Option& o, std::size_t first)
{
    // With first = 2, an option whose arguments are dhcp-option, DOMAIN, "a b" and "c" yields the
    // three words a, b and c. One quoted list and several separate arguments therefore give the
    // caller the same result.
    std::vector<std::string> words;
    for (std::size_t i = first; i < o.size(); ++i)
    {
        std::vector<std::string> split;
        Split::by_space_void<std::vector<std::string>, StandardLex>(split, o.get(i, MAX_ADDR));
        for (auto& w : split)
            words.push_back(std::move(w));
    }
    return words;
}

} // namespace

// ---- redirect-gateway flags

void RedirectGatewayFlags::init(const OptionList& opt)
{
    // The two directives are handled in a fixed order, whatever order they were pushed in. Because
    // redirect-private comes second and clears RG_REROUTE_GW, it wins when both are present, while
    // the other flags gathered from redirect-gateway stay set unless one of its own words clears
    // them.
    flags_ = RG_DEFAULT;
    if (const auto* rg = opt.get_index_ptr("redirect-gateway"))
        for (const unsigned int i : *rg)
            add_flags(opt, opt[i], true);
    if (const auto* rp = opt.get_index_ptr("redirect-private"))
        for (const unsigned int i : *rp)
            add_flags(opt, opt[i], false);
}

// Adds to the flags already gathered and does not start afresh, so repeated options build on each
// other. Both directives set RG_ENABLE; they differ in whether RG_REROUTE_GW ends up set or
// cleared.
void RedirectGatewayFlags::add_flags(const OptionList&, const Option& o, bool redirect_gateway)
{
    o.touch();
    if (redirect_gateway)
        flags_ |= RG_ENABLE | RG_REROUTE_GW;
    else
    {
        flags_ |= RG_ENABLE;
        flags_ &= ~RG_REROUTE_GW;
    }
    // Argument 0 is the directive name, so the words start at 1. They apply from left to right:
    // "ipv4 !ipv4" ends with the IPv4 bit cleared. A word that matches nothing is passed over
    // without an error.
    for (std::size_t i = 1; i < o.size(); ++i)
    {
        const std::string& w = o.get(i, 64);
        if (w == "local")
            flags_ |= RG_LOCAL;
        else if (w == "autolocal")
            flags_ |= RG_AUTO_LOCAL;
        else if (w == "def1")
            flags_ |= RG_DEF1;
        else if (w == "bypass-dhcp")
            flags_ |= RG_BYPASS_DHCP;
        else if (w == "bypass-dns")
            flags_ |= RG_BYPASS_DNS;
        else if (w == "block-local")
            flags_ |= RG_BLOCK_LOCAL;
        else if (w == "ipv4")
            flags_ |= RG_IPv4;
        else if (w == "!ipv4")
            flags_ &= ~RG_IPv4;
        else if (w == "ipv6")
            flags_ |= RG_IPv6;
        else if (w == "!ipv6")
            flags_ &= ~RG_IPv6;
    }
}

std::string RedirectGatewayFlags::to_string() const
{
    // The output follows the order of this table, and a bit without a row here does not show up in
    // the text. ENABLE, REROUTE_GW and DEF1 give "[ ENABLE REROUTE_GW DEF1 ]", and no bits at all
    // give "[ ]".
    static constexpr struct
    {
        unsigned int bit;
        const char* name;
    } names[] = {
        {RG_ENABLE, "ENABLE"},
        {RG_REROUTE_GW, "REROUTE_GW"},
        {RG_LOCAL, "LOCAL"},
        {RG_AUTO_LOCAL, "AUTO_LOCAL"},
        {RG_DEF1, "DEF1"},
        {RG_BYPASS_DHCP, "BYPASS_DHCP"},
        {RG_BYPASS_DNS, "BYPASS_DNS"},
        {RG_BLOCK_LOCAL, "BLOCK_LOCAL"},
        {RG_IPv4, "IPv4"},
        {RG_IPv6, "IPv6"},
    };
    std::string out = "[ ";
    for (const auto& n : names)
        if (flags_ & n.bit)
            out += std::string(n.name) + " ";
    out += "]";
    return out;
}

// ---- the translation

void TunProp::configure_builder(TunBuilderBase* tb, State* state, SessionStats* stats, const IP::Addr& server_addr,
                                const Config& config, const OptionList& opt, const EmulateExcludeRouteFactory*,
                                bool quiet)
{
    // Addresses come first because the families they cover decide which routes and redirects
    // follow. Persistence runs this same sequence against a capture builder with null state and
    // stats and with quiet set, so both pointers must be tested before use, and quiet may change
    // logging but not the builder calls; otherwise the captured text would no longer describe the
    // real tunnel.
    unsigned int ip_ver_mask = tun_ifconfig(tb, state, opt);
    // A layer 2 tunnel may come without any ifconfig option. Setting both families lets it pass
    // the check below and have its IPv4 and IPv6 routes considered.
    if (config.layer() == Layer::OSI_LAYER_2)
        ip_ver_mask |= IPVerFlags::V4 | IPVerFlags::V6;
    if (!ip_ver_mask)
        throw tun_prop_error("one of ifconfig or ifconfig-ipv6 must be specified");

    // The flags are needed twice: combined with the assigned families to decide which routes
    // apply, and again below for the default gateway.
    const RedirectGatewayFlags rg_flags(opt);
    const IPVerFlags ipv(ip_ver_mask, rg_flags);

    // Set ahead of the routes, since a route without its own metric is passed on with -1 and a
    // builder may resolve that as the route arrives.
    add_route_metric_default(tb, opt, quiet);

    if (config.remote_list && config.remote_bypass)
        add_remote_bypass_routes(tb, *config.remote_list, server_addr, nullptr, quiet);

    if (config.allow_local_lan_access)
    {
        // Every network the device sits on directly becomes an excluded route.
        OptionList local(opt);
        // Works on a copy, so the caller's option list does not gain these entries. The netmask
        // argument must be present to put net_gateway at index 3, where add_routes looks for an
        // IPv4 target; the prefix length has to come with the network text.
        for (const auto& net : tb->tun_builder_get_local_networks(false))
            local.add_item(Option{"route", net, "", "net_gateway"});
        // An IPv6 route has no separate netmask argument, so its target belongs at index 2.
        for (const auto& net : tb->tun_builder_get_local_networks(true))
            local.add_item(Option{"route-ipv6", net, "net_gateway"});
        add_routes(tb, local, ipv, nullptr, quiet);
    }
    else
    {
        add_routes(tb, opt, ipv, nullptr, quiet);
    }

    // A family is redirected when it is in use on this tunnel and the redirect flags cover it. The
    // builder is called even when both answers are false, so it still receives the raw flags.
    const bool reroute_ipv4 = ipv.v4() && rg_flags.redirect_gateway_ipv4_enabled();
    const bool reroute_ipv6 = ipv.v6() && rg_flags.redirect_gateway_ipv6_enabled();
    if (!tb->tun_builder_reroute_gw(reroute_ipv4, reroute_ipv6, rg_flags()))
        throw tun_prop_route_error("tun_builder_reroute_gw for redirect-gateway failed");

    // True once the builder has accepted at least one pushed DNS server; an option that was pushed
    // but failed to parse does not count.
    const bool dns_added = add_dhcp_options(tb, opt, quiet);

    tb->tun_builder_set_block_ipv6(opt.exists("block-ipv6"));

    // With IPv4 traffic redirected and no DNS server accepted, name lookups could stop working.
    // The configured fallback takes precedence; without it the condition is counted as an error
    // event, and set-up goes on. A capture run passes no stats, so it does not add to the count.
    if (ipv.v4() && rg_flags.redirect_gateway_ipv4_enabled() && !dns_added)
    {
        if (config.google_dns_fallback)
        {
            if (!quiet)
                QUOR_LOG("Google DNS fallback enabled");
            add_google_dns(tb, config);
        }
        else if (stats && config.layer() != Layer::OSI_LAYER_2)
        {
            stats->error(Error::REROUTE_GW_NO_DNS);
        }
    }

    if (!tb->tun_builder_set_remote_address(server_addr.to_string(), server_addr.is_ipv6()))
        throw tun_prop_error("tun_builder_set_remote_address failed");
    if (!tb->tun_builder_set_layer(config.layer.value()))
        throw tun_prop_error("tun_builder_set_layer failed");
    // An MTU of zero and an empty session name mean that nothing was configured, and the builder
    // is then not called. A refusal of a value that was given ends the configuration.
    if (config.mtu && !tb->tun_builder_set_mtu(config.mtu))
        throw tun_prop_error("tun_builder_set_mtu failed");
    if (!config.session_name.empty() && !tb->tun_builder_set_session_name(config.session_name))
        throw tun_prop_error("tun_builder_set_session_name failed");
}

// Returns the families that received an address, or 0 when neither ifconfig option is present; the
// caller judges whether 0 is acceptable. Unlike a bad route, a bad address throws out of the whole
// configuration, because the tunnel cannot work without it.
unsigned int TunProp::tun_ifconfig(TunBuilderBase* tb, State* state, const OptionList& opt)
{
    enum Topology
    {
        NET30,
        SUBNET,
    };
    // The topology decides what the second ifconfig argument means: a netmask for subnet, the
    // peer's address for net30. Without the option net30 applies, and any other name is refused
    // before an address is read by the wrong rule.
    Topology topology = NET30;
    if (const Option* o = opt.get_ptr("topology"))
    {
        const std::string& t = o->get(1, 16);
        if (t == "subnet")
            topology = SUBNET;
        else if (t != "net30")
            throw option_error("only topology 'subnet' and 'net30' supported");
    }

    unsigned int mask = 0;
    if (const Option* o = opt.get_ptr("ifconfig"))
    {
        if (topology == SUBNET)
        {
            const IP::AddrMaskPair pair =
                IP::AddrMaskPair::from_string(o->get(1, MAX_ADDR), o->get_optional(2, MAX_ADDR), "ifconfig");
            const IP::Addr gateway = route_gateway(opt);
            // route-gateway is optional here, so the gateway's family matters only when one is
            // defined.
            if (!pair.addr.is_ipv4() || (gateway.defined() && !gateway.is_ipv4()))
                throw tun_prop_error("ifconfig address is not IPv4 (topology subnet)");
            if (!tb->tun_builder_add_address(pair.addr.to_string(), pair.netmask.prefix_len(), gateway.to_string(),
                                             false, false))
                throw tun_prop_error("tun_builder_add_address IPv4 failed (topology subnet)");
            if (state)
            {
                state->vpn_ip4_addr = pair.addr;
                state->vpn_ip4_gw = gateway;
            }
        }
        else
        {
            // Here the second argument is required and names the far end, which also serves as the
            // gateway.
            const IP::Addr local = IP::Addr::from_string(o->get(1, MAX_ADDR), "ifconfig");
            const IP::Addr remote = IP::Addr::from_string(o->get(2, MAX_ADDR), "ifconfig");
            if (!local.is_ipv4() || !remote.is_ipv4())
                throw tun_prop_error("ifconfig address is not IPv4 (topology net30)");
            // The mask leaves two host bits, so addresses pair up in blocks of four. Last octets 5
            // and 6 both mask to 4 and pass; 6 and 9 mask to 4 and 8 and are refused.
            const IP::Addr netmask = IP::Addr::from_string("255.255.255.252");
            if ((local & netmask) != (remote & netmask))
                throw tun_prop_error("ifconfig addresses are not in the same /30 subnet (topology net30)");
            // The prefix is fixed at 30 because no netmask was pushed. The final true marks this
            // address as net30; the subnet and IPv6 calls pass false there.
            if (!tb->tun_builder_add_address(local.to_string(), 30, remote.to_string(), false, true))
                throw tun_prop_error("tun_builder_add_address IPv4 failed (topology net30)");
            if (state)
            {
                state->vpn_ip4_addr = local;
                state->vpn_ip4_gw = remote;
            }
        }
        // Reached after the builder has accepted the address, so the bit means a configured family
        // and not merely a pushed option.
        mask |= IPVerFlags::V4;
    }

    if (const Option* o = opt.get_ptr("ifconfig-ipv6"))
    {
        // The prefix length is part of the address argument itself, which leaves index 2 free for
        // the gateway.
        const IP::AddrMaskPair pair = IP::AddrMaskPair::from_string(o->get(1, MAX_ADDR), "ifconfig-ipv6");
        if (!pair.addr.is_ipv6())
            throw tun_prop_error("ifconfig-ipv6 address is not IPv6");
        // Stays empty when no gateway was pushed, and is passed to the builder that way. The
        // option has three arguments, counting its name, when a gateway is given.
        std::string gateway_text;
        if (o->size() >= 3)
        {
            const IP::Addr gateway = IP::Addr::from_string(o->get(2, MAX_ADDR), "ifconfig-ipv6");
            if (!gateway.is_ipv6())
                throw tun_prop_error("ifconfig-ipv6 gateway is not IPv6");
            gateway_text = gateway.to_string();
            if (state)
                state->vpn_ip6_gw = gateway;
        }
        if (!tb->tun_builder_add_address(pair.addr.to_string(), pair.netmask.prefix_len(), gateway_text, true, false))
            throw tun_prop_error("tun_builder_add_address IPv6 failed");
        if (state)
            state->vpn_ip6_addr = pair.addr;
        mask |= IPVerFlags::V6;
    }
    return mask;
}

// Returns an undefined address when the option is absent, so callers must test defined() before
// relying on it. A gateway of the wrong family throws, and that ends the configuration.
IP::Addr TunProp::route_gateway(const OptionList& opt)
{
    IP::Addr gateway;
    if (const Option* o = opt.get_ptr("route-gateway"))
    {
        gateway = IP::Addr::from_string(o->get(1, MAX_ADDR), "route-gateway");
        if (!gateway.is_ipv4())
            throw tun_prop_error(
                "route-gateway is not IPv4 (IPv6 route-gateway is passed with ifconfig-ipv6 directive)");
    }
    return gateway;
}

void TunProp::add_route_metric_default(TunBuilderBase* tb, const OptionList& opt, bool quiet)
{
    // Errors stay inside this method: a bad or refused default metric is logged, and the tunnel is
    // still set up without it.
    try
    {
        if (const Option* o = opt.get_ptr("route-metric"))
        {
            const int metric = o->get_num<int>(1);
            if (metric < 0 || metric > MAX_METRIC)
                throw tun_prop_error("route-metric is out of range");
            if (!tb->tun_builder_set_route_metric_default(metric))
                throw tun_prop_error("tun_builder_set_route_metric_default failed");
        }
    }
    catch (const std::exception& e)
    {
        if (!quiet)
            QUOR_LOG("exception processing route-metric: " << e.what());
    }
}

// Keeps the other known server addresses reachable outside the tunnel, so that a later attempt to
// one of them is not routed into it. The list is read from addresses already cached.
void TunProp::add_remote_bypass_routes(TunBuilderBase* tb, const RemoteList& remote_list, const IP::Addr& server_addr,
                                       EmulateExcludeRoute* eer, bool quiet)
{
    IP::AddrList addresses;
    remote_list.cached_ip_address_list(addresses);
    for (const IP::Addr& a : addresses)
    {
        // The server in use is given to the builder separately through
        // tun_builder_set_remote_address.
        if (a == server_addr)
            continue;
        // Caught per address, so one refused route does not cost the remaining ones.
        try
        {
            // The false asks for an exclusion. A prefix of 32 or 128 covers exactly one host, and
            // -1 means no metric of its own.
            add_route_tunbuilder(tb, false, a, a.is_ipv6() ? 128 : 32, -1, a.is_ipv6(), eer);
        }
        catch (const std::exception& e)
        {
            if (!quiet)
                QUOR_LOG("exception adding remote bypass route: " << e.what());
        }
    }
}

// True sends the route into the tunnel, false keeps it outside. The index differs by family, so
// the caller supplies it.
bool TunProp::route_target(const Option& o, std::size_t target_index)
{
    // A missing target means the tunnel. A route with just a network and netmask has size 3, so
    // index 3 is absent and the answer is true.
    if (o.size() <= target_index)
        return true;
    const std::string& target = o.get(target_index, 64);
    if (target == "vpn_gateway")
        return true;
    if (target == "net_gateway")
        return false;
    // A literal gateway address ends up here as well. add_routes catches the error, so just that
    // route is dropped.
    throw tun_prop_route_error("route destinations other than vpn_gateway or net_gateway are not supported");
}

// Handles each family separately and skips the routes of a family that is not in use. Each route
// is parsed and checked in full before the builder hears of it, and a failure is confined to that
// route, so one bad entry does not stop the tunnel.
void TunProp::add_routes(TunBuilderBase* tb, const OptionList& opt, const IPVerFlags& ipv, EmulateExcludeRoute* eer,
                         bool quiet)
{
    if (ipv.v4())
        if (const auto* routes = opt.get_index_ptr("route"))
            for (const unsigned int i : *routes)
            {
                const Option& o = opt[i];
                try
                {
                    const IP::AddrMaskPair pair =
                        IP::AddrMaskPair::from_string(o.get(1, MAX_ADDR), o.get_optional(2, MAX_ADDR), "route");
                    // The argument order is network, netmask, target, metric, so a metric can be
                    // given only after a target. Without one the value is -1, which lies outside
                    // the accepted range from 0 and so cannot be mistaken for a pushed metric.
                    const int metric = o.get_num<int>(4, -1, 0, MAX_METRIC);
                    // The network must have no host bits set. Under a /24, a last octet of 0 is
                    // unchanged by the mask and passes, while 5 masks to 0, differs and is
                    // refused.
                    if ((pair.addr & pair.netmask) != pair.addr)
                        throw tun_prop_error("route is not canonical");
                    if (!pair.addr.is_ipv4())
                        throw tun_prop_error("route is not IPv4");
                    const bool add = route_target(o, 3);
                    add_route_tunbuilder(tb, add, pair.addr, pair.netmask.prefix_len(), metric, false, eer);
                }
                catch (const std::exception& e)
                {
                    if (!quiet)
                        QUOR_LOG("exception parsing IPv4 route: " << rendered(o) << " : " << e.what());
                }
            }

    if (ipv.v6())
        if (const auto* routes = opt.get_index_ptr("route-ipv6"))
            for (const unsigned int i : *routes)
            {
                const Option& o = opt[i];
                try
                {
                    const IP::AddrMaskPair pair = IP::AddrMaskPair::from_string(o.get(1, MAX_ADDR), "route-ipv6");
                    // Target and metric sit one place earlier than for IPv4, at 2 and 3, because
                    // the prefix is written with the network.
                    const int metric = o.get_num<int>(3, -1, 0, MAX_METRIC);
                    if ((pair.addr & pair.netmask) != pair.addr)
                        throw tun_prop_error("route is not canonical");
                    if (!pair.addr.is_ipv6())
                        throw tun_prop_error("route is not IPv6");
                    const bool add = route_target(o, 2);
                    add_route_tunbuilder(tb, add, pair.addr, pair.netmask.prefix_len(), metric, true, eer);
                }
                catch (const std::exception& e)
                {
                    if (!quiet)
                        QUOR_LOG("exception parsing IPv6 route: " << rendered(o) << " : " << e.what());
                }
            }
}

// The single place where a route reaches the builder. A refusal becomes an exception, which both
// callers catch for the route at hand.
void TunProp::add_route_tunbuilder(TunBuilderBase* tb, bool add, const IP::Addr& addr, int prefix_length, int metric,
                                   bool ipv6, EmulateExcludeRoute*)
{
    const std::string text = addr.to_string();
    if (add)
    {
        if (!tb->tun_builder_add_route(text, prefix_length, metric, ipv6))
            throw tun_prop_route_error("tun_builder_add_route failed");
    }
    else if (!tb->tun_builder_exclude_route(text, prefix_length, metric, ipv6))
    {
        throw tun_prop_route_error("tun_builder_exclude_route failed");
    }
}

// Servers and domains go to the builder as they are met, while proxy settings wait until the list
// has been read. The result speaks of DNS servers alone and decides whether the fallback is
// needed.
bool TunProp::add_dhcp_options(TunBuilderBase* tb, const OptionList& opt, bool quiet)
{
    bool dns_added = false;
    // Collected first so that the last valid option of a kind wins and the builder is told once,
    // not once per repeat.
    ProxyHostPort http;
    ProxyHostPort https;
    std::string auto_config_url;

    if (const auto* dhcp = opt.get_index_ptr("dhcp-option"))
        for (const unsigned int i : *dhcp)
        {
            const Option& o = opt[i];
            try
            {
                const std::string& type = o.get(1, 64);
                if (type == "DNS" || type == "DNS6")
                {
                    o.exact_args(3);
                    const IP::Addr a = IP::Addr::from_string(o.get(2, MAX_ADDR), "dns-server-ip");
                    if (!tb->tun_builder_add_dns_server(a.to_string(), a.is_ipv6()))
                        throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed");
                    // A parse error or a refusal jumps past this line. Once set, it stays set even
                    // if a later DNS option fails.
                    dns_added = true;
                }
                else if (type == "WINS")
                {
                    o.exact_args(3);
                    const IP::Addr a = IP::Addr::from_string(o.get(2, MAX_ADDR), "wins-server-ip");
                    if (!a.is_ipv4())
                        throw tun_prop_dhcp_option_error("WINS addresses must be IPv4");
                    if (!tb->tun_builder_add_wins_server(a.to_string()))
                        throw tun_prop_dhcp_option_error("tun_builder_add_wins_server failed");
                }
                else if (type == "DOMAIN")
                {
                    o.min_args(3);
                    // Words are added one at a time. If the second of three is refused, the first
                    // stays added, the third is not tried, and the loop over options moves on.
                    for (const auto& domain : words_of(o, 2))
                        if (!tb->tun_builder_add_search_domain(domain))
                            throw tun_prop_dhcp_option_error("tun_builder_add_search_domain failed");
                }
                else if (type == "ADAPTER_DOMAIN_SUFFIX")
                {
                    o.exact_args(3);
                    if (!tb->tun_builder_set_adapter_domain_suffix(o.get(2, MAX_ADDR)))
                        throw tun_prop_dhcp_option_error("tun_builder_set_adapter_domain_suffix");
                }
                else if (type == "PROXY_HTTP")
                {
                    http.read(o, "PROXY_HTTP");
                }
                else if (type == "PROXY_HTTPS")
                {
                    https.read(o, "PROXY_HTTPS");
                }
                else if (type == "PROXY_AUTO_CONFIG_URL")
                {
                    o.exact_args(3);
                    // Overwrites any earlier URL, so the last one pushed is used.
                    auto_config_url = o.get(2, MAX_ADDR);
                }
                else if (type == "PROXY_BYPASS")
                {
                    o.min_args(3);
                    for (const auto& host : words_of(o, 2))
                        if (!tb->tun_builder_add_proxy_bypass(host))
                            throw tun_prop_dhcp_option_error("tun_builder_add_proxy_bypass");
                }
                else if (!quiet)
                {
                    // An unknown type is reported but is not an error, so the options after it are
                    // still processed.
                    QUOR_LOG("Unknown pushed DHCP option: " << rendered(o));
                }
            }
            catch (const std::exception& e)
            {
                if (!quiet)
                    QUOR_LOG("exception parsing dhcp-option: " << rendered(o) << " : " << e.what());
            }
        }

    // The three settings share one try: if the HTTP proxy is refused, the HTTPS proxy and the
    // configuration URL are not attempted. The failure is logged, and the DNS result is still
    // returned.
    try
    {
        if (!http.host.empty() && !tb->tun_builder_set_proxy_http(http.host, http.port))
            throw tun_prop_dhcp_option_error("tun_builder_set_proxy_http");
        if (!https.host.empty() && !tb->tun_builder_set_proxy_https(https.host, https.port))
            throw tun_prop_dhcp_option_error("tun_builder_set_proxy_https");
        if (!auto_config_url.empty() && !tb->tun_builder_set_proxy_auto_config_url(auto_config_url))
            throw tun_prop_dhcp_option_error("tun_builder_set_proxy_auto_config_url");
    }
    catch (const std::exception& e)
    {
        if (!quiet)
            QUOR_LOG("exception setting dhcp-option for proxy: " << e.what());
    }
    return dns_added;
}

// Both fallback addresses are announced as IPv4, so the configuration must hold IPv4 text. The
// primary goes first, and if it is refused the secondary is not tried. Unlike a refused pushed
// server, a failure here is not caught by configure_builder and ends the set-up.
void TunProp::add_google_dns(TunBuilderBase* tb, const Config& config)
{
    if (!tb->tun_builder_add_dns_server(config.dns_fallback_primary, false)
        || !tb->tun_builder_add_dns_server(config.dns_fallback_secondary, false))
        throw tun_prop_dhcp_option_error("tun_builder_add_dns_server failed for Google DNS");
}

} // namespace quor
