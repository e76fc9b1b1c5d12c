/*
 * Turns a comma-separated list of pushed options into builder calls through
 * TunProp::configure_builder and checks what comes out. A Translation holds one such run: its
 * inputs are set first, run() parses the text and translates it, and then the recorded calls, the
 * filled state, the counted codes, the log and the error text can be read. The tests separate two
 * outcomes: a bad route, metric or DHCP option is logged and the run goes on, while wrong
 * interface addressing or a refused final setting ends it with an error.
 */
#include "core/client/tun_prop.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "tests/client/recording_builder.hpp"
#include "tests/support/test_helpers.hpp"

using namespace quor;

namespace {

using test::RecordingBuilder;

// Keeps the codes in the order they came rather than a sum, so comparing the whole vector shows
// both which error was counted and that it was counted once. The message is dropped.
struct CountingStats : SessionStats
{
    std::vector<std::size_t> codes;
    void error(std::size_t code, const std::string* = nullptr) noexcept override { codes.push_back(code); }
};

// A comma ends an option and blanks part its words, so "route-metric 50,topology subnet" makes two
// options of two words each. update_map() comes after the parse so that it covers all of them.
OptionList pushed(const std::string& csv)
{
    OptionList opt;
    opt.parse_from_csv(csv, nullptr);
    opt.update_map();
    return opt;
}

// Set config, builder.refuse and builder.local_v4 before run(). Only error is replaced by a run;
// nothing here clears the calls, codes or log, so each case takes a fresh Translation.
struct Translation
{
    RecordingBuilder builder;
    TunProp::State state;
    CountingStats stats;
    test::CollectingLog log;
    TunProp::Config config;
    std::string error;

    void run(const std::string& csv)
    {
        const OptionList opt = pushed(csv);
        // Must be in place before the translation starts, or its messages would miss the
        // collecting log. It ends with run(), while the log itself stays readable in the struct.
        Log::Context ctx(&log);
        // A thrown exception becomes its text and a normal return becomes "<no error>", so tests
        // compare strings in both outcomes.
        error = test::error_of([&] {
            TunProp::configure_builder(&builder, &state, &stats, IP::Addr::from_string("203.0.113.9"), config, opt,
                                       nullptr, false);
        });
    }
};

} // namespace

// The expected order is the translation's own, not that of the push: ifconfig-ipv6 stands after
// the DHCP options in the text, yet both addresses come before any route or DNS call. One DOMAIN
// option with two names makes two domain calls, and the pushed metric travels in a call of its own
// while the routes still show -1.
TEST(TunProp, CallsTheBuilderInItsFixedOrder)
{
    Translation t;
    t.config.mtu = 1500;
    t.config.session_name = "office";
    t.run("topology subnet,ifconfig 10.8.0.2 255.255.255.0,route-gateway 10.8.0.1,route-metric 50,"
          "route 192.168.10.0 255.255.255.0,redirect-gateway def1,dhcp-option DNS 10.8.0.1,"
          "dhcp-option DOMAIN corp.example lab.example,ifconfig-ipv6 fd00::2/64 fd00::1,route-ipv6 fd01::/48");
    EXPECT_EQ(t.error, "<no error>");
    const std::vector<std::string> want = {
        "address(10.8.0.2,24,10.8.0.1,false,false)",
        "address(fd00::2,64,fd00::1,true,false)",
        "metric(50)",
        "route(192.168.10.0/24,-1,false)",
        "route(fd01::/48,-1,true)",
        "reroute(true,false,275)",
        "dns(10.8.0.1,false)",
        "domain(corp.example)",
        "domain(lab.example)",
        "block6(false)",
        "remote(203.0.113.9,false)",
        "layer(3)",
        "mtu(1500)",
        "session(office)",
    };
    EXPECT_EQ(t.builder.calls, want);
    // The state must name the same addresses as the builder calls. The IPv4 gateway comes from
    // route-gateway, the IPv6 one from the second word of ifconfig-ipv6.
    EXPECT_EQ(t.state.vpn_ip4_addr.to_string(), "10.8.0.2");
    EXPECT_EQ(t.state.vpn_ip4_gw.to_string(), "10.8.0.1");
    EXPECT_EQ(t.state.vpn_ip6_addr.to_string(), "fd00::2");
    EXPECT_EQ(t.state.vpn_ip6_gw.to_string(), "fd00::1");
}

TEST(TunProp, InterfaceAddressingCasesAndTheirFatalErrors)
{
    struct Case
    {
        const char* pushed;
        const char* first_call; // or the error
    };
    const Case cases[] = {
        {"redirect-gateway", "tun_prop_error: one of ifconfig or ifconfig-ipv6 must be specified"},
        {"topology subnet,ifconfig 10.8.0.2 255.255.255.0", "address(10.8.0.2,24,UNSPEC,false,false)"},
        {"ifconfig 10.8.0.6 10.8.0.5", "address(10.8.0.6,30,10.8.0.5,false,true)"},
        {"ifconfig 10.8.0.6 10.8.0.9",
         "tun_prop_error: ifconfig addresses are not in the same /30 subnet (topology net30)"},
        {"topology p2p,ifconfig 10.8.0.6 10.8.0.5", "option_error: only topology 'subnet' and 'net30' supported"},
        {"topology subnet,ifconfig 10.8.0.2 255.255.255.0,route-gateway fd00::1",
         "tun_prop_error: route-gateway is not IPv4 (IPv6 route-gateway is passed with ifconfig-ipv6 directive)"},
        {"ifconfig-ipv6 10.0.0.1/24", "tun_prop_error: ifconfig-ipv6 address is not IPv6"},
        {"ifconfig-ipv6 fd00::2/64 10.0.0.1", "tun_prop_error: ifconfig-ipv6 gateway is not IPv6"},
        {"ifconfig-ipv6 fd00::2/64", "address(fd00::2,64,,true,false)"},
    };
    for (const auto& c : cases)
    {
        Translation t;
        t.run(c.pushed);
        // A case that should fail but succeeds has its first call compared with the error text, so
        // it can't pass unnoticed. at() throws if no call was made at all.
        if (t.error != "<no error>")
            EXPECT_EQ(t.error, c.first_call) << c.pushed;
        else
            EXPECT_EQ(t.builder.calls.at(0), c.first_call) << c.pushed;
    }
}

TEST(TunProp, BadRoutesAreLoggedAndSkipped)
{
    Translation t;
    t.builder.refuse = {"route"};
    t.run("ifconfig 10.8.0.6 10.8.0.5,route 10.0.0.1 255.0.0.0,route 10.0.0.0 255.0.0.0 net_gateway,"
          "route 172.16.0.0 255.240.0.0 elsewhere,route 192.168.0.0 255.255.0.0,route-ipv6 fd01::/48");
    EXPECT_EQ(t.error, "<no error>");
    const auto& calls = t.builder.calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "exclude(10.0.0.0/8,-1,false)"), calls.end());
    // rfind with position 0 matches at the start only, so "reroute(" isn't counted as a route.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.rfind("route(", 0) == 0; }), 1)
        << "the refused route is tried once; IPv6 routes are not looked at without an IPv6 address";
    const std::string log = t.log.text();
    EXPECT_NE(log.find("exception parsing IPv4 route: [route] [10.0.0.1] [255.0.0.0] : tun_prop_error: route is not "
                       "canonical"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("route destinations other than vpn_gateway or net_gateway are not supported"),
              std::string::npos);
    EXPECT_NE(log.find("tun_prop_route_error: tun_builder_add_route failed"), std::string::npos);
}

TEST(TunProp, RedirectFlagsAndTheRerouteDecision)
{
    struct Case
    {
        const char* pushed;
        const char* reroute;
        const char* flags_text;
    };
    // The last number of each reroute call is the sum of the flags named in the text beside it.
    // IPv4 alone gives 256, ENABLE adds 1, REROUTE_GW 2 and DEF1 16, so the first case is 256 + 16
    // + 2 + 1 = 275. With IPv6 as 512 in place of IPv4, the third is 512 + 2 + 1 = 515.
    // redirect-private sets ENABLE without REROUTE_GW, so nothing is rerouted.
    const Case cases[] = {
        {"ifconfig 10.8.0.6 10.8.0.5,redirect-gateway def1", "reroute(true,false,275)",
         "[ ENABLE REROUTE_GW DEF1 IPv4 ]"},
        {"ifconfig 10.8.0.6 10.8.0.5,redirect-private", "reroute(false,false,257)", "[ ENABLE IPv4 ]"},
        {"ifconfig 10.8.0.6 10.8.0.5,ifconfig-ipv6 fd00::2/64,redirect-gateway ipv6 !ipv4", "reroute(false,true,515)",
         "[ ENABLE REROUTE_GW IPv6 ]"},
        {"ifconfig 10.8.0.6 10.8.0.5", "reroute(false,false,256)", "[ IPv4 ]"},
    };
    for (const auto& c : cases)
    {
        Translation t;
        t.config.google_dns_fallback = true;
        t.run(c.pushed);
        EXPECT_EQ(t.error, "<no error>") << c.pushed;
        EXPECT_NE(std::find(t.builder.calls.begin(), t.builder.calls.end(), c.reroute), t.builder.calls.end())
            << c.pushed;
        EXPECT_EQ(RedirectGatewayFlags(pushed(c.pushed)).to_string(), c.flags_text);
    }
    // No flags at all differs from no redirect option: the latter still carries the IPv4 flag, as
    // the last case shows.
    EXPECT_EQ(RedirectGatewayFlags(0).to_string(), "[ ]");
}

// Proxy hosts are held back until the other options are read, so of two PROXY_HTTP options the
// later one wins and its call follows the DNS6 server pushed after it. A faulty option doesn't
// stop those behind it.
TEST(TunProp, DhcpOptionsAndProxiesAreAppliedAfterTheRest)
{
    Translation t;
    t.run("ifconfig 10.8.0.6 10.8.0.5,dhcp-option DNS 10.8.0.1 extra,dhcp-option PROXY_HTTP old.example 3128,"
          "dhcp-option WINS fd00::9,dhcp-option PROXY_HTTP proxy.example 8080,dhcp-option PROXY_BYPASS a.example "
          "b.example,dhcp-option PROXY_HTTPS sproxy.example 99999,dhcp-option NTP 10.0.0.1,"
          "dhcp-option DNS6 fd00::53");
    EXPECT_EQ(t.error, "<no error>");
    std::vector<std::string> dhcp;
    // The "http" prefix also catches https calls, so the comparison below proves that port 99999,
    // above the 65535 limit, led to no call.
    for (const auto& c : t.builder.calls)
        if (c.rfind("dns", 0) == 0 || c.rfind("http", 0) == 0 || c.rfind("bypass", 0) == 0 || c.rfind("wins", 0) == 0)
            dhcp.push_back(c);
    const std::vector<std::string> want = {"bypass(a.example)", "bypass(b.example)", "dns(fd00::53,true)",
                                           "http(proxy.example:8080)"};
    EXPECT_EQ(dhcp, want);
    const std::string log = t.log.text();
    EXPECT_NE(log.find("exception parsing dhcp-option: [dhcp-option] [DNS] [10.8.0.1] [extra]"), std::string::npos);
    EXPECT_NE(log.find("WINS addresses must be IPv4"), std::string::npos);
    EXPECT_NE(log.find("Unknown pushed DHCP option: [dhcp-option] [NTP] [10.0.0.1]"), std::string::npos);
}

// Sending all traffic into the tunnel without a pushed DNS server isn't fatal: it is counted once,
// or, with the fallback on, a public server is added and nothing is counted.
TEST(TunProp, FullRedirectWithoutDnsCountsOrFallsBack)
{
    {
        Translation t;
        t.run("ifconfig 10.8.0.6 10.8.0.5,redirect-gateway def1");
        EXPECT_EQ(t.error, "<no error>");
        EXPECT_EQ(t.stats.codes, std::vector<std::size_t>{Error::REROUTE_GW_NO_DNS});
    }
    {
        Translation t;
        t.config.google_dns_fallback = true;
        t.run("ifconfig 10.8.0.6 10.8.0.5,redirect-gateway def1");
        EXPECT_TRUE(t.stats.codes.empty());
        EXPECT_NE(std::find(t.builder.calls.begin(), t.builder.calls.end(), "dns(8.8.4.4,false)"),
                  t.builder.calls.end());
        EXPECT_NE(t.log.text().find("Google DNS fallback enabled"), std::string::npos);

        // Unlike a refused route, a refused fallback server ends the run with an error.
        Translation refused;
        refused.config.google_dns_fallback = true;
        refused.builder.refuse = {"dns"};
        refused.run("ifconfig 10.8.0.6 10.8.0.5,redirect-gateway def1");
        EXPECT_EQ(refused.error, "tun_prop_dhcp_option_error: tun_builder_add_dns_server failed for Google DNS");
    }
}

TEST(TunProp, RefusalsOfTheFinalSettingsAreFatal)
{
    // reroute belongs here although no redirect is pushed, because the builder is told of the
    // decision even when it is negative.
    for (const char* op : {"remote", "layer", "mtu", "session", "reroute"})
    {
        Translation t;
        t.config.mtu = 1400;
        t.config.session_name = "s";
        t.builder.refuse = {op};
        t.run("ifconfig 10.8.0.6 10.8.0.5");
        // "<no error>" doesn't contain "failed", so a refusal that was ignored fails the test too.
        EXPECT_NE(t.error.find("failed"), std::string::npos) << op << ": " << t.error;
    }
    Translation t;
    t.builder.refuse = {"mtu"};
    t.config.mtu = 1400;
    t.run("ifconfig 10.8.0.6 10.8.0.5");
    EXPECT_EQ(t.error, "tun_prop_error: tun_builder_set_mtu failed");
}

// The network the builder reports as local becomes an exclusion, the same call a net_gateway route
// makes, so it stays outside the tunnel despite the full redirect.
TEST(TunProp, LocalLanAccessExcludesTheDevicesNetworks)
{
    Translation t;
    t.config.allow_local_lan_access = true;
    t.builder.local_v4 = {"192.168.1.0/24"};
    t.run("ifconfig 10.8.0.6 10.8.0.5,redirect-gateway def1,dhcp-option DNS 10.8.0.1");
    EXPECT_NE(std::find(t.builder.calls.begin(), t.builder.calls.end(), "exclude(192.168.1.0/24,-1,false)"),
              t.builder.calls.end());
}

// A negative metric costs only that option; the run still ends without an error.
TEST(TunProp, RouteMetricOutOfRangeIsOnlyLogged)
{
    Translation t;
    t.run("ifconfig 10.8.0.6 10.8.0.5,route-metric -1");
    EXPECT_EQ(t.error, "<no error>");
    EXPECT_NE(t.log.text().find("exception processing route-metric: "), std::string::npos);
}
