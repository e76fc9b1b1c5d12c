// Profile evaluation over realistic profiles: the summary the application shows, the
// protocol settings, the options string and peer information the server receives, and
// the exact failure texts.

#include "core/client/parse_client_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/foundation/unicode.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"
#include "tests/support/test_helpers.hpp"

using namespace quor;
using test::inline_block;

namespace {

const std::string& ec_blocks()
{
    static const std::string b = test::pki_blocks(test::profile_pki_ec());
    return b;
}

// A client profile with one remote and the EC PKI inline, plus the given lines.
std::string with_pki(const std::string& lines)
{
    return "client\ndev tun\nremote vpn.example.net 1194 udp\n" + lines + ec_blocks();
}

ParseClientConfig evaluate(const std::string& text, OptionList::KeyValueList* kvl = nullptr)
{
    OptionList options;
    return ParseClientConfig::parse(text, kvl, options);
}

OptionList::KeyValueList key_values(std::vector<std::pair<std::string, std::string>> pairs)
{
    OptionList::KeyValueList kvl;
    for (auto& [k, v] : pairs)
        kvl.emplace_back(new OptionList::KeyValue(k, v));
    return kvl;
}

// What the server would receive from a connection made from this evaluation.
struct Wire
{
    std::string options_string;
    std::string peer_info;
};

Wire wire_of(const ParseClientConfig& cc)
{
    ProtoContext::Config c(*cc.protoConfig());
    c.data_channel.set_factory(CryptoDCFactory::Ptr(new CryptoDCSelect<MbedTLSCryptoAPI>(
        frame_init(true, 0, 1250, false), SessionStats::Ptr(new SessionStats), RandomAPI::Ptr())));
    c.protocol = cc.remoteList()->get_item(0).protocol;
    c.peer_info_extra = cc.peerInfoUV();
    return Wire{c.options_string(), c.peer_info_string()};
}

const std::string IV_FIXED = "IV_VER=3.6.1\nIV_PLAT=mac\nIV_NCP=2\nIV_TCPNL=1\nIV_PROTO=22\n";

} // namespace

TEST(ParseClientConfig, TypicalProfileSummary)
{
    const ParseClientConfig cc = evaluate(test::typical_profile());
    ASSERT_FALSE(cc.error()) << cc.message();
    EXPECT_EQ(cc.message(), "");
    EXPECT_EQ(cc.profileName(), "vpn1.example.net");
    EXPECT_EQ(cc.friendlyName(), "Quor Frankfurt");
    EXPECT_EQ(cc.lockedUsername(), "");
    EXPECT_FALSE(cc.autologin()); // auth-user-pass without lines asks the user
    EXPECT_TRUE(cc.allowPasswordSave());
    EXPECT_TRUE(cc.clientCertEnabled());
    EXPECT_FALSE(cc.externalPki());
    EXPECT_FALSE(cc.privateKeyPasswordRequired());
    EXPECT_FALSE(cc.hasEmbeddedPassword());
    EXPECT_TRUE(cc.pushPeerInfo());
    EXPECT_EQ(cc.devName(), "tun");
    EXPECT_EQ(cc.firstRemote().host, "vpn1.example.net");
    EXPECT_EQ(cc.firstRemote().port, "1194");
    EXPECT_EQ(cc.firstRemote().proto, "udp");
    EXPECT_EQ(cc.remoteList()->size(), 3u);
    EXPECT_EQ(cc.scramble().method, SCRAMBLE_OBFUSCATE);
    EXPECT_EQ(cc.scramble().key, "quor-wire-key");
    EXPECT_EQ(cc.scramble().key_length, 13u);
    ASSERT_TRUE(cc.tlsConfig());
    ASSERT_TRUE(cc.protoConfig());
    EXPECT_TRUE(cc.protoConfig()->tls_crypt_enabled());
    EXPECT_EQ(cc.protoConfig()->data_channel.cipher(), CryptoAlgs::AES_256_GCM);
    EXPECT_EQ(cc.protoConfig()->tun_mtu, 1500u);
    EXPECT_EQ(cc.protoConfig()->mss_parms.mssfix, 1450u);
    EXPECT_EQ(cc.protoConfig()->keepalive_ping.raw(), 10u * 1024);

    const Wire w = wire_of(cc);
    EXPECT_EQ(w.options_string, "V4,dev-type tun,link-mtu 1521,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,"
                                "auth [null-digest],keysize 256,key-method 2,tls-client");
    EXPECT_EQ(w.peer_info, IV_FIXED + "IV_CIPHERS=AES-256-GCM:AES-128-GCM\nUV_CLIENT_ID=12345\n");
}

TEST(ParseClientConfig, SummaryOfProfileForms)
{
    const test::ProfilePKI& pki = test::profile_pki_ec();
    const std::string two_lines = inline_block("auth-user-pass", "alice\nwonderland");
    struct Case
    {
        std::string what;
        std::string profile;
        std::string locked_user;
        bool autologin;
        bool allow_password_save;
        bool external_pki;
        bool key_password;
        bool tls_config;
        std::string profile_name = "vpn.example.net";
        std::string embedded_password = "";
    } cases[] = {
        {"plain", with_pki(""), "", true, false, false, false, true},
        {"auth-user-pass alone", with_pki("auth-user-pass\n"), "", false, true, false, false, true},
        {"embedded credentials", with_pki("allow-password-save 1\n" + two_lines), "alice", true, false, false, false,
         true, "vpn.example.net", "wonderland"},
        {"user name only", with_pki(inline_block("auth-user-pass", "bob")), "bob", false, true, false, false, true},
        // The TLS settings still want a certificate: a profile without one only passes the check.
        {"no client certificate", "remote vpn.example.net\n" + inline_block("ca", pki.ca), "", true, false, true, false,
         false},
        {"client-cert-not-required", "remote vpn.example.net\nclient-cert-not-required\n" + inline_block("ca", pki.ca),
         "", true, false, false, false, false},
        // Client certificates off: no external key, so the key is still looked at.
        {"setenv CLIENT_CERT 0",
         "remote vpn.example.net\nsetenv CLIENT_CERT 0\n" + inline_block("key", pki.encrypted_key), "", true, false,
         false, true, false},
        {"no cert: external key, not examined",
         "remote vpn.example.net\n" + inline_block("ca", pki.ca) + inline_block("key", pki.encrypted_key), "", true,
         false, true, false, false},
        {"encrypted EC key",
         "remote vpn.example.net\n" + inline_block("ca", pki.ca) + inline_block("cert", pki.cert)
             + inline_block("key", pki.encrypted_key),
         "", true, false, false, true, false},
        {"encrypted RSA key",
         "remote vpn.example.net\n" + inline_block("ca", pki.ca) + inline_block("cert", pki.cert)
             + inline_block("key", test::profile_pki_rsa().encrypted_key),
         "", true, false, false, true, false},
        {"PKCS#8 encrypted key",
         "remote vpn.example.net\n" + inline_block("cert", pki.cert)
             + inline_block("key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----"),
         "", true, false, false, true, false},
        {"EXTERNAL_PKI meta option", "# OVPN_ACCESS_SERVER_EXTERNAL_PKI=1\n" + with_pki(""), "", false, true, true,
         false, true},
        {"AUTOLOGIN=TRUE with auth-user-pass", "# OVPN_ACCESS_SERVER_AUTOLOGIN=TRUE\n" + with_pki("auth-user-pass\n"),
         "", true, false, false, false, true},
        {"AUTOLOGIN=0", "# OVPN_ACCESS_SERVER_AUTOLOGIN=0\n" + with_pki(""), "", false, true, false, false, true},
        {"meta USERNAME and PROFILE",
         "# OVPN_ACCESS_SERVER_USERNAME=carol\n# OVPN_ACCESS_SERVER_PROFILE=work/extra\n" + with_pki(""), "carol", true,
         false, false, false, true, "work"},
        {"setenv USERNAME, auth-user-pass wins", with_pki("setenv USERNAME dave\n" + two_lines), "alice", true, false,
         false, false, true, "vpn.example.net", "wonderland"},
        {"setenv ALLOW_PASSWORD_SAVE 0", with_pki("auth-user-pass\nsetenv ALLOW_PASSWORD_SAVE 0\n"), "", false, false,
         false, false, true},
        {"no ca: TLS settings refused",
         "remote vpn.example.net\n" + inline_block("cert", pki.cert) + inline_block("key", pki.key), "", true, false,
         false, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const ParseClientConfig cc = evaluate(c.profile);
        ASSERT_FALSE(cc.error()) << cc.message();
        EXPECT_EQ(cc.lockedUsername(), c.locked_user);
        EXPECT_EQ(cc.autologin(), c.autologin);
        EXPECT_EQ(cc.allowPasswordSave(), c.allow_password_save);
        EXPECT_EQ(cc.externalPki(), c.external_pki);
        EXPECT_EQ(cc.privateKeyPasswordRequired(), c.key_password);
        EXPECT_EQ(bool(cc.tlsConfig()), c.tls_config);
        EXPECT_EQ(cc.profileName(), c.profile_name);
        EXPECT_EQ(cc.hasEmbeddedPassword(), !c.embedded_password.empty());
        EXPECT_EQ(cc.embeddedPassword(), c.embedded_password);
    }
}

TEST(ParseClientConfig, ImpliedDirectivesAndSetenvOpt)
{
    OptionList options;
    ParseClientConfig::parse("", nullptr, options);
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].render(0), "client");
    EXPECT_EQ(options[1].render(0), "dev tun");

    const ParseClientConfig tap = ParseClientConfig::parse("dev tap\nremote h", nullptr, options);
    EXPECT_EQ(options.size(), 3u);
    EXPECT_EQ(options.get("dev").render(0), "dev tap");
    EXPECT_EQ(tap.message(), "ERR_PROFILE_OPTION: option_error: proto_option_error: TAP mode is not supported");

    ParseClientConfig::parse("setenv opt route-delay 5\nsetenv opt\nremote h\n", nullptr, options);
    EXPECT_EQ(options[0].render(0), "route-delay 5");
    EXPECT_EQ(options[1].render(0), "setenv opt");
}

TEST(ParseClientConfig, ServerListFromSetenvAndHostList)
{
    const std::string profile = with_pki("setenv SERVER host/Name\nsetenv SERVER a/b/c\nsetenv SERVER plain\n"
                                         "setenv SERVER host/\nsetenv SERVER /Name\n"
                                         "# OVPN_ACCESS_SERVER_HOST_LIST_START\n"
                                         "# one.example.net\n# \n# two.example.net\r\n"
                                         "# OVPN_ACCESS_SERVER_HOST_LIST_STOP\n");
    const ParseClientConfig cc = evaluate(profile);
    ASSERT_FALSE(cc.error()) << cc.message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : cc.serverList())
        got.emplace_back(e.server, e.friendlyName);
    const std::vector<std::pair<std::string, std::string>> expected = {{"host", "Name"},
                                                                       {"a", "b/c"},
                                                                       {"plain", "plain"},
                                                                       {"one.example.net", "one.example.net"},
                                                                       {"two.example.net", "two.example.net"}};
    EXPECT_EQ(got, expected);
}

TEST(ParseClientConfig, ServerListStopsAt4096Entries)
{
    // More entries than a profile's budget allows, so the list is built directly.
    OptionList options;
    options.push_back(Option("client"));
    options.push_back(Option("dev", "tun"));
    options.push_back(Option("remote", "vpn.example.net"));
    for (int i = 0; i < 4000; ++i)
        options.push_back(Option("setenv", "SERVER", "s" + std::to_string(i)));
    std::string hosts;
    for (int i = 0; i < 200; ++i)
        hosts += "h" + std::to_string(i) + "\n";
    options.push_back(Option("HOST_LIST", hosts));
    options.update_map();
    const ParseClientConfig cc(options);
    ASSERT_FALSE(cc.error()) << cc.message();
    ASSERT_EQ(cc.serverList().size(), 4096u);
    EXPECT_EQ(cc.serverList()[3999].server, "s3999");
    EXPECT_EQ(cc.serverList().back().server, "h95");
}

TEST(ParseClientConfig, UserVariablesBecomePeerInformationOnlyWhenAsked)
{
    const std::string uv = "setenv UV_ID 7\nsetenv UV_ \nsetenv UV_A-B x\nsetenv UV_EMPTY\nsetenv UV_TAB \"a\tb\"\n"
                           "setenv UV_SPACE \"a b\"\n";
    const ParseClientConfig off = evaluate(with_pki(uv));
    ASSERT_FALSE(off.error()) << off.message();
    EXPECT_FALSE(off.peerInfoUV());

    for (const std::string ask : {"push-peer-info\n", "setenv PUSH_PEER_INFO\n"})
    {
        SCOPED_TRACE(ask);
        const ParseClientConfig on = evaluate(with_pki(uv + ask));
        ASSERT_FALSE(on.error()) << on.message();
        ASSERT_TRUE(on.peerInfoUV());
        EXPECT_EQ(on.peerInfoUV()->to_string(), "UV_ID=7\nUV_EMPTY=\nUV_SPACE=a b\n");
        EXPECT_EQ(wire_of(on).peer_info,
                  IV_FIXED
                      + "IV_CIPHERS=AES-256-GCM:AES-128-GCM:BF-CBC\nUV_ID=7\nUV_EMPTY=\nUV_SPACE=a b\nIV_BS64DL=1\n");
    }
}

TEST(ParseClientConfig, ServerLockedProfileEndsTheEvaluationAtOnce)
{
    const ParseClientConfig cc =
        evaluate("setenv USERNAME early\nsetenv GENERIC_CONFIG 1\nsetenv USERNAME late\ncipher BOGUS\n");
    EXPECT_TRUE(cc.error());
    EXPECT_EQ(cc.message(), "ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED: server locked profiles are currently unsupported");
    EXPECT_EQ(cc.lockedUsername(), "early");
    EXPECT_FALSE(cc.protoConfig());
}

TEST(ParseClientConfig, FailuresCarryTheirTexts)
{
    const std::string ok = "remote vpn.example.net\n";
    struct Case
    {
        std::string profile;
        std::string message;
    } cases[] = {
        {std::string(0x40000, '#'), "ERR_PROFILE_GENERIC: option_error: profile is too large"},
        {ok + std::string(600, 'x'), "ERR_PROFILE_GENERIC: option_error: line 2 is too long"},
        {ok + "<ca>\nAAA\n", "ERR_PROFILE_GENERIC: option_error: option <ca> was not properly closed out"},
        {ok + "<ca> extra\n</ca>\n", "ERR_PROFILE_GENERIC: option_error: line 2: option <<ca>> is followed by "
                                     "extraneous text"},
        {ok + "setenv CLIENT_CERT maybe",
         "ERR_PROFILE_OPTION: option_error: setenv CLIENT_CERT: parameter must be 0 or 1"},
        {ok + "setenv ALLOW_PASSWORD_SAVE", "ERR_PROFILE_OPTION: option_error: option 'setenv' must have at least 3 "
                                            "arguments"},
        {ok + "allow-password-save yes", "ERR_PROFILE_OPTION: option_error: allow-password-save: parameter must be 0 "
                                         "or 1"},
        {ok + "scramble", "ERR_PROFILE_OPTION: option_error: option 'scramble' must have at least 2 arguments"},
        {ok + "scramble obfuscate", "ERR_PROFILE_OPTION: option_error: option 'scramble' must have at least 3 "
                                    "arguments"},
        {ok + "scramble " + std::string(101, 'm'), "ERR_PROFILE_OPTION: option_error: option 'scramble' is too long"},
        {ok + "auth-user-pass a b", "ERR_PROFILE_GENERIC: creds_error: auth-user-pass : credentials option incorrectly "
                                    "specified"},
        {ok + "static-challenge", "ERR_PROFILE_OPTION: option_error: option 'static-challenge' must have at least 2 "
                                  "arguments"},
        {"dev tun", "ERR_PROFILE_OPTION: option_error: remote option not specified"},
        {ok + "cipher BOGUS", "ERR_PROFILE_GENERIC: crypto_alg: BOGUS: not found"},
        {ok + "tls-auth nonsense", "ERR_PROFILE_GENERIC: static_key_parse_error"},
        {ok + "dev-type tap", "ERR_PROFILE_OPTION: option_error: proto_option_error: TAP mode is not supported"},
        {ok + "tun-mtu 100", "ERR_PROFILE_OPTION: option_error: option 'tun-mtu'[1] must be in the range [576,65535]"},
        {"# OVPN_ACCESS_SERVER_HOST_LIST_START\n# " + std::string(257, 'h') + "\n# OVPN_ACCESS_SERVER_HOST_LIST_STOP\n"
             + ok,
         "ERR_PROFILE_OPTION: option_error: HOST_LIST server is too long"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        const ParseClientConfig cc = evaluate(c.profile);
        EXPECT_TRUE(cc.error());
        EXPECT_EQ(cc.message(), c.message);
    }
}

TEST(ParseClientConfig, FieldsSetBeforeAFailureKeepTheirValues)
{
    const ParseClientConfig cc = evaluate("setenv USERNAME erin\nsetenv FRIENDLY_NAME Home\nscramble reverse\n");
    EXPECT_TRUE(cc.error());
    EXPECT_EQ(cc.message(), "ERR_PROFILE_OPTION: option_error: remote option not specified");
    EXPECT_EQ(cc.lockedUsername(), "erin");
    EXPECT_EQ(cc.friendlyName(), "Home");
    EXPECT_EQ(cc.scramble().method, SCRAMBLE_REVERSE);
}

TEST(ParseClientConfig, UnprintableBytesInMessagesAreReplaced)
{
    const ParseClientConfig cc = evaluate("remote h\ncipher " + std::string(100, 'Z') + "\x01\xff");
    ASSERT_TRUE(cc.error());
    EXPECT_EQ(cc.message(), "ERR_PROFILE_GENERIC: crypto_alg: " + std::string(100, 'Z') + "??: not found");

    EXPECT_LE(Unicode::utf8_length(cc.message()), ParseClientConfig::MAX_MESSAGE_CHARS + 3);
}

TEST(ParseClientConfig, KeyValueSettingsJoinTheProfile)
{
    OptionList::KeyValueList kvl = key_values({{"remote.2", "second.example.net 1195"},
                                               {"remote.1", "first.example.net 443 tcp"},
                                               {"cipher", "AES-128-GCM"},
                                               {"FRIENDLY_NAME", "Settings Name"},
                                               {"auth-user-pass", "frank\\nfrank-pass"}});
    OptionList options;
    const ParseClientConfig cc = ParseClientConfig::parse("client\ndev tun\n" + ec_blocks(), &kvl, options);
    ASSERT_FALSE(cc.error()) << cc.message();
    EXPECT_EQ(kvl[0]->key, "FRIENDLY_NAME"); // sorted in place
    EXPECT_EQ(cc.firstRemote().host, "first.example.net");
    EXPECT_EQ(cc.firstRemote().port, "443");
    EXPECT_EQ(cc.firstRemote().proto, "tcp-client");
    EXPECT_EQ(cc.profileName(), "first.example.net");
    EXPECT_EQ(cc.friendlyName(), "Settings Name");
    EXPECT_EQ(cc.lockedUsername(), "frank");
    EXPECT_EQ(cc.embeddedPassword(), "frank-pass");
    EXPECT_EQ(wire_of(cc).options_string, "V4,dev-type tun,link-mtu 1523,tun-mtu 1500,proto TCPv4_CLIENT,"
                                          "cipher AES-128-GCM,auth [null-digest],keysize 128,key-method 2,tls-client");
}

TEST(ParseClientConfig, EveryCipherFamilyAndWrapping)
{
    struct Case
    {
        std::string lines;
        std::string options_string;
        std::string ciphers_line;
        std::string wrapping;
    } cases[] = {
        {"cipher AES-256-CBC\nauth SHA256\n",
         "V4,dev-type tun,link-mtu 1569,tun-mtu 1500,proto UDPv4,cipher AES-256-CBC,auth SHA256,keysize 256,"
         "key-method 2,tls-client",
         "IV_CIPHERS=AES-256-GCM:AES-128-GCM:AES-256-CBC\n", ""},
        {"cipher AES-128-CBC\nauth SHA1\nkey-direction 1\n" + inline_block("tls-auth", test::static_key_file()),
         "V4,dev-type tun,link-mtu 1557,tun-mtu 1500,proto UDPv4,keydir 1,cipher AES-128-CBC,auth SHA1,keysize 128,"
         "tls-auth,key-method 2,tls-client",
         "IV_CIPHERS=AES-256-GCM:AES-128-GCM:AES-128-CBC\n", "  control channel: tls-auth enabled\n"},
        {"cipher AES-256-GCM\n" + inline_block("tls-crypt", test::static_key_file(1)),
         "V4,dev-type tun,link-mtu 1521,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth [null-digest],keysize 256,"
         "key-method 2,tls-client",
         "IV_CIPHERS=AES-256-GCM:AES-128-GCM\n", "  control channel: tls-crypt enabled\n"},
        {"cipher CHACHA20-POLY1305\n" + inline_block("tls-crypt-v2", test::tls_crypt_v2_client_key_file()),
         "V4,dev-type tun,link-mtu 1521,tun-mtu 1500,proto UDPv4,cipher CHACHA20-POLY1305,auth [null-digest],"
         "keysize 256,key-method 2,tls-client",
         "IV_CIPHERS=AES-256-GCM:AES-128-GCM\n", "  control channel: tls-crypt v2 enabled\n"},
        {"",
         "V4,dev-type tun,link-mtu 1541,tun-mtu 1500,proto UDPv4,cipher BF-CBC,auth SHA1,keysize 128,key-method 2,"
         "tls-client",
         "IV_CIPHERS=AES-256-GCM:AES-128-GCM:BF-CBC\n", ""},
        {"cipher none\nauth none\n",
         "V4,dev-type tun,link-mtu 1505,tun-mtu 1500,proto UDPv4,cipher [null-cipher],auth [null-digest],keysize 0,"
         "key-method 2,tls-client",
         "IV_CIPHERS=AES-256-GCM:AES-128-GCM\n", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.options_string);
        const ParseClientConfig cc = evaluate(with_pki(c.lines));
        ASSERT_FALSE(cc.error()) << cc.message();
        const Wire w = wire_of(cc);
        EXPECT_EQ(w.options_string, c.options_string);
        const bool bs64 = c.ciphers_line.ends_with("BF-CBC\n");
        EXPECT_EQ(w.peer_info, IV_FIXED + c.ciphers_line + (bs64 ? "IV_BS64DL=1\n" : ""));
        EXPECT_TRUE(cc.protoConfig()->show_options().ends_with("peer ID: -1\n" + c.wrapping));
    }
}

// Without "client" in the profile the evaluation adds it; the key must be read as the
// client's own key either way, with its wrapped copy to send.
TEST(ParseClientConfig, TlsCryptV2KeyIsTheClientKey)
{
    const ParseClientConfig cc =
        evaluate("dev tun\nremote h\n" + inline_block("tls-crypt-v2", test::tls_crypt_v2_client_key_file(0, 400)));
    ASSERT_FALSE(cc.error()) << cc.message();
    EXPECT_EQ(cc.protoConfig()->tls_key.size(), 256u);
    EXPECT_EQ(cc.protoConfig()->wkc.size(), 400u);
}

TEST(ParseClientConfig, StaticChallengeAndWindowsDriver)
{
    const ParseClientConfig cc =
        evaluate(with_pki("static-challenge \"Enter PIN\" 1\nwindows-driver wintun\nFRIENDLY_NAME Office\n"));
    ASSERT_FALSE(cc.error()) << cc.message();
    EXPECT_EQ(cc.staticChallenge(), "Enter PIN");
    EXPECT_TRUE(cc.staticChallengeEcho());
    EXPECT_EQ(cc.windowsDriver(), "wintun");
    EXPECT_EQ(cc.friendlyName(), "Office");
    EXPECT_FALSE(evaluate(with_pki("static-challenge PIN 2\n")).staticChallengeEcho());
}

TEST(ParseClientConfig, FirstRemoteProtocolTexts)
{
    struct Case
    {
        std::string remote;
        std::string host, port, proto;
    } cases[] = {
        {"remote a.example 1194", "a.example", "1194", "udp"},
        {"remote b.example 443 tcp", "b.example", "443", "tcp-client"},
        {"remote c.example 443 udp6", "c.example", "443", "udp"},
        {"remote d.example 443 tcp6-client", "d.example", "443", "tcp-client"},
        {"proto tcp\nport 8443\nremote e.example", "e.example", "8443", "tcp-client"},
        {"remote f.example 443 tls", "f.example", "443", ""},
        {"<connection>\nremote g.example 1195\n</connection>\nremote h.example", "h.example", "1194", "udp"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.remote);
        OptionList options = test::read_profile("client\ndev tun\n" + c.remote);
        const ParseClientConfig cc(options);
        ASSERT_FALSE(cc.error()) << cc.message();
        EXPECT_EQ(cc.firstRemote().host, c.host);
        EXPECT_EQ(cc.firstRemote().port, c.port);
        EXPECT_EQ(cc.firstRemote().proto, c.proto);
        EXPECT_EQ(cc.profileName(), c.host);
    }
}

TEST(ParseClientConfig, FromStringForwardsToTheScrambleReader)
{
    EXPECT_EQ(ParseClientConfig::from_string("xormask"), SCRAMBLE_XORMASK);
    EXPECT_EQ(ParseClientConfig::from_string("obfuscate"), SCRAMBLE_OBFUSCATE);
    EXPECT_EQ(ParseClientConfig::from_string("Obfuscate"), SCRAMBLE_NONE);
}

TEST(ParseClientConfig, TypicalPushReplyOnTheEvaluatedSettings)
{
    const ParseClientConfig cc = evaluate(test::typical_profile());
    ASSERT_FALSE(cc.error()) << cc.message();
    ProtoContext::Config c(*cc.protoConfig());
    OptionList::Limits lim("server-pushed options data too large", 0x40000, 512, 16, 0, 256);
    c.process_push(OptionList::parse_from_csv_static(test::typical_push_reply(), &lim), ProtoContextOptions());
    EXPECT_EQ(c.data_channel.cipher(), CryptoAlgs::AES_256_GCM);
    EXPECT_EQ(c.data_channel.key_derivation(), CryptoAlgs::KeyDerivation::TLS_EKM);
    EXPECT_EQ(c.compression.type(), CompressContext::COMP_STUBv2);
    EXPECT_TRUE(c.compression.asym());
    EXPECT_TRUE(c.use_data_v2);
    EXPECT_EQ(c.remote_peer_id, 7);
    EXPECT_EQ(c.keepalive_ping.raw(), 10u * 1024); // pushed ping and ping-restart
    EXPECT_EQ(c.keepalive_timeout.raw(), 60u * 1024);
    EXPECT_EQ(c.expire.raw(), 3720u * 1024);
    EXPECT_EQ(c.tls_timeout.raw(), 2u * 1024);
    EXPECT_EQ(c.tun_mtu, 1500u);
    // The evaluation's own record is left as it was.
    EXPECT_EQ(cc.protoConfig()->remote_peer_id, -1);
}
