// What the client options build from realistic profiles and application settings: the
// remote list with its overrides, the transport factory of each remote, the peer
// information byte for byte, relay mode, credentials, the push base, the session
// configuration of an attempt, and the exact texts of the profiles they refuse.

#include "core/client/client_options.hpp"

#include <gtest/gtest.h>

#include <mbedtls/dhm.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/client/tun_builder_client.hpp"
#include "core/crypto/crypto_self_test.hpp"
#include "core/transport/http_proxy.hpp"
#include "core/transport/tcp_transport.hpp"
#include "core/transport/udp_transport.hpp"
#include "platform/Darwin/routing_socket.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"
#include "tests/support/test_helpers.hpp"

using namespace quor;

namespace {

using Bytes = std::vector<unsigned char>;

// The static is built on the first call and shared afterwards, so the PKI text is assembled once
// and the returned reference stays valid for the whole run.
const std::string& ec_blocks()
{
    static const std::string b = test::pki_blocks(test::profile_pki_ec());
    return b;
}

// A client profile with a UDP and a TCP remote and the EC PKI inline, plus lines.
std::string profile(const std::string& lines,
                    const std::string& remotes = "remote vpn1.example.net 1194 udp\nremote vpn2.example.net 443 tcp\n")
{
    return "client\ndev tun\n" + remotes + lines + ec_blocks();
}

struct Built
{
    OptionList options;
    ClientOptions::Ptr client;
};

// Each call creates new statistics and protocol options, so clients share them only when a test
// passes the same Config to several builds.
ClientOptions::Config base_config()
{
    ClientOptions::Config c;
    c.cli_stats.reset(new SessionStats());
    c.proto_context_options.reset(new ProtoContextOptions());
    return c;
}

// The default argument is evaluated anew for each call, so two builds without a config share no
// counters. The parsed option list is destroyed on return; whatever the client needs later it must
// have taken from the list during construction.
ClientOptions::Ptr build(const std::string& text, const ClientOptions::Config& config = base_config())
{
    const OptionList options = test::read_profile(text);
    return ClientOptions::Ptr(new ClientOptions(options, config));
}

// The default route the routing-socket stand-in answers with: via 10.0.0.1 on en0,
// whose hardware address is 02:11:22:33:44:55.
class ClientOptionsTest : public ::testing::Test
{
  protected:
    // Prepares a single route reply and a single interface, enough for one gateway lookup. Tests
    // that need another network change the script member and install it again.
    void SetUp() override
    {
        platform::RouteReply r;
        // Routing sockets also carry messages meant for other processes, so an answer is
        // recognised by the process id and sequence number of its request. This reply carries our
        // own id and the number of a first request.
        r.pid = platform::getpid();
        r.seq = 1;
        unsigned char gw[4] = {10, 0, 0, 1};
        std::uint32_t gw_net;
        // Copying the four bytes keeps them in network order on any host, so no byte swap is
        // needed.
        std::memcpy(&gw_net, gw, 4);
        r.addrs.emplace_back(platform::DARWIN_RTA_DST, platform::encode_sockaddr_in(0));
        r.addrs.emplace_back(platform::DARWIN_RTA_GATEWAY, platform::encode_sockaddr_in(gw_net));
        // A zero destination with a zero mask is how a default route is expressed.
        r.addrs.emplace_back(platform::DARWIN_RTA_NETMASK, Bytes{0, 0, 0, 0});
        // The interface entry is where both the name and the hardware address come from; peer
        // information tests expect exactly these six bytes in IV_HWADDR.
        r.addrs.emplace_back(platform::DARWIN_RTA_IFP,
                             platform::encode_sockaddr_dl("en0", 2, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
        platform::InterfaceEntry en0;
        en0.name = "en0";
        en0.hwaddr = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        script.route_replies = std::vector<Bytes>{platform::encode_route_reply(r)};
        script.interfaces = std::vector<platform::InterfaceEntry>{en0};
        platform::set_darwin_net_script(script);
    }
    void TearDown() override
    {
        // Checked after each test of the fixture, including those where the lookup fails, so a
        // routing socket left open on an error path shows up here. The check comes before the
        // reset so that it still sees the state the test left.
        EXPECT_EQ(platform::open_descriptors(), 0);
        platform::reset_darwin_net_script();
    }

    // Kept as a member so that a test can alter one field, such as fail_routing_socket, and pass
    // the whole script to set_darwin_net_script() again.
    platform::DarwinNetScript script;
};

// Flattens the list in its stored order to host:port/protocol strings, so one vector comparison
// covers overrides, filtering and order, and a mismatch prints readably.
std::vector<std::string> remotes_of(const ClientOptions& co)
{
    std::vector<std::string> out;
    const RemoteList& rl = *co.remote_list_ptr();
    for (std::size_t i = 0; i < rl.size(); ++i)
    {
        const RemoteList::Item& item = rl.get_item(i);
        out.push_back(item.host + ":" + item.port + "/" + item.protocol.text());
    }
    return out;
}

// Names the concrete factory the client holds for its current remote. A dynamic_cast of a null
// pointer yields null, so a missing factory ends up as "?" like an unknown one and fails the
// comparison without crashing.
std::string transport_kind(const ClientOptions& co)
{
    TransportClientFactory* f = co.transport_factory_ptr().get();
    if (dynamic_cast<HTTPProxyTransport::ClientConfig*>(f))
        return "http-proxy";
    if (dynamic_cast<TCPTransport::ClientConfig*>(f))
        return "tcp";
    if (dynamic_cast<UDPTransport::ClientConfig*>(f))
        return "udp";
    return "?";
}

// Returns a new object per call. Tests that compare pointers must therefore keep the one they
// stored in the config.
HTTPProxyTransport::Options::Ptr app_proxy()
{
    HTTPProxyTransport::Options::Ptr p(new HTTPProxyTransport::Options());
    p->set_proxy_server("127.0.0.1", "3128");
    return p;
}

// One row of the remote table: the profile text, a change to the config, and what the client
// should end up with. The number of entries in kinds also decides how often the test advances to
// the next remote.
struct RemoteCase
{
    const char* name;
    std::string text;
    std::function<void(ClientOptions::Config&)> configure;
    std::vector<std::string> remotes;
    std::vector<std::string> kinds; // of the current remote, then after each next()
};

} // namespace

TEST_F(ClientOptionsTest, RemoteListOverridesAndTransportPerRemote)
{
    const auto none = [](ClientOptions::Config&) {};
    // The host and port overrides apply to all remotes and leave their protocols alone. A protocol
    // override or a proxy instead filters the list, except that a protocol override matching
    // nothing leaves it whole, whereas a proxy without a TCP remote is refused, as the table of
    // refused profiles shows.
    const std::vector<RemoteCase> cases = {
        {"profile as written", profile(""), none,
         {"vpn1.example.net:1194/UDPv4", "vpn2.example.net:443/TCPv4"}, {"udp", "tcp", "udp"}},
        {"server override", profile(""), [](auto& c) { c.server_override = "other.example.org"; },
         {"other.example.org:1194/UDPv4", "other.example.org:443/TCPv4"}, {"udp", "tcp"}},
        {"port override", profile(""), [](auto& c) { c.port_override = "8443"; },
         {"vpn1.example.net:8443/UDPv4", "vpn2.example.net:8443/TCPv4"}, {"udp", "tcp"}},
        {"both overrides", profile(""),
         [](auto& c) {
             c.server_override = "o.example.org";
             c.port_override = "53";
         },
         {"o.example.org:53/UDPv4", "o.example.org:53/TCPv4"}, {"udp"}},
        {"protocol override keeps the TCP remotes", profile(""), [](auto& c) { c.proto_override = Protocol(Protocol::TCPv4); },
         {"vpn2.example.net:443/TCPv4"}, {"tcp", "tcp"}},
        {"protocol override without a match changes nothing", profile("", "remote a.example.net 1194 udp\n"),
         [](auto& c) { c.proto_override = Protocol(Protocol::TCPv4); }, {"a.example.net:1194/UDPv4"}, {"udp"}},
        {"application proxy keeps only TCP remotes", profile(""), [](auto& c) { c.http_proxy_options = app_proxy(); },
         {"vpn2.example.net:443/TCPv4"}, {"http-proxy", "http-proxy"}},
        {"profile proxy", profile("http-proxy proxy.example.net 3128\n"), none, {"vpn2.example.net:443/TCPv4"},
         {"http-proxy"}},
        {"proxy overrides a protocol override", profile(""),
         [](auto& c) {
             // The two settings conflict: UDPv4 alone would keep vpn1, but the proxy needs TCP.
             // The expected list holds only vpn2, so the proxy wins.
             c.http_proxy_options = app_proxy();
             c.proto_override = Protocol(Protocol::UDPv4);
         },
         {"vpn2.example.net:443/TCPv4"}, {"http-proxy"}},
        {"connection blocks", profile("", "<connection>\nremote c1.example.net 1195 udp\n</connection>\n"
                                          "<connection>\nremote c2.example.net 1196 tcp-client\n</connection>\n"),
         none, {"c1.example.net:1195/UDPv4", "c2.example.net:1196/TCPv4"}, {"udp", "tcp"}},
        {"IPv6 remotes", profile("", "remote v6.example.net 1194 udp6\nremote v6.example.net 443 tcp6\n"), none,
         {"v6.example.net:1194/UDPv6", "v6.example.net:443/TCPv6"}, {"udp", "tcp"}},
    };
    for (const RemoteCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new config per row keeps one row's overrides from leaking into the next.
        ClientOptions::Config config = base_config();
        c.configure(config);
        ClientOptions::Ptr co = build(c.text, config);
        EXPECT_EQ(remotes_of(*co), c.remotes);
        // The kind is read before next(), so entry 0 belongs to the first remote. For the profile
        // as written, udp, tcp, udp shows that the third attempt wraps round to the start of the
        // two-entry list.
        for (std::size_t i = 0; i < c.kinds.size(); ++i)
        {
            EXPECT_EQ(transport_kind(*co), c.kinds[i]) << "attempt " << i;
            co->next();
        }
    }
}

TEST_F(ClientOptionsTest, TransportFactoriesCarryTheSharedParts)
{
    ClientOptions::Config config = base_config();
    ClientOptions::Ptr co = build(profile("float\n"), config);
    // This raw pointer is owned by the client. It is not used after next() below, which puts
    // another factory in its place.
    auto* udp = dynamic_cast<UDPTransport::ClientConfig*>(co->transport_factory_ptr().get());
    ASSERT_NE(udp, nullptr);
    EXPECT_TRUE(udp->accept_any_source);
    // These comparisons are on pointers: the factory has to work on the client's own list, frame
    // and counters, since equal copies would drift apart as soon as one of them changed.
    EXPECT_EQ(udp->remote_list, co->remote_list_ptr());
    EXPECT_EQ(udp->frame, co->frame_ptr());
    EXPECT_EQ(udp->stats, config.cli_stats);

    co->next();
    auto* tcp = dynamic_cast<TCPTransport::ClientConfig*>(co->transport_factory_ptr().get());
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->free_list_max, 8u);
    EXPECT_EQ(tcp->remote_list, co->remote_list_ptr());

    // The config is reused, so this client shares its statistics object with the first one; only
    // the proxy is new.
    config.http_proxy_options = app_proxy();
    ClientOptions::Ptr proxied = build(profile(""), config);
    auto* http = dynamic_cast<HTTPProxyTransport::ClientConfig*>(proxied->transport_factory_ptr().get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->proxy_options, config.http_proxy_options);
    EXPECT_TRUE(http->crypto_random);
    EXPECT_TRUE(http->crypto_random->is_crypto());
    EXPECT_TRUE(http->digest_factory);
    // The same option is off when connecting through a proxy and on for the direct client built
    // earlier from a profile with the same remotes.
    EXPECT_FALSE(proxied->server_poll_timeout_enabled());
    EXPECT_TRUE(co->server_poll_timeout_enabled());
}

TEST_F(ClientOptionsTest, LookupCachingFollowsTunnelPersistence)
{
    ClientOptions::Config config = base_config();
    ClientOptions::Ptr plain = build(profile(""), config);
    EXPECT_FALSE(plain->remote_list_ptr()->cache_addresses());
    auto* tun = dynamic_cast<TunBuilderClient::ClientConfig*>(plain->tun_factory_ptr().get());
    ASSERT_NE(tun, nullptr);
    EXPECT_FALSE(tun->tun_persist);

    // Without caching, a restart looks the current remote up again.
    RemoteList& rl = *plain->remote_list_ptr();
    // Storing a numeric address stands in for a finished lookup, so no name has to be resolved.
    rl.current_item().set_ip_addr(IP::Addr::from_string("127.0.0.1"));
    plain->remote_reset_cache_item();
    EXPECT_FALSE(rl.current_item().has_addresses());

    config.tun_persist = true;
    ClientOptions::Ptr persisted = build(profile(""), config);
    EXPECT_TRUE(persisted->remote_list_ptr()->cache_addresses());
    auto* ptun = dynamic_cast<TunBuilderClient::ClientConfig*>(persisted->tun_factory_ptr().get());
    ASSERT_NE(ptun, nullptr);
    EXPECT_TRUE(ptun->tun_persist);
    RemoteList& prl = *persisted->remote_list_ptr();
    prl.current_item().set_ip_addr(IP::Addr::from_string("127.0.0.1"));
    persisted->remote_reset_cache_item();
    // The same call that cleared the address above leaves it alone here, because caching is on.
    // The next attempt can then reuse it while the tunnel stays up.
    EXPECT_TRUE(prl.current_item().has_addresses());
    EXPECT_EQ(persisted->remote_list_precache(), persisted->remote_list_ptr());

    // Through a proxy the proxy looks the servers up; its own address is cached instead.
    config.http_proxy_options = app_proxy();
    // tun_persist is still set in this config, so it is the proxy alone that turns caching off for
    // the server list.
    ClientOptions::Ptr proxied = build(profile(""), config);
    EXPECT_FALSE(proxied->remote_list_ptr()->cache_addresses());
    EXPECT_TRUE(config.http_proxy_options->proxy_list->cache_addresses());
    // The list to resolve in advance moves with the caching: it is the remote list for a direct
    // connection and the proxy's own list here.
    EXPECT_EQ(proxied->remote_list_precache(), config.http_proxy_options->proxy_list);
}

TEST_F(ClientOptionsTest, TunnelFactoryCarriesSessionNameMtuAndFlags)
{
    ClientOptions::Config config = base_config();
    config.google_dns_fallback = true;
    config.allow_local_lan_access = true;
    ClientOptions::Ptr co = build(profile("tun-mtu 1400\n"), config);
    auto* tun = dynamic_cast<TunBuilderClient::ClientConfig*>(co->tun_factory_ptr().get());
    ASSERT_NE(tun, nullptr);
    // The name comes from the host of the first remote, not from the whole list.
    EXPECT_EQ(tun->tun_prop.session_name, "vpn1.example.net");
    EXPECT_EQ(tun->tun_prop.mtu, 1400);
    EXPECT_TRUE(tun->tun_prop.google_dns_fallback);
    EXPECT_TRUE(tun->tun_prop.allow_local_lan_access);
    EXPECT_TRUE(tun->tun_prefix);
    EXPECT_EQ(tun->tun_prop.remote_list, co->remote_list_ptr());
    EXPECT_EQ(tun->frame, co->frame_ptr());

    ClientOptions::Ptr no_mtu = build(profile(""), config);
    // Without a tun-mtu line the property stays 0 instead of being filled with a default size, so
    // 0 has to be read as "not specified".
    EXPECT_EQ(dynamic_cast<TunBuilderClient::ClientConfig*>(no_mtu->tun_factory_ptr().get())->tun_prop.mtu, 0);
}

namespace {

// A record type that PeerInfo knows nothing about. It shows that new_from_foreign_set() needs only
// records with key and value members, not a particular class.
struct TestKeyValue
{
    std::string key;
    std::string value;
};

struct PeerInfoCase
{
    const char* name;
    std::string text;
    std::function<void(ClientOptions::Config&)> configure;
    std::string expected; // the client's part, byte for byte; "$SSL" stands for the library version
};

// Replaces the first marker only, which is enough because IV_SSL occurs at most once in an
// expected text. Taking the version from the library keeps the table valid when the library
// changes.
std::string expand(std::string s)
{
    const std::string marker = "$SSL";
    const std::size_t at = s.find(marker);
    if (at != std::string::npos)
        s.replace(at, marker.size(), get_ssl_library_version());
    return s;
}

} // namespace

TEST_F(ClientOptionsTest, PeerInfoByteForByte)
{
    const auto none = [](ClientOptions::Config&) {};
    // Most rows include auth-user-pass, which makes the profile one that asks for credentials.
    // That keeps IV_AUTO_SESS out of the result unless a row leaves the line away on purpose.
    const std::vector<PeerInfoCase> cases = {
        {"nothing to say", profile("auth-user-pass\n"), none, ""},
        {"IPv6 off", profile("auth-user-pass\n"), [](auto& c) { c.ipv6 = IPv6Setting(IPv6Setting::NO); },
         "IV_IPv6=0\n"},
        {"IPv6 on", profile("auth-user-pass\n"), [](auto& c) { c.ipv6 = IPv6Setting(IPv6Setting::YES); },
         "IV_IPv6=1\n"},
        {"GUI version and SSO methods", profile("auth-user-pass\n"),
         [](auto& c) {
             c.gui_version = "Quor 2.1 (mac)";
             c.sso_methods = "webauth,openurl";
         },
         "IV_GUI_VER=Quor 2.1 (mac)\nIV_SSO=webauth,openurl\n"},
        {"extra peer info from the application's records, duplicates kept", profile("auth-user-pass\n"),
         [](auto& c) {
             // IV_A is given twice and both lines are expected, in the order given: the set
             // behaves as a list, not as a map.
             c.extra_peer_info = PeerInfo::Set::new_from_foreign_set(
                 std::vector<TestKeyValue>{{"IV_A", "1"}, {"UV_B", "two words"}, {"IV_A", "3"}});
         },
         "IV_A=1\nUV_B=two words\nIV_A=3\n"},
        {"platform version without push-peer-info is not sent", profile("auth-user-pass\n"),
         [](auto& c) {
             // Both values are set in the config, yet nothing is sent. Without push-peer-info in
             // the profile they stay out of the peer information.
             c.platform_version = "14.2";
             c.hw_addr_override = "aa:bb:cc:dd:ee:ff";
         },
         ""},
        {"push-peer-info: gateway hardware address, library and platform",
         profile("auth-user-pass\npush-peer-info\n"), [](auto& c) { c.platform_version = "14.2"; },
         "IV_HWADDR=02:11:22:33:44:55\nIV_SSL=$SSL\nIV_PLAT_VER=14.2\n"},
        {"push-peer-info with a hardware address override", profile("auth-user-pass\npush-peer-info\n"),
         [](auto& c) { c.hw_addr_override = "aa:bb:cc:dd:ee:ff"; }, "IV_HWADDR=aa:bb:cc:dd:ee:ff\nIV_SSL=$SSL\n"},
        {"push-peer-info through setenv", profile("auth-user-pass\nsetenv PUSH_PEER_INFO\n"), none,
         "IV_HWADDR=02:11:22:33:44:55\nIV_SSL=$SSL\n"},
        {"every part in its order",
         profile("push-peer-info\nsetenv UV_CLIENT_ID 12345\nsetenv UV_ROLE admin\n"),
         [](auto& c) {
             // The profile has no auth-user-pass line, so it counts as autologin and
             // IV_AUTO_SESS=1 appears. The assignments are not in output order; the expected text
             // shows the order the client uses: application settings and extra records, then the
             // profile's UV_ values, then the GUI and SSO entries, and last the part that
             // push-peer-info unlocks.
             c.ipv6 = IPv6Setting(IPv6Setting::YES);
             c.autologin_sessions = true;
             c.extra_peer_info = PeerInfo::Set::new_from_foreign_set(std::vector<TestKeyValue>{{"IV_X", "x"}});
             c.gui_version = "gui";
             c.sso_methods = "webauth";
             c.hw_addr_override = "override";
             c.platform_version = "13.1";
         },
         "IV_IPv6=1\nIV_AUTO_SESS=1\nIV_X=x\nUV_CLIENT_ID=12345\nUV_ROLE=admin\nIV_GUI_VER=gui\nIV_SSO=webauth\n"
         "IV_HWADDR=override\nIV_SSL=$SSL\nIV_PLAT_VER=13.1\n"},
        {"autologin sessions need an autologin profile", profile("auth-user-pass\n"),
         [](auto& c) { c.autologin_sessions = true; }, ""},
    };
    for (const PeerInfoCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClientOptions::Config config = base_config();
        c.configure(config);
        ClientOptions::Ptr co = build(c.text, config);
        // The set exists even when there is nothing to say, so its users can call to_string()
        // without a null check and get an empty text.
        ASSERT_TRUE(co->proto_config_main()->peer_info_extra);
        EXPECT_EQ(co->proto_config_main()->peer_info_extra->to_string(), expand(c.expected));
    }
}

TEST_F(ClientOptionsTest, GatewayIsLookedUpOnlyWhenPeerInfoIsPushed)
{
    // Any lookup would now fail, which turns the first build into proof that none is attempted: it
    // must not throw, and the request count must stay 0.
    script.fail_routing_socket = true;
    platform::set_darwin_net_script(script);
    EXPECT_NO_THROW(build(profile("auth-user-pass\n")));
    EXPECT_EQ(platform::route_requests_written(), 0);

    // Once the profile asks for peer information, a failing routing socket stops construction
    // instead of silently dropping the hardware address.
    EXPECT_EQ(test::error_of([&] { build(profile("auth-user-pass\npush-peer-info\n")); }),
              "route_gateway_error: GDG: socket #1 failed");

    // A route answer without an interface leaves the hardware address out.
    script.fail_routing_socket = false;
    // The socket opens again but has no reply queued. The request is still written, hence the
    // count of 1 below, and the client carries on without IV_HWADDR.
    script.route_replies = std::vector<Bytes>{};
    platform::set_darwin_net_script(script);
    ClientOptions::Ptr co = build(profile("auth-user-pass\npush-peer-info\n"));
    EXPECT_EQ(co->proto_config_main()->peer_info_extra->to_string(), expand("IV_SSL=$SSL\n"));
    EXPECT_EQ(platform::route_requests_written(), 1);
}

TEST_F(ClientOptionsTest, PeerInfoSetFromForeignRecordsKeepsOrder)
{
    EXPECT_EQ(PeerInfo::Set::new_from_foreign_set(std::vector<TestKeyValue>{})->to_string(), "");
    PeerInfo::Set::Ptr s =
        PeerInfo::Set::new_from_foreign_set(std::vector<TestKeyValue>{{"B", "2"}, {"A", "1"}, {"B", ""}});
    // Records are neither sorted nor merged, and an empty value still produces its line, "B=".
    EXPECT_EQ(s->to_string(), "B=2\nA=1\nB=\n");
    // The caller holds the only reference; a higher count would mean that the factory function
    // kept one.
    EXPECT_EQ(s->use_count(), 1);
}

TEST(IPv6Setting, ParsesExactWordsOnly)
{
    EXPECT_EQ(IPv6Setting::parse("no")(), IPv6Setting::NO);
    EXPECT_EQ(IPv6Setting::parse("yes")(), IPv6Setting::YES);
    EXPECT_EQ(IPv6Setting::parse("default")(), IPv6Setting::DEFAULT);
    EXPECT_EQ(IPv6Setting()(), IPv6Setting::DEFAULT);
    EXPECT_EQ(IPv6Setting::parse("no").to_string(), "no");
    // Each entry is one slip away from a valid word: letter case, an outer space, a number, or
    // nothing at all. The error quotes the input, so stray spaces remain visible in the message.
    for (const char* bad : {"No", "YES", "", " yes", "1", "default "})
        EXPECT_EQ(test::error_of([&] { IPv6Setting::parse(bad); }),
                  std::string("IPv6Setting: unrecognized setting: '") + bad + "'");
}

TEST_F(ClientOptionsTest, RelayModeHasItsOwnSettings)
{
    ClientOptions::Ptr plain = build(profile(""));
    EXPECT_FALSE(plain->proto_config_relay());
    // Without relay settings a relay attempt uses the main ones.
    EXPECT_FALSE(plain->client_config(true)->proto_context_config->relay);

    ClientOptions::Ptr relay = build(profile("relay-mode\n"));
    ASSERT_TRUE(relay->proto_config_relay());
    EXPECT_TRUE(relay->proto_config_relay()->relay);
    // Relay settings are a separate object. Setting the flag on the main one would make ordinary
    // attempts run as relay attempts too.
    EXPECT_FALSE(relay->proto_config_main()->relay);
    EXPECT_TRUE(relay->client_config(true)->proto_context_config->relay);
    // Asked for a second time because each call prepares a new attempt; the relay flag must not be
    // used up by the first.
    EXPECT_TRUE(relay->client_config(true)->proto_context_config->relay);
    EXPECT_FALSE(relay->client_config(false)->proto_context_config->relay);
}

TEST_F(ClientOptionsTest, SessionConfigurationIsFreshPerAttempt)
{
    ClientOptions::Config config = base_config();
    config.echo = true;
    config.info = true;
    config.autologin_sessions = true;
    ClientOptions::Ptr co = build(profile("tcp-queue-limit 100\nroute-nopull\n"), config);
    // Two configurations from the same client stand for two successive attempts. The protocol
    // settings must differ as objects, while the parts compared further down are the client's own
    // and are shared.
    ClientProto::Session::Config::Ptr a = co->client_config(false);
    ClientProto::Session::Config::Ptr b = co->client_config(false);
    ASSERT_TRUE(a->proto_context_config);
    // Compared with the client's master copy as well as with each other: a write through any
    // shared pointer would otherwise reach later attempts.
    EXPECT_NE(a->proto_context_config, co->proto_config_main());
    EXPECT_NE(a->proto_context_config, b->proto_context_config);
    // What one attempt receives from its server stays in that attempt.
    a->proto_context_config->tun_mtu = 1234;
    EXPECT_NE(b->proto_context_config->tun_mtu, 1234u);
    EXPECT_NE(co->proto_config_main()->tun_mtu, 1234u);

    EXPECT_EQ(a->proto_context_options, config.proto_context_options);
    EXPECT_EQ(a->push_base, co->push_base_ptr());
    EXPECT_EQ(a->transport_factory, co->transport_factory_ptr());
    EXPECT_EQ(a->tun_factory, co->tun_factory_ptr());
    EXPECT_EQ(a->cli_stats, config.cli_stats);
    EXPECT_EQ(a->creds, co->creds_ptr());
    // The two holders are compared through their raw pointers, so this checks that both refer to
    // the same filter object.
    EXPECT_EQ(a->pushed_options_filter.get(), co->pushed_options_filter_ptr().get());
    EXPECT_EQ(a->tcp_queue_limit, 100u);
    EXPECT_TRUE(a->echo);
    EXPECT_TRUE(a->info);
    EXPECT_TRUE(a->autologin_sessions); // an autologin profile and the application's setting
    // 262144 bytes is 256 KiB, the ceiling for all options a server may push to one attempt.
    EXPECT_EQ(a->pushed_options_limit.max_bytes(), 262144u);

    // The pushed-option filter drops routes when the profile says "route-nopull".
    EXPECT_TRUE(co->pushed_options_filter_ptr()->filter(Option("ping", "10")));
    EXPECT_FALSE(co->pushed_options_filter_ptr()->filter(Option("route", "10.1.0.0", "255.255.0.0")));
}

TEST_F(ClientOptionsTest, ProtocolSettingsComeFromTheProfileAndTheApplication)
{
    // The client gets a config without any overrides, so the factories and random sources checked
    // below are ones it set up itself.
    ClientOptions::Config config = base_config();
    ClientOptions::Ptr co = build(profile("scramble xormask K\n"), config);
    const ProtoContext::Config& cp = *co->proto_config_main();
    EXPECT_TRUE(cp.defer_data_channel);
    EXPECT_TRUE(cp.tls_factory);
    EXPECT_TRUE(cp.prf_factory);
    EXPECT_TRUE(cp.tls_auth_hmac_factory);
    EXPECT_TRUE(cp.tls_crypt_cipher_factory);
    EXPECT_TRUE(cp.tls_crypt_metadata_source);
    EXPECT_TRUE(cp.rng && cp.rng->is_crypto());
    EXPECT_TRUE(cp.prng);
    // The two generators must be separate objects: rng has to be a cryptographic one, and code
    // that draws from prng should not end up on the same source by accident.
    EXPECT_NE(cp.prng, cp.rng);
    EXPECT_EQ(cp.frame, co->frame_ptr());
    ASSERT_NE(cp.clock, nullptr);
    EXPECT_EQ(cp.scramble.method, SCRAMBLE_XORMASK);
    EXPECT_EQ(co->tunnel_layer()(), Layer::OSI_LAYER_3);
    EXPECT_FALSE(cp.send_credentials); // an autologin profile sends no credentials
    // The only difference from the profile above that matters here is the auth-user-pass line,
    // which is what switches the sending of credentials on.
    EXPECT_TRUE(build(profile("auth-user-pass\n"))->proto_config_main()->send_credentials);
}

TEST_F(ClientOptionsTest, ServerPollTimeoutAndQueueLimit)
{
    // 10 seconds and 64 packets are the defaults when the profile is silent.
    EXPECT_EQ(build(profile(""))->server_poll_timeout_seconds(), 10u);
    EXPECT_EQ(build(profile("server-poll-timeout 5\n"))->server_poll_timeout_seconds(), 5u);
    EXPECT_EQ(build(profile(""))->tcp_queue_limit_packets(), 64u);
    EXPECT_EQ(build(profile("tcp-queue-limit 1\n"))->tcp_queue_limit_packets(), 1u);
    // Both ends of the range are accepted, 1 and 65536. Their neighbours 0 and 65537 are refused
    // in the table of refused profiles.
    EXPECT_EQ(build(profile("tcp-queue-limit 65536\n"))->tcp_queue_limit_packets(), 65536u);
}

TEST_F(ClientOptionsTest, EmbeddedPasswordLocksTheCredentials)
{
    // Two lines in the block mean user name and password. With both given there is nothing left to
    // ask for, which is why the credentials are locked.
    ClientOptions::Ptr co = build(profile(test::inline_block("auth-user-pass", "alice\ns3cret")));
    EXPECT_TRUE(co->creds_are_locked());
    ASSERT_TRUE(co->creds_ptr());
    EXPECT_EQ(co->creds_ptr()->get_username(), "alice");
    EXPECT_EQ(co->creds_ptr()->get_password(), "s3cret");
    EXPECT_TRUE(co->creds_ptr()->get_replace_password_with_session_id());
    EXPECT_TRUE(co->proto_config_main()->send_credentials);

    ClientCreds::Ptr app(new ClientCreds());
    app->set_username("mallory");
    app->set_password("other");
    // Submitting to a locked client is ignored without an error; the values read afterwards are
    // still the embedded ones.
    co->submit_creds(app);
    EXPECT_EQ(co->creds_ptr()->get_username(), "alice");
    EXPECT_EQ(co->creds_ptr()->get_password(), "s3cret");
}

TEST_F(ClientOptionsTest, ApplicationCredentialsGetTheLockedUserName)
{
    // One line only: the name is known but the password is not, so the application still has to
    // supply credentials and nothing is locked.
    ClientOptions::Ptr co = build(profile(test::inline_block("auth-user-pass", "bob")));
    EXPECT_FALSE(co->creds_are_locked());
    EXPECT_EQ(co->locked_username(), "bob");
    EXPECT_EQ(co->creds_ptr()->get_username(), "bob"); // the empty set-up credentials

    ClientCreds::Ptr nameless(new ClientCreds());
    nameless->set_password("pw");
    co->submit_creds(nameless);
    // The client keeps the very object it was handed and fills in the missing name there, so the
    // application's own pointer sees "bob" as well.
    EXPECT_EQ(co->creds_ptr(), nameless);
    EXPECT_EQ(co->creds_ptr()->get_username(), "bob");

    ClientCreds::Ptr named(new ClientCreds());
    named->set_username("carol");
    co->submit_creds(named);
    // The name from the profile only fills a gap. Credentials that already carry a name keep it.
    EXPECT_EQ(co->creds_ptr()->get_username(), "carol");

    // A null pointer is ignored and the earlier credentials stay, so creds_ptr() does not become
    // null through this call.
    co->submit_creds(ClientCreds::Ptr());
    EXPECT_EQ(co->creds_ptr(), named);
}

TEST_F(ClientOptionsTest, AutologinSessionsLockEmptyCredentialsThatTakeTheSessionId)
{
    ClientOptions::Config config = base_config();
    config.autologin_sessions = true;
    ClientOptions::Ptr co = build(profile(""), config);
    EXPECT_TRUE(co->autologin_sessions_enabled());
    EXPECT_TRUE(co->creds_are_locked());
    EXPECT_TRUE(co->creds_ptr()->get_replace_password_with_session_id());
    // An autologin profile normally sends no credentials, but session ids travel in the password
    // field. With autologin sessions on, sending has to be enabled even though name and password
    // start out empty.
    EXPECT_TRUE(co->proto_config_main()->send_credentials);
}

TEST_F(ClientOptionsTest, PushBaseHoldsTheProfilesRoutingOptions)
{
    const std::string lines = "route 10.1.0.0 255.255.0.0\nroute 10.2.0.0 255.255.0.0\nroute-ipv6 fd00::/64\n"
                              "redirect-gateway def1\ndhcp-option DNS 10.0.0.53\nredirect-dns\ninactive 300\n"
                              "route-metric 50\n";
    ClientOptions::Ptr co = build(profile(lines));
    const PushOptionsBase& pb = *co->push_base_ptr();
    // Five entries: two route lines plus one each of route-ipv6, redirect-gateway and dhcp-option.
    // Repeated directives are all kept, in profile order.
    ASSERT_EQ(pb.multi_options.size(), 5u);
    EXPECT_EQ(pb.multi_options[0].printable_directive(), "route");
    EXPECT_EQ(pb.multi_options.get_index_ptr("route")->size(), 2u);
    EXPECT_TRUE(pb.multi_options.exists("route-ipv6"));
    EXPECT_TRUE(pb.multi_options.exists("redirect-gateway"));
    EXPECT_TRUE(pb.multi_options.exists("dhcp-option"));
    // The remaining three of the eight lines land in the other list, so each line is filed exactly
    // once.
    ASSERT_EQ(pb.merge_options.size(), 3u);
    EXPECT_TRUE(pb.merge_options.exists("redirect-dns"));
    EXPECT_TRUE(pb.merge_options.exists("inactive"));
    EXPECT_TRUE(pb.merge_options.exists("route-metric"));
    // Absent because the IPv6 setting was left at its default; the next test shows when it is
    // added.
    EXPECT_FALSE(pb.merge_options.exists("block-ipv6"));
}

TEST_F(ClientOptionsTest, IPv6OffBlocksIPv6UnlessTheProfileSaysSo)
{
    ClientOptions::Config config = base_config();
    config.ipv6 = IPv6Setting(IPv6Setting::NO);
    const ClientOptions::Ptr added = build(profile(""), config);
    ASSERT_TRUE(added->push_base_ptr()->merge_options.exists("block-ipv6"));
    // The added option consists of the directive alone, so its size is 1, the same form a bare
    // "block-ipv6" line in a profile has.
    EXPECT_EQ(added->push_base_ptr()->merge_options.get("block-ipv6").size(), 1u);

    const ClientOptions::Ptr own = build(profile("block-ipv6\n"), config);
    // Here the size is that of the whole list: the profile's own line is found and no second one
    // is added beside it.
    EXPECT_EQ(own->push_base_ptr()->merge_options.size(), 1u);

    config.ipv6 = IPv6Setting(IPv6Setting::DEFAULT);
    EXPECT_FALSE(build(profile(""), config)->push_base_ptr()->merge_options.exists("block-ipv6"));
}

TEST_F(ClientOptionsTest, LogsTheOptionsNothingUsed)
{
    test::CollectingLog log;
    // Declared after the log it points to, so it is destroyed first and never refers to a dead
    // object.
    Log::Context ctx(&log);
    // The returned client is dropped at once, because only the text logged during its lifetime
    // matters.
    build(profile("my-own-directive 1\n"));
    EXPECT_NE(log.text().find("UNUSED OPTIONS"), std::string::npos);
    EXPECT_NE(log.text().find("my-own-directive"), std::string::npos);
}

namespace {

// Server-mode TLS settings need DH parameters; these are the RFC 3526 2048-bit group.
std::string dh_block()
{
    static const unsigned char p_bin[] = MBEDTLS_DHM_RFC3526_MODP_2048_P_BIN;
    // Encodes one DER element as tag, length and body. Bodies under 128 bytes take a single length
    // byte. Longer ones take 0x82, meaning that two length bytes follow with the high byte first,
    // which covers bodies up to 65535 bytes.
    auto tlv = [](unsigned char tag, const std::vector<unsigned char>& body) {
        std::vector<unsigned char> out{tag};
        if (body.size() < 128)
            out.push_back(static_cast<unsigned char>(body.size()));
        else
        {
            out.push_back(0x82);
            // Example: the prime with its leading zero is 257 bytes long, 0x0101, so the length is
            // written as 82 01 01.
            out.push_back(static_cast<unsigned char>(body.size() >> 8));
            out.push_back(static_cast<unsigned char>(body.size() & 0xFF));
        }
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    std::vector<unsigned char> p(sizeof(p_bin) + 1, 0); // a leading zero keeps the INTEGER positive
    std::copy(p_bin, p_bin + sizeof(p_bin), p.begin() + 1);
    std::vector<unsigned char> body = tlv(0x02, p);
    // The braces give a one-byte body holding the value 2, the generator, so this element is 02 01
    // 02.
    const std::vector<unsigned char> g = tlv(0x02, {2});
    body.insert(body.end(), g.begin(), g.end());
    // Tag 0x30 wraps both integers in one SEQUENCE. Its body is 261 bytes for the prime and 3 for
    // the generator, 264 in all, written as 82 01 08.
    return test::inline_block("dh", test::pem_block("DH PARAMETERS", tlv(0x30, body)));
}

// One row of the refusal table. The error text is compared as a whole, so changing the wording of
// a message means changing its row too.
struct ErrorCase
{
    const char* name;
    std::string text;
    std::function<void(ClientOptions::Config&)> configure;
    std::string error;
};

} // namespace

TEST_F(ClientOptionsTest, RefusedProfilesWithTheirTexts)
{
    // The config stores only a pointer to this object, which is why it is a local of the test that
    // outlives every client built in the loop.
    struct NoOverride : RemoteList::RemoteOverride
    {
        // Returns no remote at all, so the client has to notice the null item and refuse instead
        // of using it.
        RemoteList::Item::Ptr get() override { return RemoteList::Item::Ptr(); }
    } no_override;
    const auto none = [](ClientOptions::Config&) {};
    // Several rows rest on small details. A remote without a protocol counts as UDP, so the
    // profile proxy finds no TCP entry. The 17-character timeout would parse as 5 but is refused
    // for its length. In the layer 2 row the profile already says "dev tun", and the later "dev
    // tap" is the one that takes effect. The server row is written without the profile() helper
    // because that always adds "client".
    const std::vector<ErrorCase> cases = {
        {"DCO", profile(""), [](auto& c) { c.dco = true; }, "option_error: DCO not enabled in this build"},
        {"no remote", profile("", ""), none, "option_error: remote option not specified"},
        {"remote override without a remote", profile(""), [&](auto& c) { c.remote_override = &no_override; },
         "option_error: no remote option specified"},
        {"proxy without TCP remotes", profile("", "remote a.example.net 1194 udp\n"),
         [](auto& c) { c.http_proxy_options = app_proxy(); },
         "option_error: cannot connect via TCP-based proxy because no TCP server entries exist in profile"},
        {"profile proxy without TCP remotes", profile("http-proxy p.example.net 8080\n", "remote a.example.net 1194\n"),
         none, "option_error: cannot connect via TCP-based proxy because no TCP server entries exist in profile"},
        {"static key", profile("secret " + std::string("key.txt") + "\n"), none,
         "option_error: sorry, static key encryption mode (non-SSL/TLS) is not supported"},
        {"fragment", profile("fragment 1300\n"), none,
         "option_error: sorry, 'fragment' directive is not supported, nor is connecting to a server that uses "
         "'fragment' directive"},
        {"server profile", "dev tun\nremote a.example.net 1194\n" + ec_blocks() + dh_block(), none,
         "option_error: only client configuration supported"},
        {"server-poll-timeout not a number", profile("server-poll-timeout 5s\n"), none,
         "number_parse_exception: server-poll-timeout"},
        {"server-poll-timeout without a value", profile("server-poll-timeout\n"), none,
         "option_error: option 'server-poll-timeout' must have at least 2 arguments"},
        {"server-poll-timeout of 17 characters", profile("server-poll-timeout 00000000000000005\n"), none,
         "option_error: option 'server-poll-timeout' is too long"},
        {"tcp-queue-limit 0", profile("tcp-queue-limit 0\n"), none,
         "option_error: option 'tcp-queue-limit'[1] must be in the range [1,65536]"},
        {"tcp-queue-limit too big", profile("tcp-queue-limit 65537\n"), none,
         "option_error: option 'tcp-queue-limit'[1] must be in the range [1,65536]"},
        {"tun-mtu too small", profile("tun-mtu 575\n"), none,
         "option_error: option 'tun-mtu'[1] must be in the range [576,65535]"},
        {"layer 2", profile("dev tap\n"), none, "option_error: proto_option_error: TAP mode is not supported"},
    };
    for (const ErrorCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ClientOptions::Config config = base_config();
        c.configure(config);
        // Construction itself must throw; there is no later step at which these profiles would be
        // refused. The expected text starts with the exception's name, so a different exception
        // type fails the row even if its message matches.
        EXPECT_EQ(test::error_of([&] { build(c.text, config); }), c.error);
    }
}

TEST_F(ClientOptionsTest, ReconnectNotifyAnswersPauseOnTimeout)
{
    // The config takes a plain pointer to this object. It is declared before the config and the
    // client that use it, and so is destroyed after both.
    struct Notify : ReconnectNotify
    {
        bool pause_on_connection_timeout() override { return true; }
    } notify;
    // Without a notifier the answer is false, so a connection timeout does not pause the client
    // unless the application asks for it.
    EXPECT_FALSE(build(profile(""))->pause_on_connection_timeout());
    ClientOptions::Config config = base_config();
    config.reconnect_notify = &notify;
    config.conn_timeout = 30;
    config.retry_on_auth_failed = true;
    ClientOptions::Ptr co = build(profile(""), config);
    EXPECT_TRUE(co->pause_on_connection_timeout());
    EXPECT_EQ(co->conn_timeout_seconds(), 30);
    EXPECT_TRUE(co->retry_on_auth_failed_enabled());
    EXPECT_EQ(co->stats(), config.cli_stats);
}
