// Fuzzes the translation of server-pushed options into tunnel-builder calls.
//
// Input: two control bytes, then the pushed text ("PUSH_REPLY," optional), split at NUL
// bytes into up to three continued pushes.
//   byte 0, bit 0: layer 2        bit 1: an MTU          bit 2: a session name
//           bit 3: DNS fallback   bit 4: local-LAN access bit 5: IPv6 server address
//           bit 6: route-nopull   bit 7: quiet
//   byte 1: the builder call that is refused (a Call value; anything else refuses none)
//
// Checked: only the translation's documented exceptions leave it; a quiet translation
// logs nothing; a completed one made its calls in the fixed order, each once where it
// must be once, and every address, gateway and route it handed over is a valid address
// of the flagged family, with a prefix length within that family's bounds and a route
// network that is canonical for its prefix; the same options translate again, quiet or
// not, into the same capture text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/tun_builder_capture.hpp"
#include "core/client/tun_prop.hpp"
#include "core/foundation/addr_mask_pair.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/host_port.hpp"
#include "core/foundation/ip_addr.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/pushed_options.hpp"
#include "core/protocol/session_stats.hpp"

using namespace quor;

namespace {

[[noreturn]] void fail()
{
    std::abort();
}

void check(bool ok)
{
    if (!ok)
        fail();
}

// The builder calls, numbered in the order the translation must make them. The DNS
// fallback servers get their own number: they come after IPv6 blocking.
enum Call : unsigned int
{
    ADD_ADDRESS = 1,
    ROUTE_METRIC_DEFAULT,
    GET_LOCAL_NETWORKS,
    ROUTE, // added or excluded
    REROUTE_GW,
    DHCP, // DNS, WINS, search domains, adapter suffix, proxy bypass
    PROXY_HTTP,
    PROXY_HTTPS,
    PROXY_AUTO_CONFIG_URL,
    BLOCK_IPV6,
    FALLBACK_DNS,
    REMOTE_ADDRESS,
    LAYER,
    MTU,
    SESSION_NAME,
    N_CALLS,
};

class OrderedCapture : public TunBuilderCapture
{
  public:
    using Ptr = RCPtr<OrderedCapture>;

    explicit OrderedCapture(unsigned int refuse) : refuse_(refuse) {}

    std::vector<Call> calls;
    std::size_t pushed_dns = 0; // DNS servers accepted before IPv6 blocking

    bool tun_builder_set_layer(int layer) override
    {
        return note(LAYER) && TunBuilderCapture::tun_builder_set_layer(layer);
    }
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override
    {
        return note(REMOTE_ADDRESS) && TunBuilderCapture::tun_builder_set_remote_address(address, ipv6);
    }
    bool tun_builder_add_address(const std::string& address, int prefix_length, const std::string& gateway, bool ipv6,
                                 bool net30) override
    {
        return note(ADD_ADDRESS)
               && TunBuilderCapture::tun_builder_add_address(address, prefix_length, gateway, ipv6, net30);
    }
    bool tun_builder_set_route_metric_default(int metric) override
    {
        return note(ROUTE_METRIC_DEFAULT) && TunBuilderCapture::tun_builder_set_route_metric_default(metric);
    }
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override
    {
        return note(REROUTE_GW) && TunBuilderCapture::tun_builder_reroute_gw(ipv4, ipv6, flags);
    }
    bool tun_builder_add_route(const std::string& address, int prefix_length, int metric, bool ipv6) override
    {
        return note(ROUTE) && TunBuilderCapture::tun_builder_add_route(address, prefix_length, metric, ipv6);
    }
    bool tun_builder_exclude_route(const std::string& address, int prefix_length, int metric, bool ipv6) override
    {
        return note(ROUTE) && TunBuilderCapture::tun_builder_exclude_route(address, prefix_length, metric, ipv6);
    }
    bool tun_builder_add_dns_server(const std::string& address, bool ipv6) override
    {
        const bool blocked = seen(BLOCK_IPV6);
        if (!note(blocked ? FALLBACK_DNS : DHCP))
            return false;
        if (!blocked)
            ++pushed_dns;
        return TunBuilderCapture::tun_builder_add_dns_server(address, ipv6);
    }
    bool tun_builder_add_search_domain(const std::string& domain) override
    {
        return note(DHCP) && TunBuilderCapture::tun_builder_add_search_domain(domain);
    }
    bool tun_builder_set_mtu(int mtu) override { return note(MTU) && TunBuilderCapture::tun_builder_set_mtu(mtu); }
    bool tun_builder_set_session_name(const std::string& name) override
    {
        return note(SESSION_NAME) && TunBuilderCapture::tun_builder_set_session_name(name);
    }
    bool tun_builder_add_proxy_bypass(const std::string& host) override
    {
        return note(DHCP) && TunBuilderCapture::tun_builder_add_proxy_bypass(host);
    }
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override
    {
        return note(PROXY_AUTO_CONFIG_URL) && TunBuilderCapture::tun_builder_set_proxy_auto_config_url(url);
    }
    bool tun_builder_set_proxy_http(const std::string& host, int port) override
    {
        return note(PROXY_HTTP) && TunBuilderCapture::tun_builder_set_proxy_http(host, port);
    }
    bool tun_builder_set_proxy_https(const std::string& host, int port) override
    {
        return note(PROXY_HTTPS) && TunBuilderCapture::tun_builder_set_proxy_https(host, port);
    }
    bool tun_builder_add_wins_server(const std::string& address) override
    {
        return note(DHCP) && TunBuilderCapture::tun_builder_add_wins_server(address);
    }
    bool tun_builder_set_block_ipv6(bool block) override
    {
        return note(BLOCK_IPV6) && TunBuilderCapture::tun_builder_set_block_ipv6(block);
    }
    bool tun_builder_set_adapter_domain_suffix(const std::string& suffix) override
    {
        return note(DHCP) && TunBuilderCapture::tun_builder_set_adapter_domain_suffix(suffix);
    }
    // The device's own networks, one of them not canonical, as a platform might report.
    std::vector<std::string> tun_builder_get_local_networks(bool ipv6) override
    {
        note(GET_LOCAL_NETWORKS);
        if (ipv6)
            return {"fd00:1:2:3::/64", "fe80::1/64"};
        return {"192.168.1.0/24", "10.11.12.13/8"};
    }

    bool seen(Call c) const
    {
        for (const Call k : calls)
            if (k == c)
                return true;
        return false;
    }

    std::size_t times(Call c) const
    {
        std::size_t n = 0;
        for (const Call k : calls)
            n += k == c;
        return n;
    }

  private:
    bool note(Call c)
    {
        calls.push_back(c);
        return c != refuse_;
    }

    unsigned int refuse_;
};

class CountingStats : public SessionStats
{
  public:
    using Ptr = RCPtr<CountingStats>;
    void error(std::size_t code, const std::string*) noexcept override
    {
        if (code == Error::REROUTE_GW_NO_DNS)
            ++no_dns;
    }
    std::size_t no_dns = 0;
};

struct LineCounter : LogReceiver
{
    void log(const std::string&) override { ++lines; }
    std::size_t lines = 0;
};

// A valid address of the flagged family, written as the address parser writes it.
IP::Addr valid_address(const std::string& text, bool ipv6)
{
    IP::Addr a;
    try
    {
        a = IP::Addr::from_string(text);
    }
    catch (const std::exception&)
    {
        fail();
    }
    check(a.is_ipv6() == ipv6 && a.is_ipv4() == !ipv6);
    check(a.to_string() == text);
    return a;
}

bool prefix_in_bounds(int prefix_length, bool ipv6)
{
    return prefix_length >= 0 && prefix_length <= (ipv6 ? 128 : 32);
}

void check_route(const TunBuilderCapture::Route& r)
{
    const IP::Addr a = valid_address(r.address, r.ipv6);
    check(prefix_in_bounds(r.prefix_length, r.ipv6));
    const IP::Addr mask = IP::Addr::netmask_from_prefix_len(a.version(), static_cast<unsigned int>(r.prefix_length));
    check((a & mask) == a);
    check(r.metric == -1 || (r.metric >= 0 && r.metric <= 1000000));
    check(r.gateway.empty() && !r.net30);
}

void check_tunnel_address(const TunBuilderCapture::RouteAddress& r, const TunProp::State& state)
{
    const IP::Addr a = valid_address(r.address, r.ipv6);
    check(prefix_in_bounds(r.prefix_length, r.ipv6));
    if (r.ipv6)
    {
        check(!r.net30);
        check(state.vpn_ip6_addr == a);
        if (r.gateway.empty())
            check(!state.vpn_ip6_gw.defined());
        else
            check(state.vpn_ip6_gw == valid_address(r.gateway, true));
        return;
    }
    check(state.vpn_ip4_addr == a);
    if (r.net30)
    {
        check(r.prefix_length == 30);
        const IP::Addr gw = valid_address(r.gateway, false);
        const IP::Addr mask = IP::Addr::netmask_from_prefix_len(IP::Addr::V4, 30);
        check((gw & mask) == (a & mask));
        check(state.vpn_ip4_gw == gw);
    }
    else if (r.gateway == "UNSPEC")
    {
        check(!state.vpn_ip4_gw.defined());
    }
    else
    {
        check(state.vpn_ip4_gw == valid_address(r.gateway, false));
    }
}

OptionList read_pushes(std::string_view text, bool route_nopull, bool& complete)
{
    constexpr std::string_view prefix = "PUSH_REPLY,";
    OptionListContinuation olc;
    PushedOptionsFilter filt(route_nopull);
    std::size_t start = 0;
    for (int part = 0; part < 3 && start <= text.size(); ++part)
    {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view push = text.substr(start, end - start);
        if (push.substr(0, prefix.size()) == prefix)
            push.remove_prefix(prefix.size());
        OptionList::Limits lim("server-pushed options data too large", 65536, 512, 16, 0, 256);
        try
        {
            olc.add(OptionList::parse_from_csv_static(push, &lim), &filt);
        }
        catch (const option_error&)
        {}
        catch (const OptionListContinuation::olc_complete&)
        {}
        start = end + 1;
    }
    complete = olc.complete();
    return olc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned int bits = data[0];
    const unsigned int refuse = data[1];
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    TunProp::Config config;
    config.layer = Layer((bits & 0x01) ? Layer::OSI_LAYER_2 : Layer::OSI_LAYER_3);
    config.mtu = (bits & 0x02) ? 1500 : 0;
    config.session_name = (bits & 0x04) ? "fuzz session" : "";
    config.google_dns_fallback = bits & 0x08;
    config.allow_local_lan_access = bits & 0x10;
    const IP::Addr server = IP::Addr::from_string((bits & 0x20) ? "2001:db8::1" : "192.0.2.1");
    const bool quiet = bits & 0x80;

    bool complete = false;
    const OptionList opt = read_pushes(text, bits & 0x40, complete);
    if (!complete)
        return 0;

    OrderedCapture::Ptr tb(new OrderedCapture(refuse));
    TunProp::State::Ptr state(new TunProp::State());
    CountingStats::Ptr stats(new CountingStats());
    LineCounter log;
    bool done = false;
    {
        Log::Context log_context(&log);
        try
        {
            TunProp::configure_builder(tb.get(), state.get(), stats.get(), server, config, opt, nullptr, quiet);
            done = true;
        }
        catch (const TunProp::tun_prop_error&)
        {}
        catch (const TunProp::tun_prop_route_error&)
        {}
        catch (const TunProp::tun_prop_dhcp_option_error&)
        {}
        catch (const option_error&)
        {}
        catch (const IP::ip_exception&)
        {}
        catch (const IP::AddrMaskPair::addr_pair_mask_parse_error&)
        {}
    }
    if (quiet)
        check(log.lines == 0);
    (void)tb->to_string();
    if (!done)
        return 0;

    // The fixed order, and the calls that come exactly once.
    for (std::size_t i = 1; i < tb->calls.size(); ++i)
        check(tb->calls[i - 1] <= tb->calls[i]);
    for (const Call c : {REROUTE_GW, BLOCK_IPV6, REMOTE_ADDRESS, LAYER})
        check(tb->times(c) == 1);
    for (const Call c : {PROXY_HTTP, PROXY_HTTPS, PROXY_AUTO_CONFIG_URL})
        check(tb->times(c) <= 1);
    check(tb->times(MTU) == (config.mtu ? 1u : 0u));
    check(tb->times(SESSION_NAME) == (config.session_name.empty() ? 0u : 1u));
    check(tb->times(GET_LOCAL_NETWORKS) == (config.allow_local_lan_access ? 2u : 0u));

    // At most one address per family, IPv4 first, each matching the recorded state.
    const auto& addresses = tb->tunnel_addresses;
    check(addresses.size() <= 2);
    if (addresses.size() == 2)
        check(!addresses[0].ipv6 && addresses[1].ipv6);
    bool v4 = false;
    bool v6 = false;
    for (const auto& a : addresses)
    {
        check_tunnel_address(a, *state);
        (a.ipv6 ? v6 : v4) = true;
    }
    check(v4 || v6 || config.layer() == Layer::OSI_LAYER_2);
    if (!v4)
        check(!state->vpn_ip4_addr.defined() && !state->vpn_ip4_gw.defined());
    if (!v6)
        check(!state->vpn_ip6_addr.defined() && !state->vpn_ip6_gw.defined());

    const bool layer2 = config.layer() == Layer::OSI_LAYER_2;
    for (const auto& r : tb->add_routes)
    {
        check_route(r);
        check(r.ipv6 ? (v6 || layer2) : (v4 || layer2));
    }
    for (const auto& r : tb->exclude_routes)
        check_route(r);

    // Rerouting only into a family the tunnel carries, and only when asked for.
    const auto& rg = tb->reroute_gw;
    check((rg.flags & ~0x3ffu) == 0);
    constexpr unsigned int full = RedirectGatewayFlags::RG_ENABLE | RedirectGatewayFlags::RG_REROUTE_GW;
    if (rg.ipv4)
        check((v4 || layer2)
              && (rg.flags & (full | RedirectGatewayFlags::RG_IPv4)) == (full | RedirectGatewayFlags::RG_IPv4));
    if (rg.ipv6)
        check((v6 || layer2)
              && (rg.flags & (full | RedirectGatewayFlags::RG_IPv6)) == (full | RedirectGatewayFlags::RG_IPv6));

    for (const auto& d : tb->dns_servers)
        (void)valid_address(d.address, d.ipv6);
    for (const auto& w : tb->wins_servers)
        (void)valid_address(w.address, false);
    if (tb->seen(ROUTE_METRIC_DEFAULT))
        check(tb->route_metric_default >= 0 && tb->route_metric_default <= 1000000);
    for (const auto* p : {&tb->http_proxy, &tb->https_proxy})
        if (!p->host.empty())
            check(p->port >= 1 && p->port <= 65535);
    check(tb->remote_address.address == server.to_string() && tb->remote_address.ipv6 == server.is_ipv6());
    check(tb->layer() == config.layer());

    // The DNS fallback: both servers exactly when a full IPv4 redirect found no pushed one.
    if (refuse >= N_CALLS)
    {
        // The same options give the same tunnel, quiet or not: a kept tunnel is reused on
        // the strength of this comparison.
        // (A plain capture knows no local networks, so local-LAN access is left out.)
        if (!config.allow_local_lan_access)
        {
            TunBuilderCapture::Ptr again(new TunBuilderCapture());
            TunProp::configure_builder(again.get(), nullptr, nullptr, server, config, opt, nullptr, !quiet);
            check(again->to_string() == tb->to_string());
        }

        const bool wants_fallback = rg.ipv4 && tb->pushed_dns == 0;
        check(tb->times(FALLBACK_DNS) == (wants_fallback && config.google_dns_fallback ? 2u : 0u));
        check(stats->no_dns == (wants_fallback && !config.google_dns_fallback && !layer2 ? 1u : 0u));
    }
    return 0;
}
