// Pushed options, the options string, peer information and the settings summary.

#include "core/protocol/proto_context.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/protocol/proto_config_fixture.hpp"
#include "tests/support/protocol/profile_fixtures.hpp"

using namespace quor;
using test::load_proto_config;
using test::seconds_of;

namespace {

// Splits the comma-separated text into an option list under size limits. The limits object is
// local and is lent to the parser by pointer; the list goes back to the caller by value.
OptionList pushed(const std::string& csv)
{
    OptionList::Limits lim("pushed options too large", 0x40000, 64, 16, 0, 64);
    return OptionList::parse_from_csv_static(csv, &lim);
}

// Applies a push that is expected to fail and returns the text of the error. Directives handled
// before the failing one have already changed the config by then.
std::string push_error(ProtoContext::Config& c, const std::string& csv,
                       ProtoContextOptions::CompressionMode mode = ProtoContextOptions::COMPRESS_NO)
{
    ProtoContextOptions pco;
    pco.compression_mode = mode;
    return test::error_of([&] { c.process_push(pushed(csv), pco); });
}

// Same call as push_error but without the catch, so an unexpected exception fails the calling test
// instead of turning into a string.
void push(ProtoContext::Config& c, const std::string& csv,
          ProtoContextOptions::CompressionMode mode = ProtoContextOptions::COMPRESS_NO)
{
    ProtoContextOptions pco;
    pco.compression_mode = mode;
    c.process_push(pushed(csv), pco);
}

} // namespace

// Runs three pushes on one config, so each check also covers what the earlier pushes left behind.
TEST(ProcessPush, PushedCipherReplacesTheProfilesAndResetsKeySwitchTimers)
{
    auto c = load_proto_config("");
    // The profile names no cipher and gets BF-CBC, a 64-bit block cipher, which shortens this
    // timer to 5 seconds. It is asserted first so that the 60 below can only come from the pushed
    // AES cipher.
    ASSERT_EQ(seconds_of(c->become_primary), 5);
    push(*c, "cipher AES-128-GCM,auth SHA512");
    EXPECT_EQ(c->data_channel.cipher(), CryptoAlgs::AES_128_GCM);
    EXPECT_EQ(seconds_of(c->become_primary), 60);
    EXPECT_EQ(c->tls_timeout.raw(), 1023u); // the 64-bit rule does not undo an earlier value
    push(*c, "cipher none,auth none");      // "none" is ignored
    EXPECT_EQ(c->data_channel.cipher(), CryptoAlgs::AES_128_GCM);
    // Names no digest, so SHA512 must have survived from the first push and "auth none" cannot
    // have cleared it. It is read under a CBC cipher because GCM authenticates by itself and has
    // no use for a separate digest.
    push(*c, "cipher AES-256-CBC");
    EXPECT_EQ(c->data_channel.digest(), CryptoAlgs::SHA512);
}

TEST(ProcessPush, AppliesEachDirective)
{
    using P = ProtoContextOptions;
    using C = CompressContext;
    // One pushed string and the state it must leave. The compress rows show the mode at work: lz4
    // is symmetric under COMPRESS_YES and asymmetric under COMPRESS_ASYM, while an unknown name
    // under COMPRESS_YES gives no compressor and no error. "comp-lzo no" and a bare "comp-lzo"
    // both end as LZO_STUB.
    struct Case
    {
        std::string csv;
        P::CompressionMode mode;
        C::Type comp;
        bool asym;
        // Accepted values run from -1 to 16777214, which is 2^24 - 2. The next value up, 16777215,
        // is rejected in FailuresNameTheDirective.
        int peer_id;
        CryptoAlgs::KeyDerivation kd;
    } cases[] = {
        {"peer-id 0", P::COMPRESS_NO, C::NONE, false, 0, CryptoAlgs::KeyDerivation::PRF},
        {"peer-id -1", P::COMPRESS_NO, C::NONE, false, -1, CryptoAlgs::KeyDerivation::PRF},
        {"peer-id 16777214", P::COMPRESS_NO, C::NONE, false, 16777214, CryptoAlgs::KeyDerivation::PRF},
        {"key-derivation tls-ekm", P::COMPRESS_NO, C::NONE, false, -1, CryptoAlgs::KeyDerivation::TLS_EKM},
        {"compress lz4-v2", P::COMPRESS_NO, C::LZ4v2, true, -1, CryptoAlgs::KeyDerivation::PRF},
        {"compress stub-v2", P::COMPRESS_NO, C::COMP_STUBv2, true, -1, CryptoAlgs::KeyDerivation::PRF},
        {"compress lz4", P::COMPRESS_YES, C::LZ4, false, -1, CryptoAlgs::KeyDerivation::PRF},
        {"compress lz4", P::COMPRESS_ASYM, C::LZ4, true, -1, CryptoAlgs::KeyDerivation::PRF},
        {"compress whatever", P::COMPRESS_YES, C::NONE, false, -1, CryptoAlgs::KeyDerivation::PRF},
        {"comp-lzo no", P::COMPRESS_ASYM, C::LZO_STUB, false, -1, CryptoAlgs::KeyDerivation::PRF},
        {"comp-lzo", P::COMPRESS_NO, C::LZO_STUB, false, -1, CryptoAlgs::KeyDerivation::PRF},
        {"comp-lzo yes", P::COMPRESS_ASYM, C::LZO, true, -1, CryptoAlgs::KeyDerivation::PRF},
        {"compress stub,comp-lzo", P::COMPRESS_YES, C::COMP_STUB, false, -1, CryptoAlgs::KeyDerivation::PRF},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.csv);
        // A fresh config per row keeps compressor, peer id and key derivation from leaking into
        // the next case.
        auto p = load_proto_config("cipher AES-256-GCM");
        push(*p, c.csv, c.mode);
        EXPECT_EQ(p->compression.type(), c.comp);
        // Without a compressor the asymmetric flag has no meaning, so the value in such rows is
        // not compared.
        if (c.comp != C::NONE)
        {
            EXPECT_EQ(p->compression.asym(), c.asym);
        }
        EXPECT_EQ(p->remote_peer_id, c.peer_id);
        // Receiving the directive is what switches on data v2, not the number in it: "peer-id -1"
        // leaves remote_peer_id at -1, just as if nothing had been pushed, yet use_data_v2 becomes
        // true.
        EXPECT_EQ(p->use_data_v2, c.csv.starts_with("peer-id"));
        EXPECT_EQ(p->data_channel.key_derivation(), c.kd);
    }
}

// Key derivation is settled anew by each push and is not remembered: a later push that leaves it
// out goes back to PRF.
TEST(ProcessPush, KeyDerivationFallsBackWhenNotPushed)
{
    auto c = load_proto_config("cipher AES-256-GCM");
    push(*c, "key-derivation tls-ekm");
    // An unrelated directive, so the change of method can only come from the absence of
    // key-derivation.
    push(*c, "ping 5");
    EXPECT_EQ(c->data_channel.key_derivation(), CryptoAlgs::KeyDerivation::PRF);
}

TEST(ProcessPush, TimersAndKeepalive)
{
    auto c = load_proto_config("cipher AES-256-GCM\nkeepalive 10 60");
    // ping and ping-restart replace the two halves of the profile's "keepalive 10 60" separately.
    push(*c, "ping 5,ping-restart 30,reneg-sec 600,tran-window 60,hand-window 20");
    EXPECT_EQ(seconds_of(c->keepalive_ping), 5);
    EXPECT_EQ(seconds_of(c->keepalive_timeout), 30);
    EXPECT_EQ(seconds_of(c->renegotiate), 600); // not stretched: that is server-side only
    // Expiry is the renegotiation time plus the transition window: 600 + 60 = 660.
    EXPECT_EQ(seconds_of(c->expire), 660);
    EXPECT_EQ(seconds_of(c->become_primary), 20);
    // The combined form sets the timeout from its second number, replacing the 30 that
    // ping-restart left.
    push(*c, "keepalive 3 9");
    EXPECT_EQ(seconds_of(c->keepalive_timeout), 9); // not doubled for a client
}

TEST(ProcessPush, LogsSwitchToAsymmetricCompressionAndTheSummary)
{
    auto c = load_proto_config("cipher AES-256-GCM");
    test::CollectingLog log;
    {
        // The log context lives only for the push, so the collector holds just the lines which
        // that call wrote.
        Log::Context ctx(&log);
        push(*c, "compress lz4-v2,peer-id 3");
    }
    // Must stop the test on failure, because the checks below index both lines.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0],
              "Server has pushed compressor LZ4v2, but client has disabled compression, switching to asymmetric\n");
    // The summary ends in two newlines: show_options() closes its last line with one and the
    // logging adds the other.
    EXPECT_EQ(log.lines[1], "PROTOCOL OPTIONS:\n"
                            "  cipher: AES-256-GCM\n"
                            "  digest: NONE\n"
                            "  key-derivation: VPN PRF\n"
                            "  compress: LZ4v2\n"
                            "  peer ID: 3\n\n");
    log.lines.clear();
    {
        Log::Context ctx(&log);
        // stub-v2 is also recorded as asymmetric under COMPRESS_NO, as the table in
        // AppliesEachDirective shows, but unlike lz4-v2 it must not announce a switch.
        push(*c, "compress stub-v2");
    }
    ASSERT_EQ(log.lines.size(), 1u); // only the summary
}

// Compares whole messages, so rewording an error or changing how errors are nested breaks these
// rows.
TEST(ProcessPush, FailuresNameTheDirective)
{
    // Kept apart because it occurs twice in the expected text: the inner error already carries the
    // full sentence, and the outer handler puts the same sentence in front of it again.
    const std::string kd = "Problem accepting key-derivation method 'bogus'";
    // The peer-id rows probe the edges of the parser: 4294967296 is 2^32 and would become 0 if cut
    // to 32 bits, "1x" has trailing text, "-" has no digits, and seventeen digits fail the length
    // check with a different message from the range check.
    struct Case
    {
        std::string csv;
        std::string error;
    } cases[] = {
        {"cipher BOGUS",
         "process_server_push_error: Problem accepting server-pushed cipher 'BOGUS': crypto_alg: BOGUS: not found"},
        {"cipher", "process_server_push_error: Problem accepting server-pushed cipher '': option_error: option "
                   "'cipher' must have at least 2 arguments"},
        {"auth SHA3",
         "process_server_push_error: Problem accepting server-pushed digest 'SHA3': crypto_alg: SHA3: not found"},
        {"key-derivation bogus", "process_server_push_error: " + kd + ": process_server_push_error: " + kd},
        {"compress", "process_server_push_error: Problem accepting server-pushed compressor '': option_error: "
                     "option 'compress' must have at least 2 arguments"},
        {"peer-id 16777215", "process_server_push_error: Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id 16777216", "process_server_push_error: Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id -2", "process_server_push_error: Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id 4294967296", "process_server_push_error: Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id 1x", "process_server_push_error: Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id -", "process_server_push_error: Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id " + std::string(17, '1'), "process_server_push_error: Problem accepting server-pushed peer-id: "
                                            "option_error: option 'peer-id' is too long"},
        {"ping 5s", "process_server_push_error: Problem accepting server-pushed parameter: option_error: ping: error "
                    "parsing number of seconds"},
        {"keepalive 1", "process_server_push_error: Problem accepting server-pushed parameter: option_error: option "
                        "'keepalive' must have at least 3 arguments"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.csv);
        auto p = load_proto_config("cipher AES-256-GCM");
        EXPECT_EQ(push_error(*p, c.csv), c.error);
        // Holds for all rows, including those that fail on peer-id itself: a rejected number must
        // not be stored.
        EXPECT_EQ(p->remote_peer_id, -1);
    }
    auto p = load_proto_config("cipher AES-256-GCM");
    // Stands outside the table because the loop uses the default mode, COMPRESS_NO. Here the name
    // fails with an error, whereas "compress whatever" in the same mode is ignored.
    EXPECT_EQ(push_error(*p, "compress snappy", ProtoContextOptions::COMPRESS_YES),
              "process_server_push_error: Problem accepting server-pushed compressor 'snappy': compressor_unavailable");
}

// A push is not rolled back. A caller that catches the error holds a config with some of the
// pushed values in it.
TEST(ProcessPush, EarlierStepsStayAppliedAfterAFailure)
{
    auto c = load_proto_config("cipher AES-256-GCM");
    // The cipher is valid and is applied first; the peer id is above the limit and throws. "<no
    // error>" is the text that stands for a call that did not throw.
    EXPECT_NE(push_error(*c, "cipher AES-128-GCM,peer-id 99999999"), "<no error>");
    EXPECT_EQ(c->data_channel.cipher(), CryptoAlgs::AES_128_GCM);
    // Data v2 is switched on only once the peer id has been accepted.
    EXPECT_FALSE(c->use_data_v2);
}

// These settings belong to the local profile, so a server that sends them must change nothing and
// cause no error.
TEST(ProcessPush, NeverTouchesWrappingScrambleOrMtu)
{
    auto c = load_proto_config("cipher AES-256-GCM\ntun-mtu 1400\n"
                               + test::inline_block("tls-crypt", test::static_key_file()));
    // Set directly on the config, to a method other than the xormask pushed below, so that an
    // override would show.
    c->scramble.method = SCRAMBLE_REVERSE;
    push(*c, "tun-mtu 9000,tls-crypt x,scramble xormask k,mssfix 1000");
    EXPECT_EQ(c->tun_mtu, 1400u);
    EXPECT_EQ(c->scramble.method, SCRAMBLE_REVERSE);
    EXPECT_EQ(c->mss_parms.mssfix, 0u);
    EXPECT_TRUE(c->tls_crypt_enabled());
}

// The string has to match byte for byte, including the order of its fields. Address family is not
// reflected: UDPv6 is written as UDPv4 and TCPv6 as TCPv4_CLIENT. Any of the compression settings
// used here appears as plain "comp-lzo", even stub-v2.
TEST(OptionsString, MatchesTheWireFormat)
{
    const std::string tls_auth = test::inline_block("tls-auth", test::static_key_file());
    struct Case
    {
        std::string lines;
        Protocol::Type proto;
        bool data_v2;
        // Bytes added to tun-mtu to give link-mtu. In the stub-v2 row 1 + 4 + 2 + 3 + 16 = 26, so
        // 1400 becomes 1426. TCP costs 2 more than UDP with the same cipher and digest, 71 against
        // 69.
        int link_mtu_adjust;
        std::string expected;
    } cases[] = {
        {"cipher AES-256-CBC\nauth SHA256", Protocol::UDPv4, false, 69,
         "V4,dev-type tun,link-mtu 1569,tun-mtu 1500,proto UDPv4,cipher AES-256-CBC,auth SHA256,keysize 256,"
         "key-method 2,tls-client"},
        {"cipher AES-256-CBC\nauth SHA256", Protocol::TCPv6, false, 71,
         "V4,dev-type tun,link-mtu 1571,tun-mtu 1500,proto TCPv4_CLIENT,cipher AES-256-CBC,auth SHA256,keysize 256,"
         "key-method 2,tls-client"},
        // AEAD: the digest is null; data v2 and a v2 compression framing add to the link MTU.
        {"cipher AES-256-GCM\ncompress stub-v2\ntun-mtu 1400", Protocol::UDPv6, true, 1 + 4 + 2 + 3 + 16,
         "V4,dev-type tun,link-mtu 1426,tun-mtu 1400,proto UDPv4,comp-lzo,cipher AES-256-GCM,auth [null-digest],"
         "keysize 256,key-method 2,tls-client"},
        {"key-direction 1\n" + tls_auth, Protocol::TLSv4, false, 1 + 6 + 20 + 8 + 8,
         "V4,dev-type tun,link-mtu 1543,tun-mtu 1500,proto TLSv4,keydir 1,cipher BF-CBC,auth SHA1,keysize 128,"
         "tls-auth,key-method 2,tls-client"},
        {tls_auth, Protocol::NONE, false, 1 + 4 + 20 + 8 + 8,
         "V4,dev-type tun,link-mtu 1541,tun-mtu 1500,proto UNDEF_PROTO,cipher BF-CBC,auth SHA1,keysize 128,"
         "tls-auth,key-method 2,tls-client"},
        {"cipher none\nauth none\ncomp-lzo", Protocol::UDPv4, false, 1 + 4 + 1,
         "V4,dev-type tun,link-mtu 1506,tun-mtu 1500,proto UDPv4,comp-lzo,cipher [null-cipher],auth [null-digest],"
         "keysize 0,key-method 2,tls-client"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        auto p = load_proto_config(c.lines);
        // Protocol and data v2 must be set before options_string() is first called, since the
        // result is cached and later changes would not show.
        p->protocol = Protocol(c.proto);
        p->use_data_v2 = c.data_v2;
        EXPECT_EQ(p->link_mtu_adjust(), c.link_mtu_adjust);
        EXPECT_EQ(p->options_string(), c.expected);
    }
}

// The string describes the profile as it stood at the first call, so a cipher pushed later must
// not alter it.
TEST(OptionsString, IsBuiltOnceAndKeepsTheProfilesCipher)
{
    auto c = load_proto_config("cipher AES-256-CBC\nauth SHA256");
    c->protocol = Protocol(Protocol::UDPv4);
    // This call fills the cache. The result is held as a separate string, so the comparisons below
    // do not depend on the cached one staying untouched.
    const std::string first = c->options_string();
    // Would be visible in a rebuilt string, as both the cipher name and the auth field differ for
    // a GCM cipher.
    push(*c, "cipher AES-128-GCM");
    EXPECT_EQ(c->options_string(), first);
    EXPECT_EQ(c->options_string_cache, first);
}

// The cipher list starts with the two GCM ciphers, and the profile's own is appended only in the
// CBC rows: GCM ciphers are not repeated, and CHACHA20-POLY1305 and "none" are left out. IV_BS64DL
// appears for BF-CBC and DES-EDE3-CBC, whose blocks are 64 bits, but not for AES-256-CBC.
TEST(PeerInfo, FixedPartCompressionAndClientPairs)
{
    const std::string fixed = "IV_VER=3.6.1\nIV_PLAT=mac\nIV_NCP=2\nIV_TCPNL=1\nIV_PROTO=22\n";
    struct Case
    {
        std::string lines;
        // Decides what a bare "compress" announces: only the stub variants under COMPRESS_NO, and
        // the real compressors as well under COMPRESS_YES. A named compressor announces just
        // itself.
        ProtoContextOptions::CompressionMode mode;
        std::string expected;
    } cases[] = {
        {"", ProtoContextOptions::COMPRESS_NO, fixed + "IV_CIPHERS=AES-256-GCM:AES-128-GCM:BF-CBC\nIV_BS64DL=1\n"},
        {"cipher AES-256-GCM", ProtoContextOptions::COMPRESS_NO, fixed + "IV_CIPHERS=AES-256-GCM:AES-128-GCM\n"},
        {"cipher CHACHA20-POLY1305", ProtoContextOptions::COMPRESS_NO, fixed + "IV_CIPHERS=AES-256-GCM:AES-128-GCM\n"},
        {"cipher none", ProtoContextOptions::COMPRESS_NO, fixed + "IV_CIPHERS=AES-256-GCM:AES-128-GCM\n"},
        {"cipher AES-256-CBC\ncompress", ProtoContextOptions::COMPRESS_NO,
         fixed + "IV_CIPHERS=AES-256-GCM:AES-128-GCM:AES-256-CBC\nIV_LZO_STUB=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n"},
        {"cipher AES-128-GCM\ncompress", ProtoContextOptions::COMPRESS_YES,
         fixed
             + "IV_CIPHERS=AES-256-GCM:AES-128-GCM\nIV_LZO=1\nIV_LZO_SWAP=1\nIV_LZ4=1\nIV_LZ4v2=1\nIV_COMP_STUB=1\n"
               "IV_COMP_STUBv2=1\n"},
        {"cipher DES-EDE3-CBC\ncompress lz4-v2", ProtoContextOptions::COMPRESS_YES,
         fixed + "IV_CIPHERS=AES-256-GCM:AES-128-GCM:DES-EDE3-CBC\nIV_LZ4v2=1\nIV_BS64DL=1\n"},
        {"cipher AES-128-GCM\ncomp-lzo", ProtoContextOptions::COMPRESS_YES,
         fixed + "IV_CIPHERS=AES-256-GCM:AES-128-GCM\nIV_LZO=1\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(load_proto_config(c.lines, c.mode)->peer_info_string(), c.expected);
    }

    auto c = load_proto_config("cipher AES-256-GCM");
    // The set has to be installed before pairs can be appended; the config's smart pointer then
    // owns it.
    c->peer_info_extra.reset(new PeerInfo::Set);
    c->peer_info_extra->append("IV_GUI_VER", "quor 1.0");
    c->peer_info_extra->append("UV_ID", "7");
    c->relay = true;
    test::CollectingLog log;
    // Must be in place before peer_info_string(), which writes to the log while it builds the
    // text.
    Log::Context ctx(&log);
    const std::string text = c->peer_info_string();
    // The client's pairs follow the built-in ones in the order they were appended, and IV_RELAY
    // comes last.
    EXPECT_EQ(text, fixed + "IV_CIPHERS=AES-256-GCM:AES-128-GCM\nIV_GUI_VER=quor 1.0\nUV_ID=7\nIV_RELAY=1\n");
    EXPECT_EQ(log.text(), "Peer Info:\n" + text + "\n");
}

TEST(ShowOptions, NamesTheControlChannelWrapping)
{
    // Common to all cases; the peer ID of -1 is the value before any push.
    const std::string head = "PROTOCOL OPTIONS:\n  cipher: AES-256-CBC\n  digest: SHA256\n"
                             "  key-derivation: VPN PRF\n  compress: NONE\n  peer ID: -1\n";
    struct Case
    {
        std::string lines;
        std::string tail;
    } cases[] = {
        {"", ""},
        {test::inline_block("tls-auth", test::static_key_file()), "  control channel: tls-auth enabled\n"},
        {test::inline_block("tls-crypt", test::static_key_file()), "  control channel: tls-crypt enabled\n"},
        {test::inline_block("tls-crypt-v2", test::tls_crypt_v2_client_key_file()),
         "  control channel: tls-crypt v2 enabled\n"},
        {"auth none\n" + test::inline_block("tls-auth", test::static_key_file()), ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tail);
        auto p = load_proto_config("cipher AES-256-CBC\nauth SHA256\n" + c.lines);
        // This profile gives "auth none" after "auth SHA256" and so loads without a digest, which
        // leaves tls-auth off despite its key. Putting SHA256 back makes the common head match
        // again and shows that a digest set afterwards does not turn the wrapping on.
        if (c.lines.starts_with("auth none"))
            p->data_channel.set_digest(CryptoAlgs::SHA256);
        EXPECT_EQ(p->show_options(), head + c.tail);
    }
}
