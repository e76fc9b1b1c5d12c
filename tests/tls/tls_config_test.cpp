// Loading a TLS configuration from profile text: credentials, CRLs, password-protected
// keys, external keys, the policy options, relay prefixes and the exact failure texts.
#include <gtest/gtest.h>

#include <mbedtls/dhm.h>

#include <algorithm>
#include <functional>

#include "core/foundation/error.hpp"
#include "core/foundation/frame.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "core/crypto/mbedtls_exception.hpp"
#include "tests/support/tls/test_pki.hpp"
#include "tests/support/tls/tls_test_peer.hpp"

using namespace quor;
using namespace quor::test;

namespace {

// Loads whole TLS configurations from profile text and checks the resulting getters or the start
// of the error raised. The certificates and their key are built once and shared by the tests as
// read-only data, while each test makes its own Config. Text is put together with block() and
// full_profile(), turned into options by parse(), and passed to load() on a Config that
// new_config() has given a random source and a frame. Other tests skip the profile and call
// setters, loaders or validators directly, and a few go on to build a factory and a session.
struct Creds
{
    // The same key is used for both CAs and for the client certificate, so one key block fits
    // whichever of them a profile carries. It is declared first because the constructor body needs
    // it.
    const TestKey& key = TestKey::get(TestKey::EC_P256, 0);
    TestCert ca;
    TestCert ca2;
    TestCert client;

    Creds()
    {
        CertTemplate tmpl;
        tmpl.ca = true;
        tmpl.subject = "CN=CA one";
        ca = make_cert(tmpl, key, nullptr, key);
        // Only the subject changes, so the second CA keeps the CA flag set above. The client
        // starts from a fresh template and therefore does not have it.
        tmpl.subject = "CN=CA two";
        ca2 = make_cert(tmpl, key, nullptr, key);
        CertTemplate cs;
        cs.subject = "CN=client";
        client = make_cert(cs, key, &ca, key);
    }

    static const Creds& get()
    {
        // Built on the first call and kept until the program ends, so key and certificate work is
        // not repeated per test. References into it, such as those the tests hold, stay valid.
        static const Creds creds;
        return creds;
    }
};

// No newline is added after the body, so a body that isn't empty must end with one; otherwise the
// closing tag would not start its own line.
std::string block(const std::string& name, const std::string& body)
{
    return "<" + name + ">\n" + body + "</" + name + ">\n";
}

// The leading "client" line selects client mode under LOAD_MODE_FROM_OPTIONS. Extra text goes last
// and must hold complete lines or blocks.
std::string full_profile(const std::string& extra = "")
{
    const Creds& c = Creds::get();
    return "client\n" + block("ca", c.ca.pem) + block("cert", c.client.pem) + block("key", c.key.private_pem()) + extra;
}

OptionList parse(const std::string& text)
{
    OptionList opts;
    opts.parse_from_config(text, nullptr);
    opts.update_map();
    return opts;
}

// Returns a new object on each call, so options loaded or set by one test can't leak into the
// next.
MbedTLSContext::Config::Ptr new_config()
{
    MbedTLSContext::Config::Ptr config(new MbedTLSContext::Config());
    config->set_rng(RandomAPI::Ptr(new TestRandom()));
    config->set_frame(frame_init(true, 1500, 1250, false));
    return config;
}

// The text of what loading the profile raises, or "" when it loads.
std::string load_error(const std::string& profile, unsigned int lflags = SSLConst::LOAD_MODE_FROM_OPTIONS,
                       ExternalPKIBase* epki = nullptr)
{
    auto config = new_config();
    // The callback has to be set before load(), since its presence decides whether a profile
    // without a key block is accepted.
    if (epki)
        config->set_external_pki_callback(epki);
    try
    {
        config->load(parse(profile), lflags);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "";
}

// Refuses every signature. The tests use it only to have a callback in place, and loading succeeds
// with it, so loading does not depend on a signature being made.
class NeverSigns : public ExternalPKIBase
{
  public:
    bool sign(const std::string&, std::string&, const std::string&) override { return false; }
};

TEST(TLSConfig, LoadsCredentialsFromProfile)
{
    auto config = new_config();
    config->load(parse(full_profile()), SSLConst::LOAD_MODE_FROM_OPTIONS);
    EXPECT_TRUE(config->get_mode().is_client());
    // Extraction is expected to give back the same PEM text, character for character, that went
    // into the profile.
    EXPECT_EQ(Creds::get().ca.pem, config->extract_ca());
    EXPECT_EQ(Creds::get().client.pem, config->extract_cert());
    EXPECT_TRUE(config->extract_extra_certs().empty());
    EXPECT_EQ(PKType::PK_EC, config->private_key_type());
    EXPECT_EQ(256u, config->private_key_length());
    EXPECT_EQ(TLSVersion::UNDEF, config->get_tls_version_min());
    EXPECT_EQ(TLSCertProfile::UNDEF, config->get_tls_cert_profile());
}

TEST(TLSConfig, LoadFailuresNameTheMissingPiece)
{
    const Creds& c = Creds::get();
    const std::string key = block("key", c.key.private_pem());
    const std::string cert = block("cert", c.client.pem);
    const std::string ca = block("ca", c.ca.pem);
    NeverSigns epki;
    struct Case
    {
        std::string profile;
        ExternalPKIBase* epki;
        std::string error;
    };
    // A missing cert or key block is caught by the option lookup, while an empty cert block passes
    // the lookup and fails later as undefined. Texts ending in " : " are only the start of the
    // message, as the detail after them comes from the library. The row with a callback and no key
    // must load.
    const Case cases[] = {
        {"client\n" + cert + key, nullptr, "mbed TLS: ca certificate is undefined"},
        {"client\n" + ca + key, nullptr, "option_error: option 'cert' not found"},
        {"client\n" + ca + cert, nullptr, "option_error: option 'key' not found"},
        {"client\n" + ca + cert, &epki, ""},
        {"client\n" + ca + block("cert", "") + key, nullptr, "mbed TLS: cert certificate is undefined"},
        {"client\n" + ca + cert + key + "sni vpn.example\n", nullptr, "mbed TLS: set_sni_name not implemented"},
        {"client\n" + ca + cert + key + "sni \"\"\n", nullptr, ""},
        {"client\n" + ca + cert + block("key", "not a key\n"), nullptr,
         "mbed TLS: error parsing config private key : "},
        {"client\n" + block("ca", "garbage\n") + cert + key, nullptr, "mbed TLS: error parsing ca certificate : "},
        {"client\n" + ca + cert + key + block("crl-verify", "not a crl\n"), nullptr, "mbed TLS: error parsing CRL : "},
        {"client\n" + ca + cert + key + "remote-cert-ku\n", nullptr,
         "option_error: remote-cert-ku: no hex values specified"},
        {"client\n" + ca + cert + key + "tls-version-min 1.3\n", nullptr,
         "option_error: tls-version-min: unrecognized TLS version"},
    };
    for (const Case& tc : cases)
    {
        const std::string error = load_error(tc.profile, SSLConst::LOAD_MODE_FROM_OPTIONS, tc.epki);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(0u, error.rfind(tc.error, 0)) << "got: " << error << "\nwant prefix: " << tc.error;
        // An empty prefix matches any text, so rows that should load need this separate check that
        // there was no error.
        if (tc.error.empty())
        {
            EXPECT_EQ("", error);
        }
    }
}

TEST(TLSConfig, CaBlocksJoinIntoOneChain)
{
    const Creds& c = Creds::get();
    auto config = new_config();
    config->load(parse("client\n" + block("ca", c.ca.pem) + block("ca", c.ca2.pem) + block("cert", c.client.pem)
                       + block("key", c.key.private_pem())),
                 SSLConst::LOAD_MODE_FROM_OPTIONS);
    int n = 0;
    // An initialised but unfilled mbedTLS certificate has a null raw.p, so testing it keeps an
    // empty chain from counting as one.
    for (const mbedtls_x509_crt* crt = config->get_ca_chain()->get(); crt && crt->raw.p; crt = crt->next)
        ++n;
    EXPECT_EQ(2, n);
}

TEST(TLSConfig, DamagedCertificateInBundleFailsStrictly)
{
    const Creds& c = Creds::get();
    std::string damaged = c.ca2.pem;
    // The BEGIN line and its newline take 28 characters, so these two lie in the first base64
    // line. Each is swapped for a different letter of the alphabet, which leaves the base64
    // decodable and spoils only the bytes inside.
    damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
    damaged[41] = damaged[41] == 'A' ? 'B' : 'A';
    // The damaged certificate stands between two good ones, so the count of one shows that parsing
    // carried on past it.
    const std::string bundle = c.ca.pem + damaged + c.ca2.pem;
    EXPECT_EQ(
        "mbed TLS: 1 certificate(s) in ca bundle failed to parse",
        load_error("client\n" + block("ca", bundle) + block("cert", c.client.pem) + block("key", c.key.private_pem())));

    // The same bundle loads when not strict, with a log line.
    LogCatcher logs;
    auto config = new_config();
    config->load_ca(bundle, false);
    EXPECT_EQ("MBEDTLS: 1 certificate(s) in ca bundle failed to parse\n", logs.text);
}

TEST(TLSConfig, ExtraCertsJoinTheOwnChain)
{
    const Creds& c = Creds::get();
    auto config = new_config();
    config->load(parse(full_profile(block("extra-certs", c.ca.pem))), SSLConst::LOAD_MODE_FROM_OPTIONS);
    // The list holds what follows the first certificate of the chain, so the client certificate is
    // not in it and the CA is at index 0.
    ASSERT_EQ(1u, config->extract_extra_certs().size());
    EXPECT_EQ(c.ca.pem, config->extract_extra_certs()[0]);
}

TEST(TLSConfig, EncryptedKeyWithoutPasswordCarriesPasswordCode)
{
    const Creds& c = Creds::get();
    auto config = new_config();
    try
    {
        config->load(parse("client\n" + block("ca", c.ca.pem) + block("cert", c.client.pem)
                           + block("key", c.key.encrypted_pem("pw"))),
                     SSLConst::LOAD_MODE_FROM_OPTIONS);
        FAIL() << "loaded";
    }
    catch (const MbedTLSException& e)
    {
        // The message begins just as it does for text that is no key at all; the code is what
        // tells a missing password from a broken key.
        EXPECT_EQ(Error::PEM_PASSWORD_FAIL, e.code());
        EXPECT_EQ(0u, std::string(e.what()).rfind("mbed TLS: error parsing config private key : ", 0));
    }
}

TEST(TLSConfig, PolicyOptionsAndRelayPrefix)
{
    auto config = new_config();
    config->load(parse(full_profile("remote-cert-tls server\nremote-cert-eku 1.2.3\nns-cert-type server\n"
                                    "tls-remote vpn\nverify-x509-name vpn name-prefix\ntls-version-min 1.1\n"
                                    "tls-cert-profile preferred\ntls-cipher TLS-RSA-WITH-AES-128-CBC-SHA\n"
                                    "tls-groups secp256r1\n")),
                 SSLConst::LOAD_MODE_FROM_OPTIONS);
    // The preset sets both the key usage and the extended usage; remote-cert-eku then replaces the
    // second alone, so the preset's two values remain here.
    EXPECT_EQ((std::vector<unsigned int>{0xA0, 0x88}), config->get_ku());
    EXPECT_EQ("1.2.3", config->get_eku());
    EXPECT_EQ(NSCert::SERVER, config->get_ns_cert_type());
    EXPECT_EQ("vpn", config->get_tls_remote());
    EXPECT_EQ(VerifyX509Name::VERIFY_X509_NAME_PREFIX, config->get_verify_x509_name().get_mode());
    EXPECT_EQ(TLSVersion::V1_1, config->get_tls_version_min());
    EXPECT_EQ(TLSCertProfile::PREFERRED, config->get_tls_cert_profile());
    EXPECT_EQ("TLS-RSA-WITH-AES-128-CBC-SHA", config->get_tls_cipher_list());
    EXPECT_EQ("secp256r1", config->get_tls_groups());

    // In relay mode the policy is read with "relay-", the cipher list never is.
    const Creds& c = Creds::get();
    auto relay = new_config();
    relay->load(parse(full_profile("tls-version-min 1.1\nrelay-tls-version-min 1.2\ntls-cipher A\nrelay-tls-cipher B\n"
                                   + block("relay-extra-ca", c.ca2.pem))),
                SSLConst::LOAD_MODE_FROM_OPTIONS | SSLConst::LOAD_RELAY);
    EXPECT_EQ(TLSVersion::V1_2, relay->get_tls_version_min());
    EXPECT_EQ("A", relay->get_tls_cipher_list());
    // The certificate from relay-extra-ca is added behind the ordinary CA, which makes it the
    // first extra entry.
    EXPECT_EQ(c.ca2.pem, relay->get_ca_chain()->extract_extra_certs().at(0));
}

TEST(TLSConfig, ModeAndPeerVerifyFlagsFromOptions)
{
    const Creds& c = Creds::get();
    // Without the "client" line the profile is read as a server's, and a server needs DH
    // parameters, so the missing dh option is what gets reported.
    EXPECT_EQ("option_error: option 'dh' not found",
              load_error(block("ca", c.ca.pem) + block("cert", c.client.pem) + block("key", c.key.private_pem())));

    auto config = new_config();
    // The option has an effect only when the caller also passes LOAD_ALLOW_NO_CLIENT_CERT. The
    // second configuration loads the same text without that flag and keeps peer verification on.
    config->load(parse(full_profile("client-cert-not-required\n")),
                 SSLConst::LOAD_MODE_FROM_OPTIONS | SSLConst::LOAD_ALLOW_NO_CLIENT_CERT);
    EXPECT_EQ(SSLConst::NO_PEER_VERIFY, config->get_flags() & SSLConst::NO_PEER_VERIFY);
    auto ignored = new_config();
    ignored->load(parse(full_profile("client-cert-not-required\n")), SSLConst::LOAD_MODE_FROM_OPTIONS);
    EXPECT_EQ(0u, ignored->get_flags() & SSLConst::NO_PEER_VERIFY);
}

TEST(TLSConfig, SettersKeepEarlierValuesWhenGivenNothing)
{
    auto config = new_config();
    config->set_tls_cipher_list("TLS-RSA-WITH-AES-128-CBC-SHA");
    // An empty list is ignored rather than clearing the earlier one.
    config->set_tls_cipher_list("");
    EXPECT_EQ("TLS-RSA-WITH-AES-128-CBC-SHA", config->get_tls_cipher_list());
    // The two lists are stored apart: setting the ciphersuites must leave the cipher list
    // unchanged.
    config->set_tls_ciphersuite_list("TLS_AES_128_GCM_SHA256");
    EXPECT_EQ("TLS-RSA-WITH-AES-128-CBC-SHA", config->get_tls_cipher_list());
    config->set_tls_groups("");
    EXPECT_EQ("", config->get_tls_groups());

    // The profile is still undefined at this point, so the -default form takes effect.
    config->set_tls_cert_profile_override("preferred-default");
    EXPECT_EQ(TLSCertProfile::PREFERRED, config->get_tls_cert_profile());
    config->set_tls_version_min_override("tls_1_1");
    EXPECT_EQ(TLSVersion::V1_1, config->get_tls_version_min());
    // "default" means no change, so the V1_1 from the previous override stays.
    config->set_tls_version_min_override("default");
    EXPECT_EQ(TLSVersion::V1_1, config->get_tls_version_min());
}

TEST(TLSConfig, UnsupportedSettersRaise)
{
    auto config = new_config();
    struct Case
    {
        // The lambdas capture config, so they can't convert to plain function pointers.
        std::function<void()> call;
        const char* text;
    };
    const Case cases[] = {
        {[&] { config->set_session_ticket_handler(nullptr); }, "mbed TLS: set_session_ticket_handler not implemented"},
        {[&] { config->set_client_session_tickets(true); }, "mbed TLS: set_client_session_tickets not implemented"},
        {[&] { config->set_sni_handler(nullptr); }, "mbed TLS: set_sni_handler not implemented"},
        {[&] { config->set_sni_name("x"); }, "mbed TLS: set_sni_name not implemented"},
    };
    for (const Case& c : cases)
    {
        try
        {
            c.call();
            // Records the failure without leaving the test, so the remaining setters are still
            // tried; FAIL() would return at once.
            ADD_FAILURE() << c.text;
        }
        catch (const MbedTLSException& e)
        {
            EXPECT_STREQ(c.text, e.what());
        }
    }
}

// Differs from the usual test source in two answers: it denies being crypto-strength, and its name
// appears in the error text.
class WeakRandom : public TestRandom
{
  public:
    std::string name() const override { return "Weak"; }
    bool is_crypto() const override { return false; }
};

TEST(TLSConfig, RefusesWeakRandomSource)
{
    // Made by hand because new_config() would already have installed an accepted random source.
    MbedTLSContext::Config::Ptr config(new MbedTLSContext::Config());
    try
    {
        config->set_rng(RandomAPI::Ptr(new WeakRandom()));
        FAIL();
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ("RandomAPI: Weak algorithm is not crypto-strength", e.what());
    }
}

TEST(TLSConfig, FactoryAndSessionConstructionFailures)
{
    // A factory needs the own certificate unless the local certificate is off.
    MbedTLSContext::Config::Ptr bare(new MbedTLSContext::Config());
    EXPECT_THROW(bare->new_factory(), MbedTLSException);
    // With the local certificate off the factory can be made, and the failure moves on to ssl(),
    // where the CA chain is missing.
    bare->set_local_cert_enabled(false);
    auto factory = bare->new_factory();
    try
    {
        factory->ssl();
        FAIL();
    }
    catch (const MbedTLSException& e)
    {
        EXPECT_STREQ("mbed TLS: CA chain not defined", e.what());
    }

    auto config = new_config();
    // A complete profile is loaded first, so that the optional-verification flag is the only thing
    // left for ssl() to refuse.
    config->load(parse(full_profile()), SSLConst::LOAD_MODE_FROM_OPTIONS);
    config->set_flags(SSLConst::PEER_CERT_OPTIONAL);
    try
    {
        config->new_factory()->ssl();
        FAIL();
    }
    catch (const MbedTLSException& e)
    {
        EXPECT_STREQ("mbed TLS: Optional peer verification not supported", e.what());
    }
}

// OpenSSL's curve names ("X25519", "P-256") mean nothing to mbedTLS: a list without one
// name it knows would leave the session no curve and fail only inside the handshake.
TEST(TLSConfig, GroupsWithoutAKnownCurveAreRefusedWhenLoaded)
{
    struct Case
    {
        const char* groups;
        bool loads;
    };
    // One known name is enough for the list to load, even after an unknown one. A list of unknown
    // names is refused, with or without a trailing colon.
    const Case cases[] = {
        {"X25519", false},
        {"X25519:P-256:", false},
        {"secp256r1", true},
        {"X25519:secp384r1", true},
    };
    for (const Case& c : cases)
    {
        const std::string error = load_error(full_profile(std::string("tls-groups ") + c.groups + "\n"));
        if (c.loads)
        {
            EXPECT_EQ("", error) << c.groups;
            continue;
        }
        // The compared text stops before the list of known curves, since that depends on how
        // mbedTLS was built; the next check asks only that secp256r1 is in it.
        const std::string head =
            std::string("option_error: tls-groups: no group known to mbed TLS in '") + c.groups + "' (known: ";
        EXPECT_EQ(0u, error.rfind(head, 0)) << error;
        EXPECT_NE(std::string::npos, error.find("secp256r1")) << error;
    }

    auto config = new_config();
    config->set_tls_groups("secp384r1");
    // A refused list must leave the stored one as it was, so the getter still gives the earlier
    // value.
    EXPECT_THROW(config->set_tls_groups("X448:Ed25519"), option_error);
    EXPECT_EQ("secp384r1", config->get_tls_groups());
}

// A session whose construction fails after its curve list was made frees the list
// (the address sanitizer's leak check shows it otherwise).
TEST(TLSConfig, FailedSessionFreesItsCurveList)
{
    MbedTLSContext::Config::Ptr config(new MbedTLSContext::Config());
    config->set_local_cert_enabled(false);
    config->set_tls_groups("secp256r1:secp384r1");
    auto factory = config->new_factory();
    // The same factory is used each time, so every attempt makes a curve list of its own and has
    // to release it when construction fails.
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_THROW(factory->ssl(), MbedTLSException); // no CA chain, after the curves
}

TEST(TLSConfig, RsaKeyTypeAndLength)
{
    const TestKey& rsa = TestKey::get(TestKey::RSA_2048, 0);
    auto config = new_config();
    // A key can be loaded by itself, with no certificate or CA in the configuration.
    config->load_private_key(rsa.private_pem());
    EXPECT_EQ(PKType::PK_RSA, config->private_key_type());
    EXPECT_EQ(2048u, config->private_key_length());
    EXPECT_EQ(rsa.private_pem(), config->extract_private_key());
    // Asking before a key is loaded is allowed and gives PK_NONE and length 0 instead of raising.
    auto empty = new_config();
    EXPECT_EQ(PKType::PK_NONE, empty->private_key_type());
    EXPECT_EQ(0u, empty->private_key_length());
}

TEST(TLSConfig, ValidatorsReturnInputOrRaise)
{
    const Creds& c = Creds::get();
    auto config = new_config();
    // On success a validator returns the text it was given, so two joined certificates come back
    // as the same joined string. Text that does not parse raises instead.
    EXPECT_EQ(c.ca.pem, config->validate_cert(c.ca.pem));
    EXPECT_EQ(c.ca.pem + c.ca2.pem, config->validate_cert_list(c.ca.pem + c.ca2.pem));
    const std::string crl = make_crl(c.ca, c.key, {3});
    EXPECT_EQ(crl, config->validate_crl(crl));
    EXPECT_EQ(c.key.private_pem(), config->validate_private_key(c.key.private_pem()));
    EXPECT_THROW(config->validate_cert("nope"), MbedTLSException);
    EXPECT_THROW(config->validate_dh("nope"), MbedTLSException);
    config->load_crl(crl);
    EXPECT_EQ(crl, config->extract_crl());
}

TEST(MbedTLSPEM, DecodesFirstNamedBlock)
{
    // The line before the BEGIN marker has to be skipped. The base64 body decodes to the four
    // bytes 0, 1, 2, 3, which gives the size and the last byte checked below.
    const std::string text = "junk\n-----BEGIN QUOR KEY-----\nAAECAw==\n-----END QUOR KEY-----\n";
    BufferAllocated out;
    ASSERT_TRUE(MbedTLSPEM::pem_decode(out, text.c_str(), text.size(), "QUOR KEY"));
    ASSERT_EQ(4u, out.size());
    EXPECT_EQ(3, out.c_data()[3]);

    // Starts with one byte in it, to show that a search for a name that isn't there leaves the
    // caller's buffer alone.
    BufferAllocated untouched(reinterpret_cast<const unsigned char*>("x"), 1, 0);
    EXPECT_FALSE(MbedTLSPEM::pem_decode(untouched, text.c_str(), text.size(), "OTHER KEY"));
    EXPECT_EQ(1u, untouched.size());
    // The name matches this time, but an exclamation mark is not in the base64 alphabet, so
    // decoding fails and the function returns false instead of throwing.
    const std::string broken = "-----BEGIN QUOR KEY-----\n!!!!\n-----END QUOR KEY-----\n";
    EXPECT_FALSE(MbedTLSPEM::pem_decode(untouched, broken.c_str(), broken.size(), "QUOR KEY"));
}

TEST(TLSConfig, LoadsAndRefusesDHParameters)
{
    static const unsigned char p_bin[] = MBEDTLS_DHM_RFC3526_MODP_2048_P_BIN;
    Der p(sizeof(p_bin) + 1, 0); // a leading zero keeps the INTEGER positive
    std::copy(p_bin, p_bin + sizeof(p_bin), p.begin() + 1);
    // DH parameters are a DER SEQUENCE (tag 0x30) of two INTEGERs (tag 0x02), the prime and then
    // the generator. The generator 2 has its top bit clear and needs no leading zero.
    Der body = der_tlv(0x02, p);
    const Der g = der_tlv(0x02, Der{2});
    body.insert(body.end(), g.begin(), g.end());
    const std::string dh_pem = der_to_pem(der_tlv(0x30, body), "DH PARAMETERS");

    auto config = new_config();
    config->load_dh(dh_pem);
    EXPECT_EQ(dh_pem, config->extract_dh());
    EXPECT_EQ(dh_pem, config->validate_dh(dh_pem));
    try
    {
        // This body is valid base64 for three zero bytes, so the PEM layer accepts it and the
        // error comes from the DER parser, which finds no SEQUENCE.
        config->load_dh("-----BEGIN DH PARAMETERS-----\nAAAA\n-----END DH PARAMETERS-----\n");
        FAIL();
    }
    catch (const MbedTLSException& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).rfind("mbed TLS: error parsing server-config DH parameters : ", 0))
            << e.what();
    }
}

} // namespace
