// The client profile written for the loopback server: its protocol settings, read by the
// engine's own profile loader, reach the standard server in every wrapping mode; the text
// carries what a client needs.
#include <gtest/gtest.h>

#include "core/protocol/control_hmac.hpp"
#include "core/protocol/tls_crypt.hpp"
#include "tests/server/engine_client.hpp"
#include "tests/support/test_helpers.hpp"

namespace quor::test {
namespace {

// Tests the profile text made from a loopback server configuration in two ways. One searches the
// text for the directives and key blocks that each setting should produce, with no server running.
// The other loads the text into an engine configuration and completes a handshake with a real
// server on its UDP port, once for each wrapping mode.
TEST(ClientProfile, CarriesTheRemoteTheKeysAndTheCredentialDirectives)
{
    LoopbackServerConfig c = LoopbackServerConfig::standard();
    std::string p = client_profile(c, 4242, false);
    for (const char* part : {"client\n", "dev tun\n", "remote 127.0.0.1 4242 udp\n", "cipher AES-256-GCM\n", "<ca>\n",
                             "<cert>\n", "<key>\n", "<tls-crypt>\n", "-----BEGIN OpenVPN Static key V1-----"})
        EXPECT_NE(p.find(part), std::string::npos) << part;
    // The standard configuration sets no user name, so the client must not be told to ask for one.
    EXPECT_EQ(p.find("auth-user-pass"), std::string::npos);
    EXPECT_NE(client_profile(c, 4242, true).find("remote 127.0.0.1 4242 tcp\n"), std::string::npos);

    c.username = "alice";
    c.static_challenge_response = "1";
    p = client_profile(c, 1, false);
    EXPECT_NE(p.find("auth-user-pass\n"), std::string::npos);
    EXPECT_NE(p.find("static-challenge "), std::string::npos);

    // The two ends of a tls-auth link use opposite key directions, and the client's is 1. The
    // directive and the block are searched as one string, so they must also be adjacent.
    c = LoopbackServerConfig::standard(ControlWrap::TLS_AUTH);
    p = client_profile(c, 1, false);
    EXPECT_NE(p.find("key-direction 1\n<tls-auth>\n"), std::string::npos);
    c = LoopbackServerConfig::standard(ControlWrap::TLS_CRYPT_V2);
    EXPECT_NE(client_profile(c, 1, false).find("<tls-crypt-v2>\n-----BEGIN OpenVPN tls-crypt-v2 client key-----"),
              std::string::npos);
}

class ProfileReachesServer : public ::testing::TestWithParam<ControlWrap::Mode>
{};

INSTANTIATE_TEST_SUITE_P(Wrap, ProfileReachesServer,
                         ::testing::Values(ControlWrap::PLAIN, ControlWrap::TLS_AUTH, ControlWrap::TLS_CRYPT,
                                           ControlWrap::TLS_CRYPT_V2),
                         [](const auto& info) { return std::string(wrap_mode_name(info.param)); });

TEST_P(ProfileReachesServer, OverUdpWithTheProfilesOwnKeys)
{
    const LoopbackServerConfig config = LoopbackServerConfig::standard(GetParam());
    LoopbackServer server(config);
    // The server has to be started before the profile is written, because the profile names its
    // port.
    server.start();

    // TLS and the data-channel factory as the in-memory sessions make them (they trust
    // the same test CA); everything the profile decides comes from the profile.
    SessionSetup setup;
    ProtoContext::Config::Ptr c = matched_configs(setup, false).client;
    // The profile brings keys and settings, while the factories that do the cryptography are code
    // and have to be supplied here.
    c->tls_auth_hmac_factory.reset(new CryptoControlHMACFactory);
    c->tls_crypt_cipher_factory.reset(new CryptoTLSCryptFactory);
    c->load(read_profile(client_profile(config, server.udp_port(), false)), ProtoContextOptions(), -1, false);
    EXPECT_EQ(c->tls_auth_enabled(), GetParam() == ControlWrap::TLS_AUTH);
    // Version 2 counts as tls-crypt as well, so that mode sets both this and the flag below. In
    // plain mode all three are false.
    EXPECT_EQ(c->tls_crypt_enabled(), GetParam() == ControlWrap::TLS_CRYPT || GetParam() == ControlWrap::TLS_CRYPT_V2);
    EXPECT_EQ(c->tls_crypt_v2, GetParam() == ControlWrap::TLS_CRYPT_V2);

    asio::io_context io;
    EngineClient client(io, c, RCPtr<CountingStats>(new CountingStats()), server.udp_port(), false);
    client.connect();
    ASSERT_TRUE(client.drive([&] { return client.has_message("PUSH_REPLY,") || !client.error.empty(); }))
        << client.error;
    // The wait above also ends on an engine error, so reaching this line does not yet prove
    // success.
    EXPECT_TRUE(client.error.empty()) << client.error;
    EXPECT_EQ(server.counters().handshakes, 1u);
}

} // namespace
} // namespace quor::test
