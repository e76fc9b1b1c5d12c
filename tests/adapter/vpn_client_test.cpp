// The adapter's client subclass: each tunnel-builder call and hook of the core, and what
// it makes of it for its delegate (a recording one here) or answers itself.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/foundation/ipv4_addr.hpp"
#include "tests/support/case_names.hpp"

using namespace quor;

namespace {

// Drives a VPNClient through the calls the core makes and compares what reaches its delegate. The
// recording delegate turns a call into one line of text, with an absent text written as "nil", so
// comparing one vector checks the calls, their arguments and their order together. Tables of rows
// feed the address, reroute and event tests; the others set the delegate's answers and look at
// what the client returns. The fixture makes a new delegate and client for each test, so the
// record starts empty.
std::string opt(const std::optional<std::string>& s)
{
    return s ? *s : std::string("nil");
}

// Records every call as one line and answers as told.
class RecordingClientDelegate : public VPNClientDelegate
{
  public:
    std::vector<std::string> calls;
    std::vector<platform::NEIPv4RoutePtr> v4routes;
    std::vector<platform::NEIPv6RoutePtr> v6routes;
    // What rec() returns, and so the answer of the boolean methods, except that establishTunnel()
    // has its own and addIPV4Route() can also be refused separately.
    bool answer = true;
    // Refuses IPv4 routes alone, so that a test can fail the first of two default routes and see
    // whether the second is still tried.
    bool refuse_v4_route = false;
    bool establish_answer = true;
    // Any value other than -1 would do, as -1 is the client's answer when there is no tunnel.
    std::int32_t socket = 42;

    bool setRemoteAddress(const std::string& a) override { return rec("remote " + a); }
    bool addIPV4AddressSubnetMaskGateway(const std::string& a, const std::string& m,
                                         const std::optional<std::string>& g) override
    {
        return rec("addr4 " + a + " " + m + " " + opt(g));
    }
    bool addIPV6AddressPrefixLengthGateway(const std::string& a, std::int64_t p,
                                           const std::optional<std::string>& g) override
    {
        return rec("addr6 " + a + " " + std::to_string(p) + " " + opt(g));
    }
    bool addIPV4Route(const platform::NEIPv4RoutePtr& r) override
    {
        v4routes.push_back(r);
        // The line is written before the refusal is worked out, so a refused route still appears
        // in the record as an attempt.
        rec("route4 " + r->destinationAddress + " " + r->destinationSubnetMask);
        return !refuse_v4_route && answer;
    }
    bool addIPV6Route(const platform::NEIPv6RoutePtr& r) override
    {
        v6routes.push_back(r);
        return rec("route6 " + r->destinationAddress + " " + std::to_string(r->destinationNetworkPrefixLength));
    }
    bool excludeIPV4Route(const platform::NEIPv4RoutePtr& r) override
    {
        return rec("exclude4 " + r->destinationAddress + " " + r->destinationSubnetMask);
    }
    bool excludeIPV6Route(const platform::NEIPv6RoutePtr& r) override
    {
        return rec("exclude6 " + r->destinationAddress + " " + std::to_string(r->destinationNetworkPrefixLength));
    }
    bool addDNS(const std::string& d) override { return rec("dns " + d); }
    bool addSearchDomain(const std::string& d) override { return rec("domain " + d); }
    bool setMTU(std::int64_t m) override { return rec("mtu " + std::to_string(m)); }
    bool setSessionName(const std::string& n) override { return rec("session " + n); }
    bool addProxyBypassHost(const std::string& h) override { return rec("bypass " + h); }
    bool setProxyAutoConfigurationURL(const platform::NSURL& u) override { return rec("pac " + u.absoluteString()); }
    bool setProxyServerProtocol(const platform::NEProxyServer& s, VPNProxyServerProtocol p) override
    {
        // The protocol is written as its number: 0 for the HTTP proxy and 1 for the HTTPS one in
        // the expected lines below.
        return rec("proxy " + s.address + ":" + std::to_string(s.port) + " " + std::to_string(std::int64_t(p)));
    }
    bool establishTunnel() override
    {
        rec("establish");
        return establish_answer;
    }
    std::int32_t socketHandle() override
    {
        rec("socket");
        return socket;
    }
    void clientEventNameMessage(const std::string& n, const std::optional<std::string>& m) override
    {
        rec("event " + n + " " + opt(m));
    }
    void clientErrorNameFatalMessage(const std::string& n, bool f, const std::optional<std::string>& m) override
    {
        rec("error " + n + " " + (f ? "fatal" : "nonfatal") + " " + opt(m));
    }
    void clientLogMessage(const std::string& l) override { rec("log " + l); }
    void tick() override { rec("tick"); }
    void resetSettings() override { rec("resetSettings"); }
    void resetTun() override { rec("resetTun"); }

  private:
    // Records first and answers afterwards, so the list shows what was asked even when the answer
    // is false.
    bool rec(const std::string& line)
    {
        calls.push_back(line);
        return answer;
    }
};

class AdapterClient : public testing::Test
{
  protected:
    // Must stay declared before the client, whose initializer reads it. It also keeps the delegate
    // alive, since the client does not own it.
    std::shared_ptr<RecordingClientDelegate> delegate = std::make_shared<RecordingClientDelegate>();
    VPNClient client{delegate};
};

using quor::test::PrintTo;

struct AddressCase
{
    const char* name;
    const char* address;
    int prefix;
    // Both an empty text and "UNSPEC" mean that there is no gateway, and reach the delegate as
    // nil.
    const char* gateway;
    bool ipv6;
    const char* call;
};

class AdapterClientAddresses : public AdapterClient, public testing::WithParamInterface<AddressCase>
{};

TEST_P(AdapterClientAddresses, ReachTheDelegateWithMaskAndGateway)
{
    const AddressCase& c = GetParam();
    EXPECT_TRUE(client.tun_builder_add_address(c.address, c.prefix, c.gateway, c.ipv6, false));
    EXPECT_EQ(delegate->calls, std::vector<std::string>{c.call});
}

const AddressCase kAddressCases[] = {
    {"Ipv4EmptyGateway", "10.8.0.2", 24, "", false, "addr4 10.8.0.2 255.255.255.0 nil"},
    {"Ipv4UnspecGateway", "10.8.0.2", 24, "UNSPEC", false, "addr4 10.8.0.2 255.255.255.0 nil"},
    {"Ipv4WithGateway", "10.8.0.6", 30, "10.8.0.5", false, "addr4 10.8.0.6 255.255.255.252 10.8.0.5"},
    {"Ipv4HostPrefix", "10.8.0.6", 32, "10.8.0.5", false, "addr4 10.8.0.6 255.255.255.255 10.8.0.5"},
    {"Ipv4ZeroPrefix", "10.8.0.6", 0, "", false, "addr4 10.8.0.6 0.0.0.0 nil"},
    {"Ipv6EmptyGateway", "fd00::2", 64, "", true, "addr6 fd00::2 64 nil"},
    {"Ipv6UnspecGateway", "fd00::2", 64, "UNSPEC", true, "addr6 fd00::2 64 nil"},
    {"Ipv6WithGateway", "fd00::2", 112, "fd00::1", true, "addr6 fd00::2 112 fd00::1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdapterClientAddresses, testing::ValuesIn(kAddressCases), quor::test::case_name);

// The accepted range is 0 to 32, so -1 raises the error just as 33 and 40 do, whether for an
// address, a route or an excluded route.
TEST_F(AdapterClient, Ipv4PrefixAbove32RaisesTheCoreAddressError)
{
    EXPECT_THROW(client.tun_builder_add_address("10.8.0.2", 33, "", false, false), IPv4::ipv4_exception);
    EXPECT_THROW(client.tun_builder_add_route("10.9.0.0", 40, -1, false), IPv4::ipv4_exception);
    EXPECT_THROW(client.tun_builder_exclude_route("10.9.0.0", -1, -1, false), IPv4::ipv4_exception);
    // The mask is worked out before the delegate is asked, so a bad prefix leaves no line behind.
    EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(AdapterClient, RoutesBecomePlatformRoutesWithoutMetric)
{
    EXPECT_TRUE(client.tun_builder_add_route("10.9.0.0", 16, 5, false));
    EXPECT_TRUE(client.tun_builder_add_route("fd01::", 48, -1, true));
    EXPECT_TRUE(client.tun_builder_exclude_route("192.0.2.0", 24, -1, false));
    EXPECT_TRUE(client.tun_builder_exclude_route("fd02::", 64, 7, true));
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"route4 10.9.0.0 255.255.0.0", "route6 fd01:: 48",
                                                         "exclude4 192.0.2.0 255.255.255.0", "exclude6 fd02:: 64"}));
}

struct RerouteCase
{
    const char* name;
    bool ipv4;
    bool ipv6;
    // Copied to the delegate's refuse_v4_route before the call.
    bool refuse_v4;
    bool result;
    std::vector<std::string> calls;
};

class AdapterClientReroute : public AdapterClient, public testing::WithParamInterface<RerouteCase>
{};

TEST_P(AdapterClientReroute, AddsTheDefaultRoutesAskedFor)
{
    const RerouteCase& c = GetParam();
    delegate->refuse_v4_route = c.refuse_v4;
    // The flags are the same for every row, so the result depends only on the two families asked
    // for and on the refusal.
    EXPECT_EQ(client.tun_builder_reroute_gw(c.ipv4, c.ipv6, 0x113), c.result);
    EXPECT_EQ(delegate->calls, c.calls);
}

// A default route is the zero address with a zero prefix. IPv4 goes first, and its refusal ends
// the call: BothIpv4Refused answers false with no "route6" line. Asking for neither family
// succeeds without a call.
const RerouteCase kRerouteCases[] = {
    {"Neither", false, false, false, true, {}},
    {"Ipv4Only", true, false, false, true, {"route4 0.0.0.0 0.0.0.0"}},
    {"Ipv6Only", false, true, false, true, {"route6 :: 0"}},
    {"Both", true, true, false, true, {"route4 0.0.0.0 0.0.0.0", "route6 :: 0"}},
    {"BothIpv4Refused", true, true, true, false, {"route4 0.0.0.0 0.0.0.0"}},
    {"Ipv4OnlyRefused", true, false, true, false, {"route4 0.0.0.0 0.0.0.0"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdapterClientReroute, testing::ValuesIn(kRerouteCases), quor::test::case_name);

TEST_F(AdapterClient, PlainSettingsPassThroughAndRefusalsComeBack)
{
    EXPECT_TRUE(client.tun_builder_set_remote_address("fd00::7", true));
    EXPECT_TRUE(client.tun_builder_add_dns_server("10.8.0.1", false));
    EXPECT_TRUE(client.tun_builder_add_search_domain("corp.test"));
    EXPECT_TRUE(client.tun_builder_set_mtu(1400));
    EXPECT_TRUE(client.tun_builder_set_session_name("office"));
    EXPECT_TRUE(client.tun_builder_add_proxy_bypass("intra.test"));
    EXPECT_TRUE(client.tun_builder_set_proxy_http("proxy.test", 8080));
    EXPECT_TRUE(client.tun_builder_set_proxy_https("secure.test", 3128));
    EXPECT_TRUE(client.tun_builder_set_proxy_auto_config_url("http://wpad.test/proxy.pac"));
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"remote fd00::7", "dns 10.8.0.1", "domain corp.test", "mtu 1400",
                                        "session office", "bypass intra.test", "proxy proxy.test:8080 0",
                                        "proxy secure.test:3128 1", "pac http://wpad.test/proxy.pac"}));

    // From here on the delegate refuses everything that rec() answers, and the client must return
    // that refusal rather than an answer of its own.
    delegate->answer = false;
    EXPECT_FALSE(client.tun_builder_add_dns_server("10.8.0.1", false));
    EXPECT_FALSE(client.tun_builder_add_route("10.9.0.0", 16, -1, false));
}

// The text is turned into a URL before the delegate is called, so a text that gives none, the
// empty one included, is answered with false and leaves no line.
TEST_F(AdapterClient, ProxyAutoConfigurationTextThatIsNoUrlIsRefusedWithoutAsking)
{
    EXPECT_FALSE(client.tun_builder_set_proxy_auto_config_url("not a url"));
    EXPECT_FALSE(client.tun_builder_set_proxy_auto_config_url(""));
    EXPECT_TRUE(delegate->calls.empty());
}

TEST_F(AdapterClient, BlockIpv6AnswersItsArgument)
{
    EXPECT_TRUE(client.tun_builder_set_block_ipv6(true));
    EXPECT_FALSE(client.tun_builder_set_block_ipv6(false));
    EXPECT_TRUE(delegate->calls.empty());
}

// Starting a new tunnel and tearing one down send the same pair of calls in the same order, and
// the teardown's argument makes no difference to them.
TEST_F(AdapterClient, NewAndTeardownResetSettingsThenTheTunnel)
{
    EXPECT_TRUE(client.tun_builder_new());
    client.tun_builder_teardown(true);
    client.tun_builder_teardown(false);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"resetSettings", "resetTun", "resetSettings", "resetTun",
                                                         "resetSettings", "resetTun"}));
}

// The socket is asked for only after establishTunnel() has said yes. The second attempt therefore
// adds "establish" but no second "socket", and -1 stands for no tunnel.
TEST_F(AdapterClient, EstablishHandsOutTheSocketOnlyWhenTheTunnelIsUp)
{
    EXPECT_EQ(client.tun_builder_establish(), 42);
    delegate->establish_answer = false;
    EXPECT_EQ(client.tun_builder_establish(), -1);
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"establish", "socket", "establish"}));
}

TEST_F(AdapterClient, PersistFollowsTheAppliedRecordAndIsOffBeforeAny)
{
    // No configuration has been applied yet, so there is no setting to follow and the answer is
    // false.
    EXPECT_FALSE(client.tun_builder_persist());
    ClientAPI::Config config;
    config.tunPersist = true;
    client.apply_config(config); // an empty profile fails to evaluate; the copy is kept anyway
    EXPECT_TRUE(client.tun_builder_persist());
    // A second record replaces the first, so the answer must be able to go back to false.
    config.tunPersist = false;
    client.apply_config(config);
    EXPECT_FALSE(client.tun_builder_persist());
}

// These hooks are answered without the delegate. The two external PKI requests come back with no
// error set on the certificate request and with the certificate and the signature still empty.
TEST_F(AdapterClient, TrivialHooksAnswerThemselves)
{
    EXPECT_TRUE(client.socket_protect(7, "127.0.0.1", false));
    EXPECT_FALSE(client.pause_on_connection_timeout());
    ClientAPI::ExternalPKICertRequest cert;
    cert.alias = "a";
    client.external_pki_cert_request(cert);
    EXPECT_FALSE(cert.error);
    EXPECT_TRUE(cert.cert.empty());
    ClientAPI::ExternalPKISignRequest sign;
    sign.data = "ZGF0YQ==";
    client.external_pki_sign_request(sign);
    EXPECT_TRUE(sign.signature.empty());
    EXPECT_TRUE(delegate->calls.empty());
}

struct EventCase
{
    const char* name;
    ClientAPI::Event event;
    // The single line expected, which also tells which of the two delegate methods was called.
    const char* call;
};

class AdapterClientEvents : public AdapterClient, public testing::WithParamInterface<EventCase>
{};

TEST_P(AdapterClientEvents, GoToTheEventOrTheErrorPath)
{
    client.event(GetParam().event);
    EXPECT_EQ(delegate->calls, std::vector<std::string>{GetParam().call});
}

// An empty info stands for an event without a message, which the delegate receives as nil.
ClientAPI::Event ev(bool error, bool fatal, const char* name, const char* info)
{
    ClientAPI::Event e;
    e.error = error;
    e.fatal = fatal;
    e.name = name;
    e.info = info;
    return e;
}

// The error flag chooses the method. The fatal flag is passed on only along the error path, as the
// event method has no parameter for it.
const EventCase kEventCases[] = {
    {"ConnectedWithText", ev(false, false, "CONNECTED", "user@127.0.0.1"), "event CONNECTED user@127.0.0.1"},
    {"PauseWithoutText", ev(false, false, "PAUSE", ""), "event PAUSE nil"},
    {"NonFatalError", ev(true, false, "TRANSPORT_ERROR", "reset"), "error TRANSPORT_ERROR nonfatal reset"},
    {"FatalErrorWithoutText", ev(true, true, "AUTH_FAILED", ""), "error AUTH_FAILED fatal nil"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AdapterClientEvents, testing::ValuesIn(kEventCases), quor::test::case_name);

TEST_F(AdapterClient, LogLinesAndTicksReachTheDelegate)
{
    // The newline that ends the line is part of the text and is handed on with it.
    client.log(ClientAPI::LogInfo("one line\n"));
    client.clock_tick();
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"log one line\n", "tick"}));
}

TEST_F(AdapterClient, MalformedUtf8CostsOneCharacterNotTheLine)
{
    // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte character that the newline does not
    // complete. Each becomes U+FFFD (EF BF BD in UTF-8), while the newline after the cut character
    // is kept.
    client.log(ClientAPI::LogInfo("bad \xFF byte \xC3\n"));
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(delegate->calls.size(), 1u);
    EXPECT_EQ(delegate->calls[0], "log bad \xEF\xBF\xBD byte \xEF\xBF\xBD\n");
    // Well-formed characters of two and four bytes must come through unchanged.
    EXPECT_EQ(vpn_platformString("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(AdapterClientWithoutDelegate, AnswersFalseMinusOneOrNothing)
{
    std::shared_ptr<RecordingClientDelegate> gone = std::make_shared<RecordingClientDelegate>();
    VPNClient client{gone};
    // Drops the only owner while the client lives on. The client must notice that its delegate has
    // gone instead of keeping it alive or calling into it.
    gone.reset();
    // This call answers true even with nobody to reset, whereas the settings below, which need the
    // delegate's consent, answer false.
    EXPECT_TRUE(client.tun_builder_new());
    EXPECT_FALSE(client.tun_builder_set_remote_address("198.51.100.7", false));
    EXPECT_FALSE(client.tun_builder_add_address("10.8.0.2", 24, "", false, false));
    EXPECT_FALSE(client.tun_builder_add_route("10.9.0.0", 16, -1, false));
    EXPECT_FALSE(client.tun_builder_reroute_gw(true, false, 0));
    EXPECT_EQ(client.tun_builder_establish(), -1);
    // This and the calls after it return nothing, so the check is that they come back without a
    // delegate to call.
    client.event(ev(false, false, "CONNECTED", ""));
    client.log(ClientAPI::LogInfo("x\n"));
    client.clock_tick();
    client.tun_builder_teardown(true);
}

} // namespace
