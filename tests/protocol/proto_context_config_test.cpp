// Protocol settings read from a profile.

#include "core/protocol/proto_context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/protocol/proto_config_fixture.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"

using namespace quor;
using test::load_proto_config;
using test::seconds_of;

namespace {

// Runs one load inside the error catcher and returns the text of what it threw. Unlike
// load_proto_config, nothing is put in front of the profile, so a case has to bring its own "dev
// tun"; that is what lets cases leave it out or spoil it.
std::string error_loading(const std::string& profile, int default_key_direction = -1,
                          ProtoContextOptions::CompressionMode mode = ProtoContextOptions::COMPRESS_NO)
{
    return test::error_of([&] {
        // The record is made inside the lambda, so each call loads into a fresh one and a load
        // that throws halfway leaves nothing behind for the next case.
        ProtoContext::Config::Ptr c = test::new_proto_config();
        ProtoContextOptions pco;
        pco.compression_mode = mode;
        c->load(test::read_profile(profile), pco, default_key_direction, false);
    });
}

} // namespace

TEST(ProtoConfig, NewRecordHasTheDocumentedDefaults)
{
    // Built directly, with no factories and no load, so these are the constructor's values.
    // Loading changes several of them: the cipher goes from NONE to BF-CBC and the reliable window
    // from 0 to 4 even when the profile says nothing about either.
    const ProtoContext::Config c;
    EXPECT_EQ(c.data_channel.cipher(), CryptoAlgs::NONE);
    EXPECT_EQ(c.data_channel.key_derivation(), CryptoAlgs::KeyDerivation::PRF);
    EXPECT_TRUE(c.send_credentials);
    EXPECT_FALSE(c.relay);
    EXPECT_EQ(c.protocol(), Protocol::NONE);
    // 0 and 1 are real directions, so -1 stands for a key used the same way in both.
    EXPECT_EQ(c.key_direction, -1);
    EXPECT_EQ(c.remote_peer_id, -1);
    EXPECT_EQ(c.tun_mtu, 1500u);
    EXPECT_EQ(c.debug_level, 1);
    EXPECT_EQ(c.reliable_window, 0u);
    EXPECT_FALSE(c.tls_key.defined());
}

TEST(ProtoConfig, LoadsPresetsAndAlgorithmDefaults)
{
    // The helper still adds "client" and "dev tun", without which the load would throw, so this is
    // the smallest profile that loads.
    const auto c = load_proto_config("");
    EXPECT_EQ(c->layer(), Layer::OSI_LAYER_3);
    EXPECT_EQ(c->reliable_window, 4u);
    EXPECT_EQ(c->max_ack_list, 4u);
    EXPECT_EQ(c->data_channel.cipher(), CryptoAlgs::BF_CBC);
    EXPECT_EQ(c->data_channel.digest(), CryptoAlgs::SHA1);
    EXPECT_EQ(seconds_of(c->handshake_window), 60);
    EXPECT_EQ(seconds_of(c->renegotiate), 3600);
    // With no tran-window the expiry is twice the renegotiation time: 2 * 3600 = 7200.
    EXPECT_EQ(seconds_of(c->expire), 7200);
    EXPECT_EQ(seconds_of(c->keepalive_ping), 8);
    EXPECT_EQ(seconds_of(c->keepalive_timeout), 40);
    // 64-bit block cipher: quicker retransmission and key switch.
    EXPECT_EQ(c->tls_timeout.raw(), 1023u);
    // A cipher with 128-bit blocks gets 60 here instead, as the AES rows of the timer table below
    // expect.
    EXPECT_EQ(seconds_of(c->become_primary), 5);
    EXPECT_EQ(c->compression.type(), CompressContext::NONE);
    EXPECT_FALSE(c->tls_auth_enabled());
    EXPECT_FALSE(c->tls_crypt_enabled());
}

TEST(ProtoConfig, TimersFollowTheProfile)
{
    // Each row gives a profile and every timer it must lead to, including those it doesn't
    // mention, because some are derived from others. A renegotiation time of 5 is raised to 10,
    // which also moves expiry to 20 and become-primary to 5. Zero means a week (604800 s) for
    // reneg-sec, become-primary and tls-timeout.
    struct Case
    {
        std::string lines;
        // All in seconds. Expiry is renegotiate plus tran-window when that is given (600 + 60 =
        // 660), otherwise twice renegotiate. For the AES rows that don't set it, become_primary is
        // the smaller of the handshake window and half of renegotiate: with reneg-sec 100 and
        // hand-window 90 that is min(90, 50) = 50.
        long renegotiate, expire, handshake, become_primary;
        // In ticks of 1/1024 s, since these values can be below a second. 50 ms would be about 51
        // ticks, but 102 is expected, so short values are raised to about 100 ms. When both
        // directives are present the millisecond one wins: 255 ticks, not the 3072 of "tls-timeout
        // 3".
        unsigned long tls_timeout_ticks;
        // In seconds. A keepalive line sets both and beats a separate ping, so "keepalive 10 60"
        // with "ping 3" stays at 10. A ping on its own changes only the interval and leaves the
        // time-out at 40.
        long ping, timeout;
    } cases[] = {
        {"cipher AES-256-GCM", 3600, 7200, 60, 60, 1024, 8, 40},
        {"cipher AES-256-GCM\nreneg-sec 0", 604800, 1209600, 60, 60, 1024, 8, 40},
        {"cipher AES-256-GCM\nreneg-sec 5", 10, 20, 60, 5, 1024, 8, 40},
        {"cipher AES-256-GCM\nreneg-sec 600", 600, 1200, 60, 60, 1024, 8, 40},
        {"cipher AES-256-GCM\nreneg-sec 600\ntran-window 60", 600, 660, 60, 60, 1024, 8, 40},
        {"cipher AES-256-GCM\nreneg-sec 100\nhand-window 90", 100, 200, 90, 50, 1024, 8, 40},
        {"cipher AES-256-GCM\nbecome-primary 0", 3600, 7200, 60, 604800, 1024, 8, 40},
        {"cipher AES-256-GCM\ntls-timeout-ms 50", 3600, 7200, 60, 60, 102, 8, 40},
        {"cipher AES-256-GCM\ntls-timeout 0", 3600, 7200, 60, 60, 604800ul * 1024, 8, 40},
        {"cipher AES-256-GCM\ntls-timeout 3\ntls-timeout-ms 250", 3600, 7200, 60, 60, 255, 8, 40},
        {"cipher AES-256-GCM\nkeepalive 10 60", 3600, 7200, 60, 60, 1024, 10, 60},
        {"cipher AES-256-GCM\nkeepalive 10 60\nping 3", 3600, 7200, 60, 60, 1024, 10, 60},
        {"cipher AES-256-GCM\nping 15\nping-restart 120", 3600, 7200, 60, 60, 1024, 15, 120},
        {"cipher AES-256-GCM\nping 15", 3600, 7200, 60, 60, 1024, 15, 40},
        {"cipher BF-CBC\ntls-timeout 2", 3600, 7200, 60, 5, 2048, 8, 40},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.lines);
        const auto p = load_proto_config(c.lines);
        EXPECT_EQ(seconds_of(p->renegotiate), c.renegotiate);
        EXPECT_EQ(seconds_of(p->expire), c.expire);
        EXPECT_EQ(seconds_of(p->handshake_window), c.handshake);
        EXPECT_EQ(seconds_of(p->become_primary), c.become_primary);
        // Compared raw because seconds_of divides by 1024 and drops the remainder; 102 and 255
        // ticks would both read as 0.
        EXPECT_EQ(p->tls_timeout.raw(), c.tls_timeout_ticks);
        EXPECT_EQ(seconds_of(p->keepalive_ping), c.ping);
        EXPECT_EQ(seconds_of(p->keepalive_timeout), c.timeout);
    }
}

TEST(ProtoConfig, ServerOptionsStretchRenegotiationAndDoubleTheTimeout)
{
    ProtoContext::Config::Ptr c = test::new_proto_config();
    // The last argument of load, true here, selects the server side. No "client" line is given,
    // and the key block is the server form of tls-crypt-v2.
    c->load(test::read_profile("dev tun\ncipher AES-128-GCM\nkeepalive 10 60\n"
                               + test::inline_block("tls-crypt-v2", test::tls_crypt_v2_server_key_file())),
            ProtoContextOptions(), -1, true);
    // The default of 3600 s plus one minute, so a client with the same default starts
    // renegotiating before the server does.
    EXPECT_EQ(seconds_of(c->renegotiate), 3660);
    // Twice the 60 of the keepalive line. A client reading the same line keeps 60 and so gives up
    // first.
    EXPECT_EQ(seconds_of(c->keepalive_timeout), 120);
    EXPECT_TRUE(c->tls_crypt_v2);
    // The server key is 128 bytes, where a client's own key is 256. There is no wrapped key on
    // this side: the client is the one that sends it.
    EXPECT_EQ(c->tls_key.size(), 128u);
    EXPECT_EQ(c->wkc.size(), 0u);
}

TEST(ProtoConfig, AlgorithmsAndMtu)
{
    // Rows without a cipher or auth line fall back to BF-CBC and SHA1. Cipher names are matched
    // without regard to case, as the lower-case aes-128-gcm row shows.
    struct Case
    {
        std::string lines;
        CryptoAlgs::Type cipher, digest;
        std::uint32_t tun_mtu;
    } cases[] = {
        {"cipher AES-256-CBC\nauth SHA256", CryptoAlgs::AES_256_CBC, CryptoAlgs::SHA256, 1500},
        {"cipher aes-128-gcm", CryptoAlgs::AES_128_GCM, CryptoAlgs::NONE, 1500}, // AEAD hides the digest
        {"cipher none\nauth none", CryptoAlgs::NONE, CryptoAlgs::NONE, 1500},
        {"cipher CHACHA20-POLY1305\ntun-mtu 1400", CryptoAlgs::CHACHA20_POLY1305, CryptoAlgs::NONE, 1400},
        {"tun-mtu 576", CryptoAlgs::BF_CBC, CryptoAlgs::SHA1, 576},
        {"tun-mtu 65535", CryptoAlgs::BF_CBC, CryptoAlgs::SHA1, 65535},
        {"dev-type tun\ntun-mtu 0x5dc", CryptoAlgs::BF_CBC, CryptoAlgs::SHA1, 1500},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.lines);
        const auto p = load_proto_config(c.lines);
        EXPECT_EQ(p->data_channel.cipher(), c.cipher);
        EXPECT_EQ(p->data_channel.digest(), c.digest);
        // 576 and 65535 are the ends of the accepted range and both load; the error table below
        // tries 500 and 65536. Hexadecimal is read too: 0x5dc is 5 * 256 + 13 * 16 + 12 = 1500.
        EXPECT_EQ(p->tun_mtu, c.tun_mtu);
    }
}

TEST(ProtoConfig, MssfixIsReadLeniently)
{
    EXPECT_EQ(load_proto_config("mssfix 1400")->mss_parms.mssfix, 1400u);
    // Text that isn't a number gives 0 instead of an error, unlike tun-mtu. The leniency stops at
    // length: a 17-digit mssfix is still refused in the table below.
    EXPECT_EQ(load_proto_config("mssfix bogus")->mss_parms.mssfix, 0u);
}

TEST(ProtoConfig, BadDirectivesGiveTheirErrors)
{
    // A start that loads by itself, so the error of a row built on it comes from the line added
    // after it. The rows without it test dev and dev-type themselves.
    const std::string base = "client\ndev tun\n";
    // One block for each kind of control channel wrapping. The table combines them in all three
    // possible pairs, and each pair must be refused with its own message.
    const std::string key = test::inline_block("tls-auth", test::static_key_file());
    const std::string tc = test::inline_block("tls-crypt", test::static_key_file(1));
    const std::string tc2 = test::inline_block("tls-crypt-v2", test::tls_crypt_v2_client_key_file());
    struct Case
    {
        std::string profile;
        std::string error;
        // Rows that leave this out get -1, a valid default. Only the row that passes 2 tests the
        // caller's argument; its profile is fine as it stands.
        int default_key_direction = -1;
    } cases[] = {
        {"client", "option_error: proto_option_error: missing dev-type or dev option"},
        {"dev tap", "option_error: proto_option_error: TAP mode is not supported"},
        {"dev tu", "option_error: proto_option_error: bad dev-type"},
        {"dev null", "option_error: proto_option_error: bad dev-type"},
        {"dev-type tap\ndev tun", "option_error: proto_option_error: TAP mode is not supported"},
        {"dev", "option_error: option 'dev' must have at least 2 arguments"},
        {"dev " + std::string(65, 't'), "option_error: option 'dev' is too long"},
        {base + "cipher BOGUS-CIPHER", "crypto_alg: BOGUS-CIPHER: not found"},
        {base + "auth SHA3", "crypto_alg: SHA3: not found"},
        {base + "cipher " + std::string(129, 'a'), "option_error: option 'cipher' is too long"},
        {base + key + tc, "option_error: proto_option_error: tls-auth and tls-crypt are mutually exclusive"},
        {base + tc + tc2, "option_error: proto_option_error: tls-crypt and tls-crypt-v2 are mutually exclusive"},
        {base + key + tc2, "option_error: proto_option_error: tls-auth and tls-crypt-v2 are mutually exclusive"},
        {base + "tls-auth", "option_error: option 'tls-auth' must have at least 2 arguments"},
        {base + "tls-auth garbage", "static_key_parse_error"},
        {base + "<tls-crypt-v2>\ngarbage\n</tls-crypt-v2>", "tls_crypt_v2_client_key_parse_error"},
        {base, "option_error: proto_option_error: bad key-direction default", 2},
        {base + "key-direction 2", "option_error: proto_option_error: bad key-direction parameter"},
        {base + "compress bogus", "option_error: proto_option_error: Unknown compressor: 'bogus'"},
        {base + "tun-mtu 500", "option_error: option 'tun-mtu'[1] must be in the range [576,65535]"},
        {base + "tun-mtu 65536", "option_error: option 'tun-mtu'[1] must be in the range [576,65535]"},
        {base + "tun-mtu big", "option_error: option 'tun-mtu'[1] must be a number"},
        {base + "mssfix " + std::string(17, '1'), "option_error: option 'mssfix' is too long"},
        {base + "reneg-sec 1h", "option_error: reneg-sec: error parsing number of seconds"},
        {base + "tls-timeout-ms x", "option_error: tls-timeout: error parsing number of milliseconds"},
        {base + "keepalive 10", "option_error: option 'keepalive' must have at least 3 arguments"},
        {base + "keepalive x 10", "option_error: keepalive ping: error parsing number of seconds"},
        {base + "keepalive 10 -1", "option_error: keepalive timeout: error parsing number of seconds"},
    };
    for (const auto& c : cases)
    {
        // Some profiles carry whole key blocks, so the trace is cut to the first 80 characters.
        SCOPED_TRACE(c.profile.substr(0, 80));
        // The whole text is compared, prefix included. Option mistakes begin with "option_error:",
        // while unknown algorithms and unreadable keys report under names of their own.
        EXPECT_EQ(error_loading(c.profile, c.default_key_direction), c.error);
    }
}

TEST(ProtoConfig, SnappyIsRefusedWhenCompressionIsOn)
{
    EXPECT_EQ(error_loading("dev tun\ncompress snappy", -1, ProtoContextOptions::COMPRESS_YES),
              "compressor_unavailable");
    // Under COMPRESS_NO the same line loads, because a stub takes the compressor's place and
    // Snappy itself isn't needed.
    EXPECT_EQ(load_proto_config("compress snappy")->compression.type(), CompressContext::COMP_STUB);
}

TEST(ProtoConfig, CompressionFollowsThePolicy)
{
    using P = ProtoContextOptions;
    using C = CompressContext;
    // COMPRESS_NO doesn't reject a compression directive but replaces the algorithm with the stub
    // of the same family: lz4 becomes COMP_STUB, lz4-v2 becomes COMP_STUBv2 and comp-lzo becomes
    // LZO_STUB. COMPRESS_YES and COMPRESS_ASYM keep the algorithm that was named, and ASYM also
    // sets the asym flag.
    struct Case
    {
        std::string lines;
        P::CompressionMode mode;
        C::Type type;
        bool asym;
    } cases[] = {
        {"", P::COMPRESS_YES, C::NONE, true},
        {"compress", P::COMPRESS_NO, C::COMP_STUB, false},
        {"compress", P::COMPRESS_YES, C::ANY, false},
        {"compress", P::COMPRESS_ASYM, C::ANY, true},
        {"compress lz4-v2", P::COMPRESS_NO, C::COMP_STUBv2, false},
        {"compress lz4-v2", P::COMPRESS_YES, C::LZ4v2, false},
        {"compress stub-v2", P::COMPRESS_NO, C::COMP_STUBv2, false},
        {"compress lz4", P::COMPRESS_NO, C::COMP_STUB, false},
        {"compress lz4", P::COMPRESS_ASYM, C::LZ4, true},
        {"compress lzo", P::COMPRESS_YES, C::LZO, false},
        {"comp-lzo no", P::COMPRESS_YES, C::ANY, false},
        {"comp-lzo no", P::COMPRESS_NO, C::LZO_STUB, false},
        {"comp-lzo", P::COMPRESS_YES, C::LZO, false},
        {"comp-lzo yes", P::COMPRESS_NO, C::LZO_STUB, false},
        {"comp-lzo adaptive", P::COMPRESS_ASYM, C::LZO, true},
        {"compress stub\ncomp-lzo", P::COMPRESS_YES, C::COMP_STUB, false}, // compress wins
    };
    for (const auto& c : cases)
    {
        // The mode is part of the trace because the same directive appears under several policies;
        // "compress" alone has three rows.
        SCOPED_TRACE(c.lines + " / mode " + std::to_string(c.mode));
        const auto p = load_proto_config(c.lines, c.mode);
        EXPECT_EQ(p->compression.type(), c.type);
        // Without a compression directive the flag isn't compared, so the value in the first row
        // has no effect.
        if (c.type != C::NONE)
        {
            EXPECT_EQ(p->compression.asym(), c.asym);
        }
    }
}

TEST(ProtoConfig, KeyDirection)
{
    EXPECT_EQ(load_proto_config("")->key_direction, -1);
    EXPECT_EQ(load_proto_config("", ProtoContextOptions::COMPRESS_NO, 1)->key_direction, 1);
    // The profile beats the caller's default, here 0 over 1. The "bi" case below checks the same
    // for -1, which must not be mistaken for "not given" and replaced by the default 0.
    EXPECT_EQ(load_proto_config("key-direction 0", ProtoContextOptions::COMPRESS_NO, 1)->key_direction, 0);
    EXPECT_EQ(load_proto_config("key-direction 1")->key_direction, 1);
    EXPECT_EQ(load_proto_config("key-direction bi", ProtoContextOptions::COMPRESS_NO, 0)->key_direction, -1);
    EXPECT_EQ(load_proto_config("key-direction bidirectional")->key_direction, -1);
}

TEST(ProtoConfig, TlsAuthDigestComesFromAuthOrItsOwnDirective)
{
    const std::string key = test::inline_block("tls-auth", test::static_key_file());
    // The digest is taken from tls-auth-digest if present, otherwise from auth, otherwise SHA1. If
    // that comes to "none", tls-auth is off even though a key was given.
    struct Case
    {
        std::string lines;
        bool enabled;
        // HMAC length in bytes: 20 for SHA1, 32 for SHA256, 64 for SHA512. The 0 in the disabled
        // rows is a filler that is never compared.
        std::size_t hmac_size;
    } cases[] = {
        {key, true, 20},                                       // auth defaults to SHA1
        {"auth SHA512\n" + key, true, 64},                     // the profile's digest
        {"cipher AES-256-GCM\nauth SHA256\n" + key, true, 32}, // hidden from the data channel, not from tls-auth
        {"auth none\n" + key, false, 0},
        {"auth none\ntls-auth-digest SHA256\n" + key, true, 32},
        {"tls-auth-digest none\n" + key, false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.lines.substr(0, 40));
        const auto p = load_proto_config(c.lines);
        EXPECT_EQ(p->tls_auth_enabled(), c.enabled);
        EXPECT_TRUE(p->tls_key.defined()); // the key is read in every case
        EXPECT_EQ(p->tls_key.size(), 256u);
        if (c.enabled)
        {
            EXPECT_EQ(p->tls_auth_context->size(), c.hmac_size);
        }
    }
}

TEST(ProtoConfig, TlsCryptLoadsItsKeyAndAlgorithms)
{
    const auto p = load_proto_config(test::inline_block("tls-crypt", test::static_key_file(9)));
    // Fatal on failure, because the lines below read through tls_crypt_context.
    ASSERT_TRUE(p->tls_crypt_enabled());
    EXPECT_FALSE(p->tls_crypt_v2);
    // tls-crypt has fixed algorithms, HMAC-SHA256 and AES-256-CTR, hence 32 bytes for both the
    // digest and the cipher key.
    EXPECT_EQ(p->tls_crypt_context->digest_size(), 32u);
    EXPECT_EQ(p->tls_crypt_context->cipher_key_size(), 32u);
    ASSERT_EQ(p->tls_key.size(), 256u);
    // The fixture's argument marks its key bytes: byte 1 made with 9 is 1 ^ 9 = 8. A match shows
    // that this very key was decoded, not just one of the right length.
    EXPECT_EQ(p->tls_key.data()[1], 1 ^ 9);
}

// The key file of a tls-crypt-v2 client is its own key and wrapped key whatever else the
// profile says; reading it as a server key would leave the client nothing to send.
TEST(ProtoConfig, TlsCryptV2KeyIsAlwaysTheClientKeyOnAClient)
{
    // 3 marks the bytes of the key and of the wrapped key; 310 is the length of the wrapped key.
    const std::string block = test::inline_block("tls-crypt-v2", test::tls_crypt_v2_client_key_file(3, 310));
    // The same block with a "client" line, without one, and with "mode server". All three must
    // give the same result, since the last argument of load decides the side.
    for (const std::string& profile :
         {"client\ndev tun\n" + block, "dev tun\n" + block, "dev tun\nmode server\n" + block})
    {
        SCOPED_TRACE(profile.substr(0, 20));
        ProtoContext::Config::Ptr c = test::new_proto_config();
        c->load(test::read_profile(profile), ProtoContextOptions(), -1, false);
        EXPECT_TRUE(c->tls_crypt_v2);
        EXPECT_TRUE(c->tls_crypt_enabled());
        ASSERT_EQ(c->tls_key.size(), 256u);
        EXPECT_EQ(c->tls_key.data()[5], 5 ^ 3);
        ASSERT_EQ(c->wkc.size(), 310u);
        // The wrapped key has its own byte pattern, 2 * 7 + 3 = 17 at index 2, so mixing it up
        // with the client key would show.
        EXPECT_EQ(c->wkc.c_data()[2], 2 * 7 + 3);
    }
}

TEST(ProtoConfig, RelayReadsPrefixedWrappingDirectives)
{
    ProtoContext::Config::Ptr c = test::new_proto_config();
    // Has to be set before load, which uses it to choose the directive names it looks for.
    c->relay = true;
    c->load(test::read_profile("dev tun\n" + test::inline_block("tls-auth", test::static_key_file())
                               + test::inline_block("relay-tls-crypt", test::static_key_file(1))),
            ProtoContextOptions(), -1, false);
    // The plain tls-auth block is passed over in relay mode. If it were read as well, the load
    // would fail, because tls-auth and tls-crypt exclude each other.
    EXPECT_FALSE(c->tls_auth_enabled());
    EXPECT_TRUE(c->tls_crypt_enabled());
    EXPECT_EQ(c->relay_prefix("tls-auth"), "relay-tls-auth");
}

TEST(ProtoConfig, CopiesShareFactoriesButNotValues)
{
    auto a = load_proto_config("cipher AES-256-GCM\n" + test::inline_block("tls-crypt", test::static_key_file()));
    ProtoContext::Config b(*a);
    b.tun_mtu = 1400;
    b.data_channel.set_cipher(CryptoAlgs::AES_128_GCM);
    EXPECT_EQ(a->tun_mtu, 1500u);
    EXPECT_EQ(a->data_channel.cipher(), CryptoAlgs::AES_256_GCM);
    // The copy points to the same context object, while the MTU and cipher changed above stay its
    // own.
    EXPECT_EQ(b.tls_crypt_context.get(), a->tls_crypt_context.get());
    EXPECT_EQ(b.tls_key.size(), 256u);
}

TEST(ProtoContextOptions, ParsesCompressionModes)
{
    ProtoContextOptions pco;
    pco.parse_compression_mode("yes");
    EXPECT_EQ(pco.compression_mode, ProtoContextOptions::COMPRESS_YES);
    pco.parse_compression_mode("asym");
    EXPECT_EQ(pco.compression_mode, ProtoContextOptions::COMPRESS_ASYM);
    // Parsed after "asym", so a pass means the mode was really changed back.
    pco.parse_compression_mode("no");
    EXPECT_EQ(pco.compression_mode, ProtoContextOptions::COMPRESS_NO);
    // Modes are case-sensitive, and the refused word is repeated in the error.
    EXPECT_EQ(test::error_of([&] { pco.parse_compression_mode("Yes"); }),
              "option_error: error parsing compression mode: Yes");
}
