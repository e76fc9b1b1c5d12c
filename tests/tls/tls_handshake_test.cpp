// Real handshakes between our client session and an mbedTLS server in the same process,
// over the session's in-memory ciphertext queues: trust, validity, revocation, the
// profile's certificate policy, version floors, delegated signing, protected keys and a
// misbehaving server.
#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/oid.h>
#include <mbedtls/rsa.h>

#include <optional>
#include <stdexcept>

#include "core/foundation/error.hpp"
#include "core/foundation/frame.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "core/crypto/mbedtls_exception.hpp"
#include "tests/support/tls/test_pki.hpp"
#include "tests/support/tls/tls_test_peer.hpp"
#include "tests/support/case_names.hpp"

using namespace quor;
using namespace quor::test;

namespace {

// The small PKI every case draws from, made once per process.
struct Pki
{
    // The members are references, so the keys stay owned by whatever TestKey::get hands out. The
    // index keeps the pairs apart: the two CA keys must differ, or a certificate signed by the
    // other CA would carry a signature that the trusted CA's key also verifies.
    const TestKey& ca_key = TestKey::get(TestKey::EC_P256, 0);
    const TestKey& other_ca_key = TestKey::get(TestKey::EC_P256, 1);
    const TestKey& server_key = TestKey::get(TestKey::EC_P256, 2);
    const TestKey& client_key = TestKey::get(TestKey::EC_P256, 3);
    TestCert ca;
    TestCert other_ca;
    TestCert client;

    // Both CAs come from one template in which only the subject changes. Passing no issuer, with
    // the CA's own key as the signing key, makes each of them self-signed. The client certificate
    // is then issued by the first CA, so that CA has to be made before it.
    Pki()
    {
        CertTemplate tmpl;
        tmpl.ca = true;
        tmpl.subject = "CN=Quor Test CA";
        ca = make_cert(tmpl, ca_key, nullptr, ca_key);
        tmpl.subject = "CN=Other CA";
        other_ca = make_cert(tmpl, other_ca_key, nullptr, other_ca_key);
        CertTemplate cs;
        cs.subject = "CN=client";
        cs.serial = 100;
        cs.key_usage = MBEDTLS_X509_KU_DIGITAL_SIGNATURE;
        cs.eku_oids = {MBEDTLS_OID_CLIENT_AUTH};
        client = make_cert(cs, client_key, &ca, ca_key);
    }

    static const Pki& get()
    {
        // A function-local static is built on first use and its initialisation is thread-safe, so
        // the certificates are signed once however many cases run.
        static const Pki pki;
        return pki;
    }
};

// The closing tag follows the body directly, so the body has to end with a newline for the tag to
// stand on its own line. For example, block("ca", "X\n") gives "<ca>", "X" and "</ca>" on three
// lines.
std::string block(const std::string& name, const std::string& body)
{
    return "<" + name + ">\n" + body + "</" + name + ">\n";
}

Frame::Ptr test_frame()
{
    return frame_init(true, 1500, 1250, false);
}

// A client configuration loaded from profile text, the way the client options make one.
MbedTLSContext::Config::Ptr load_config(const std::string& profile, ExternalPKIBase* epki = nullptr,
                                        const std::string& password = "")
{
    // The profile is parsed from text into options first. Everything set on the configuration
    // below comes before load(), because loading already uses some of it: a protected key, for
    // one, is decrypted there and a wrong password throws from that call.
    OptionList opts;
    opts.parse_from_config(profile, nullptr);
    opts.update_map();
    MbedTLSContext::Config::Ptr config(new MbedTLSContext::Config());
    config->set_flags(SSLConst::LOG_VERIFY_STATUS);
    config->set_rng(RandomAPI::Ptr(new TestRandom()));
    config->set_frame(test_frame());
    // The pointer is kept without ownership and called during the handshake, so a caller's signer
    // has to outlive the sessions made here. The tests declare the signer before the configuration
    // for that reason.
    if (epki)
        config->set_external_pki_callback(epki);
    // An empty password means that none is set at all, which is how the password test reaches the
    // case of an encrypted key without any password.
    if (!password.empty())
        config->set_private_key_password(password);
    config->load(opts, SSLConst::LOAD_MODE_FROM_OPTIONS);
    return config;
}

// The extra text goes in unchanged after the credential blocks, so each directive passed in has to
// end with its own newline. The default CA is the one that issued the client certificate; another
// can be given to change whom the client trusts.
std::string client_profile(const std::string& extra, const std::string& ca_pem = Pki::get().ca.pem)
{
    const Pki& pki = Pki::get();
    return "client\n" + block("ca", ca_pem) + block("cert", pki.client.pem) + block("key", pki.client_key.private_pem())
           + extra;
}

// Each value stands for a distinct outcome on the client side. The two failures are told apart by
// the error code the session reports, so a handshake that breaks for an unrelated reason does not
// pass as the expected refusal.
enum class Expect
{
    OK,
    VERIFY_FAIL,
    VERSION_FAIL,
};

using quor::test::PrintTo;

// One row of the table. The defaults describe a handshake that succeeds, so a row needs to set
// just the fields in which it differs, and a failure can be put down to that difference.
struct HandshakeCase
{
    const char* name;
    std::string profile_extra;
    Expect expect = Expect::OK;
    // The server certificate.
    std::string subject = "O=Quor,CN=server.example";
    // The default value is 0x80 | 0x20 = 0xA0. An empty optional leaves the extension out of the
    // certificate, which is a different case from an extension with no bits set.
    std::optional<unsigned char> key_usage = MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_ENCIPHERMENT;
    std::vector<std::string> eku = {MBEDTLS_OID_SERVER_AUTH};
    std::optional<unsigned char> ns_cert_type;
    // The times are written as YYYYMMDDhhmmss. The range is wide so that the ordinary cases do not
    // depend on the day the tests run.
    std::string not_before = "20200101000000";
    std::string not_after = "20991231235959";
    bool other_issuer = false;
    bool revoked = false;   // a CRL naming the server's serial is given to the client
    bool crl_clean = false; // a CRL naming another serial is given to the client
    // The highest TLS 1.x version the server will speak, in mbedTLS's numbering: minor 3 is TLS
    // 1.2, minor 2 is TLS 1.1 and minor 1 is TLS 1.0.
    int server_max_minor = MBEDTLS_SSL_MINOR_VERSION_3;
    // When set, this text must turn up in the captured log whatever the outcome. Null skips the
    // check.
    const char* log_expect = nullptr;
};

// GoogleTest finds this overload by argument type and uses it in failure output, which then shows
// the case name instead of a dump of the object's bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os)
{
    *os << c.name;
}

HandshakeCase hc(const char* name, std::string extra, Expect expect)
{
    HandshakeCase c;
    c.name = name;
    c.profile_extra = std::move(extra);
    c.expect = expect;
    return c;
}

std::vector<HandshakeCase> cases()
{
    std::vector<HandshakeCase> v;
    v.push_back(hc("Succeeds", "", Expect::OK));

    // The client still trusts just the first CA while the server's certificate comes from the
    // other one, so no chain can be built. From here on, each assignment from hc() resets every
    // field of c, so a setting made for one case cannot leak into the next.
    auto c = hc("WrongCA", "", Expect::VERIFY_FAIL);
    c.other_issuer = true;
    v.push_back(c);

    c = hc("Expired", "", Expect::VERIFY_FAIL);
    c.not_before = "20000101000000";
    c.not_after = "20010101000000";
    v.push_back(c);

    c = hc("NotYetValid", "", Expect::VERIFY_FAIL);
    c.not_before = "20900101000000";
    v.push_back(c);

    // The test body gives the server certificate serial 7 and adds a CRL that names 7. The case
    // after this one names 8 and 9 instead, which shows that having a CRL does not by itself
    // refuse a server.
    c = hc("RevokedByCRL", "", Expect::VERIFY_FAIL);
    c.revoked = true;
    v.push_back(c);

    c = hc("CRLWithoutServer", "", Expect::OK);
    c.crl_clean = true;
    v.push_back(c);

    v.push_back(hc("RemoteCertTlsServerPasses", "remote-cert-tls server\n", Expect::OK));

    // The value 0xE0 contains all the bits of the default 0xA0, which passes in the case above.
    // Refusing it shows that the preset compares the whole value and does not test a mask.
    c = hc("RemoteCertTlsServerExactKeyUsage", "remote-cert-tls server\n", Expect::VERIFY_FAIL);
    c.key_usage = 0xE0; // digitalSignature + nonRepudiation + keyEncipherment: not a preset value
    c.log_expect = "VERIFY FAIL -- bad X509 key usage in leaf certificate";
    v.push_back(c);

    c = hc("RemoteCertTlsServerNeedsKeyUsage", "remote-cert-tls server\n", Expect::VERIFY_FAIL);
    c.key_usage.reset();
    v.push_back(c);

    // "Any purpose" satisfies mbedTLS's own usage check but not the named server purpose.
    c = hc("RemoteCertTlsServerNeedsServerEku", "remote-cert-tls server\n", Expect::VERIFY_FAIL);
    // The encoded OID ends in a zero byte (2.5.29.37.0 is 55 1D 25 00). Building the string from a
    // pointer alone would stop at that byte and yield a different OID, so the length is passed
    // explicitly.
    c.eku = {std::string(MBEDTLS_OID_ANY_EXTENDED_KEY_USAGE, MBEDTLS_OID_SIZE(MBEDTLS_OID_ANY_EXTENDED_KEY_USAGE))};
    c.log_expect = "VERIFY FAIL -- bad X509 extended key usage in leaf certificate";
    v.push_back(c);

    // A certificate without the extension names no purpose at all: both checks fail.
    c = hc("RemoteCertTlsServerNeedsEkuExtension", "remote-cert-tls server\n", Expect::VERIFY_FAIL);
    c.eku.clear();
    c.log_expect = "VERIFY FAIL -- bad X509 extended key usage in leaf certificate";
    v.push_back(c);
    // The OID is the TLS server purpose, the same one the default certificate carries. With the
    // extension gone there is nothing to match, and the check must refuse the certificate instead
    // of passing over it.
    c = hc("RemoteCertEkuNeedsEkuExtension", "remote-cert-eku 1.3.6.1.5.5.7.3.1\n", Expect::VERIFY_FAIL);
    c.eku.clear();
    c.log_expect = "VERIFY FAIL -- bad X509 extended key usage in leaf certificate";
    v.push_back(c);
    // The counterpart of the two cases above: the same certificate is accepted when the profile
    // asks for no purpose, so it was the directive that refused it.
    c = hc("NoEkuCheckAcceptsCertificateWithoutExtension", "", Expect::OK);
    c.eku.clear();
    v.push_back(c);

    // The values are hexadecimal alternatives, and equality with one of them is enough: the
    // certificate's 0xE0 matches the first.
    c = hc("RemoteCertKuMatches", "remote-cert-ku e0 a0\n", Expect::OK);
    c.key_usage = 0xE0;
    v.push_back(c);

    // The certificate keeps the default 0xA0. It includes the 0x80 bit, yet it is not equal to 80,
    // so the listed value is not treated as a minimum.
    c = hc("RemoteCertKuMismatch", "remote-cert-ku 80\n", Expect::VERIFY_FAIL);
    v.push_back(c);

    v.push_back(hc("RemoteCertEkuByOid", "remote-cert-eku 1.3.6.1.5.5.7.3.1\n", Expect::OK));
    v.push_back(hc("RemoteCertEkuByName", "remote-cert-eku \"TLS Web Server Authentication\"\n", Expect::OK));
    v.push_back(
        hc("RemoteCertEkuMismatch", "remote-cert-eku \"TLS Web Client Authentication\"\n", Expect::VERIFY_FAIL));

    c = hc("NsCertTypeServer", "ns-cert-type server\n", Expect::OK);
    c.ns_cert_type = MBEDTLS_X509_NS_CERT_TYPE_SSL_SERVER;
    v.push_back(c);

    // No Netscape type is set here, so the extension is absent, and an absent extension counts as
    // a mismatch once the profile asks for it.
    c = hc("NsCertTypeMissing", "ns-cert-type server\n", Expect::VERIFY_FAIL);
    c.log_expect = "VERIFY FAIL -- bad ns-cert-type in leaf certificate";
    v.push_back(c);

    // Without a mode word the whole subject is compared. The text needs a comma and a space
    // between the parts, although the certificate template writes the same subject without the
    // space.
    v.push_back(hc("VerifyX509NameSubject", "verify-x509-name \"O=Quor, CN=server.example\"\n", Expect::OK));
    // The common name is right but it is just a part of the subject "O=Quor, CN=server.example",
    // so the comparison of the full subject fails.
    c = hc("VerifyX509NameSubjectMismatch", "verify-x509-name \"CN=server.example\" subject\n", Expect::VERIFY_FAIL);
    c.log_expect = "VERIFY FAIL -- verify-x509-name failed";
    v.push_back(c);
    v.push_back(hc("VerifyX509NameName", "verify-x509-name server.example name\n", Expect::OK));
    // In name mode the common name must be equal, so one trailing character is enough to fail. The
    // next case presents the same certificate under name-prefix, where "server.example" is a valid
    // start of "server.examplex".
    c = hc("VerifyX509NameNameExtraChar", "verify-x509-name server.example name\n", Expect::VERIFY_FAIL);
    c.subject = "O=Quor,CN=server.examplex";
    v.push_back(c);
    c = hc("VerifyX509NamePrefix", "verify-x509-name server.example name-prefix\n", Expect::OK);
    c.subject = "O=Quor,CN=server.examplex";
    v.push_back(c);
    v.push_back(hc("VerifyX509NamePrefixMismatch", "verify-x509-name vpn name-prefix\n", Expect::VERIFY_FAIL));

    // The older directive accepts two forms: the whole subject written with slashes, as here, or a
    // common name prefix, as in the next case, where "server" matches "server.example".
    v.push_back(hc("TlsRemoteSubject", "tls-remote /O=Quor/CN=server.example\n", Expect::OK));
    v.push_back(hc("TlsRemoteCommonNamePrefix", "tls-remote server\n", Expect::OK));
    c = hc("TlsRemoteMismatch", "tls-remote vpn.example\n", Expect::VERIFY_FAIL);
    c.log_expect = "VERIFY FAIL -- tls-remote match failed";
    v.push_back(c);

    // Below TLS 1.2 the only default suites an ECDSA certificate serves are static ECDH
    // ones, which need a key that may agree keys: no key-usage extension on these.
    c = hc("VersionFloorRefusesOlderServer", "tls-version-min 1.2\n", Expect::VERSION_FAIL);
    c.server_max_minor = MBEDTLS_SSL_MINOR_VERSION_2;
    c.key_usage.reset();
    v.push_back(c);
    c = hc("VersionFloorAllowsEqualServer", "tls-version-min 1.1\n", Expect::OK);
    c.server_max_minor = MBEDTLS_SSL_MINOR_VERSION_2;
    c.key_usage.reset();
    v.push_back(c);
    c = hc("NoFloorAllowsTls10Server", "", Expect::OK);
    c.server_max_minor = MBEDTLS_SSL_MINOR_VERSION_1;
    c.key_usage.reset();
    v.push_back(c);
    // The requested 1.3 is above what the library can do, and or-highest lowers the floor to TLS
    // 1.2. A server that stops at TLS 1.1 must therefore still be refused.
    c = hc("OrHighestFloorIsTls12", "tls-version-min 1.3 or-highest\n", Expect::VERSION_FAIL);
    c.server_max_minor = MBEDTLS_SSL_MINOR_VERSION_2;
    c.key_usage.reset();
    v.push_back(c);
    return v;
}

class TLSHandshake : public ::testing::TestWithParam<HandshakeCase>
{};

// Each case builds its own server certificate and client profile, runs one handshake between them
// and then compares the result, the error code and the log with the table row.
TEST_P(TLSHandshake, MeetsExpectation)
{
    const HandshakeCase& tc = GetParam();
    const Pki& pki = Pki::get();
    // The catcher has to exist before the configuration is loaded and stay until the end, so that
    // lines from loading and from the handshake both reach the checks below.
    LogCatcher logs;

    CertTemplate tmpl;
    tmpl.subject = tc.subject;
    // This serial ties the certificate to the CRLs below: {7} revokes it, while {8, 9} leaves it
    // alone.
    tmpl.serial = 7;
    tmpl.key_usage = tc.key_usage;
    tmpl.eku_oids = tc.eku;
    tmpl.ns_cert_type = tc.ns_cert_type;
    tmpl.not_before = tc.not_before;
    tmpl.not_after = tc.not_after;
    const TestCert server_cert = tc.other_issuer ? make_cert(tmpl, pki.server_key, &pki.other_ca, pki.other_ca_key)
                                                 : make_cert(tmpl, pki.server_key, &pki.ca, pki.ca_key);

    std::string extra = tc.profile_extra;
    if (tc.revoked)
        extra += block("crl-verify", make_crl(pki.ca, pki.ca_key, {7}));
    if (tc.crl_clean)
        extra += block("crl-verify", make_crl(pki.ca, pki.ca_key, {8, 9}));

    auto config = load_config(client_profile(extra));
    auto factory = config->new_factory();
    SSLAPI::Ptr session = factory->ssl();

    TestServerSetup ss;
    // The setup stores addresses, not copies, so the certificate and keys have to stay alive while
    // the server uses them.
    ss.cert = &server_cert;
    ss.key = &pki.server_key;
    ss.client_ca = &pki.ca;
    ss.max_minor = tc.server_max_minor;
    TestTLSServer server(ss);

    const HandshakeOutcome out = drive(*session, server);
    switch (tc.expect)
    {
    case Expect::OK:
        EXPECT_TRUE(out.ok) << out.error << " server=" << out.server_result << "\n" << logs.text;
        EXPECT_FALSE(out.details.empty());
        break;
    case Expect::VERIFY_FAIL:
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(int(Error::CERT_VERIFY_FAIL), out.error_code) << out.error << " server=" << out.server_result;
        // The message must also name an SSL operation of mbed TLS, so the refusal is reported with
        // the library's own context and not as a bare error code.
        EXPECT_NE(std::string::npos, out.error.find("mbed TLS: SSL ")) << out.error;
        break;
    case Expect::VERSION_FAIL:
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(int(Error::TLS_VERSION_MIN), out.error_code) << out.error << " server=" << out.server_result;
        break;
    }
    if (tc.log_expect)
    {
        EXPECT_TRUE(logs.contains(tc.log_expect)) << logs.text;
    }
}

// GoogleTest builds each test's name with the last argument. Such names must be unique and consist
// of letters, digits and underscores, which new rows in the table have to respect.
INSTANTIATE_TEST_SUITE_P(Cases, TLSHandshake, ::testing::ValuesIn(cases()), quor::test::case_name);

// A fixture for the cases that need more than the table gives.
class TLSSession : public ::testing::Test
{
  protected:
    const Pki& pki = Pki::get();

    // The digest is a parameter so that a test can ask for a weakly signed certificate. The
    // subject and serial stay the same, so the digest is the one thing that differs.
    TestCert server_cert(mbedtls_md_type_t md = MBEDTLS_MD_SHA256) const
    {
        CertTemplate tmpl;
        tmpl.subject = "CN=server.example";
        tmpl.serial = 7;
        tmpl.md = md;
        return make_cert(tmpl, pki.server_key, &pki.ca, pki.ca_key);
    }

    // A profile whose client certificate holds the public half of a key kept by a signer.
    std::string epki_profile(const TestKey& rsa) const
    {
        // The profile is returned without a key block, so the client cannot sign by itself and has
        // to ask the signer. The certificate object may go out of scope here because its PEM text
        // has been copied into the profile.
        CertTemplate cs;
        cs.subject = "CN=epki client";
        cs.serial = 200;
        const TestCert client = make_cert(cs, rsa, &pki.ca, pki.ca_key);
        return "client\n" + block("ca", pki.ca.pem) + block("cert", client.pem);
    }

    // The returned setup points at the caller's certificate. A temporary would bind to this
    // parameter as well but be gone before the handshake, so the tests pass a named certificate.
    TestServerSetup server_setup(const TestCert& cert) const
    {
        TestServerSetup ss;
        ss.cert = &cert;
        ss.key = &pki.server_key;
        ss.client_ca = &pki.ca;
        return ss;
    }
};

// Depth 0 is the server's certificate and depth 1 the CA that issued it. Both lines must appear,
// so verification is reported for the issuer too and not for the leaf alone. A SHA-256 signature
// must leave the warning bits at zero.
TEST_F(TLSSession, LogsVerifyStatusOfEveryChainCertificate)
{
    LogCatcher logs;
    const TestCert cert = server_cert();
    auto config = load_config(client_profile(""));
    SSLAPI::Ptr session = config->new_factory()->ssl();
    TestTLSServer server(server_setup(cert));
    const HandshakeOutcome out = drive(*session, server);
    ASSERT_TRUE(out.ok) << out.error << " server " << out.server_result << "\n" << logs.text;
    EXPECT_TRUE(logs.contains("VERIFY OK : depth=1\n")) << logs.text;
    EXPECT_TRUE(logs.contains("VERIFY OK : depth=0\n")) << logs.text;
    EXPECT_EQ(0u, session->get_tls_warnings());
}

// The same certificate is used twice so that the profile directive is the one difference. Without
// the directive the handshake completes and a warning bit is raised; with "preferred" it ends as a
// verification failure.
TEST_F(TLSSession, Sha1SignedServerWarnsUnderLegacyAndFailsUnderPreferred)
{
    const TestCert cert = server_cert(MBEDTLS_MD_SHA1);
    {
        auto config = load_config(client_profile(""));
        SSLAPI::Ptr session = config->new_factory()->ssl();
        TestTLSServer server(server_setup(cert));
        EXPECT_TRUE(drive(*session, server).ok);
        EXPECT_EQ(unsigned(SSLAPI::sha1_signature), session->get_tls_warnings());
    }
    {
        auto config = load_config(client_profile("tls-cert-profile preferred\n"));
        SSLAPI::Ptr session = config->new_factory()->ssl();
        TestTLSServer server(server_setup(cert));
        const HandshakeOutcome out = drive(*session, server);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(int(Error::CERT_VERIFY_FAIL), out.error_code) << out.error << " server=" << out.server_result;
    }
}

// A server that stops at TLS 1.0 is used because a floor that silently fell back to the lowest
// version would let it in. The handshake thus proves that the clamped floor is enforced as well as
// reported.
TEST_F(TLSSession, Tls13FloorOverrideClampsToTls12InsteadOfTls10)
{
    LogCatcher logs;
    const TestCert cert = server_cert();
    auto config = load_config(client_profile(""));
    config->set_tls_version_min_override("tls_1_3");
    EXPECT_EQ(TLSVersion::V1_2, config->get_tls_version_min());
    EXPECT_TRUE(logs.contains("tls-version-min V1_3 is newer than this TLS library supports, using V1_2")) << logs.text;

    SSLAPI::Ptr session = config->new_factory()->ssl();
    TestServerSetup ss = server_setup(cert);
    ss.max_minor = MBEDTLS_SSL_MINOR_VERSION_1;
    TestTLSServer server(ss);
    const HandshakeOutcome out = drive(*session, server);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(int(Error::TLS_VERSION_MIN), out.error_code) << out.error << " server=" << out.server_result;
}

TEST_F(TLSSession, PasswordProtectedKeyLoadsWithRightPasswordOnly)
{
    const std::string encrypted = pki.client_key.encrypted_pem("correct horse");
    const std::string profile =
        "client\n" + block("ca", pki.ca.pem) + block("cert", pki.client.pem) + block("key", encrypted);

    auto config = load_config(profile, nullptr, "correct horse");
    const TestCert cert = server_cert();
    SSLAPI::Ptr session = config->new_factory()->ssl();
    TestTLSServer server(server_setup(cert));
    EXPECT_TRUE(drive(*session, server).ok);

    // A wrong password and a missing one must give the same error code. ADD_FAILURE records the
    // problem without leaving the loop, so the second password is still tried if the first one
    // loads by mistake.
    for (const char* password : {"wrong", ""})
    {
        try
        {
            load_config(profile, nullptr, password);
            ADD_FAILURE() << "loaded with password '" << password << "'";
        }
        catch (const MbedTLSException& e)
        {
            EXPECT_EQ(Error::PEM_PASSWORD_FAIL, e.code()) << e.what();
            EXPECT_TRUE(e.fatal());
            // With position 0, rfind can match at the very start and nowhere else, so this is a
            // prefix test. The rest of the message is free to vary. The same idiom is used in
            // later tests.
            EXPECT_EQ(0, std::string(e.what()).rfind("mbed TLS: error parsing config private key : ", 0)) << e.what();
        }
    }
}

// Signs with an RSA key the session never sees, as a platform key store would.
class RsaSigner : public ExternalPKIBase
{
  public:
    // The key is held by reference and must outlive the signer. With refuse set, a signer records
    // the call and then declines it.
    explicit RsaSigner(const TestKey& key, bool refuse = false) : key_(key), refuse_(refuse) {}

    // Data and signature both travel as base64 text. Every failure is reported by returning false,
    // with sig left untouched.
    bool sign(const std::string& data, std::string& sig, const std::string& algorithm) override
    {
        // Counted before the refusal check, so a declined request is counted too. The tests use
        // this to tell that a handshake got as far as asking for a signature.
        ++calls;
        last_algorithm = algorithm;
        if (refuse_)
            return false;
        // Input that decodes to more than this buffer holds makes the decoder return an error, and
        // the request is then refused.
        unsigned char raw[512];
        size_t raw_len = 0;
        if (mbedtls_base64_decode(raw, sizeof(raw), &raw_len, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size())
            != 0)
            return false;
        mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*key_.pk());
        // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes, exactly this buffer.
        // The signer therefore serves keys of up to 2048 bits, and a longer test key needs a
        // larger array.
        unsigned char out[256];
        TestDrbg drbg("signer");
        // With MBEDTLS_MD_NONE the bytes are padded as given and no digest identifier is added, so
        // whatever prefix the signature needs must already be in the data. The random source is
        // there for blinding the private operation.
        if (mbedtls_rsa_rsassa_pkcs1_v15_sign(rsa, TestDrbg::rng, drbg.ctx(), MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE,
                                              unsigned(raw_len), raw, out)
            != 0)
            return false;
        unsigned char b64[512];
        size_t b64_len = 0;
        // 256 bytes become 4 * 86 = 344 characters plus a terminator, which fits the 512-byte
        // buffer. The length reported back leaves the terminator out, so the string gets the text
        // alone.
        mbedtls_base64_encode(b64, sizeof(b64), &b64_len, out, mbedtls_rsa_get_len(rsa));
        sig.assign(reinterpret_cast<char*>(b64), b64_len);
        return true;
    }

    int calls = 0;
    std::string last_algorithm;

  private:
    const TestKey& key_;
    bool refuse_;
};

// The first half expects one signing request with the PKCS#1 padding name. The second repeats the
// handshake with a signer that declines, and the log catcher starts there, so the expected line
// must come from that attempt.
TEST_F(TLSSession, ExternalPkiDelegatesClientSignature)
{
    const TestKey& rsa = TestKey::get(TestKey::RSA_2048, 0);
    const std::string profile = epki_profile(rsa);
    const TestCert cert = server_cert();

    RsaSigner signer(rsa);
    auto config = load_config(profile, &signer);
    SSLAPI::Ptr session = config->new_factory()->ssl();
    TestTLSServer server(server_setup(cert));
    const HandshakeOutcome out = drive(*session, server);
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_EQ(1, signer.calls);
    EXPECT_EQ("RSA_PKCS1_PADDING", signer.last_algorithm);

    LogCatcher logs;
    RsaSigner refusing(rsa, true);
    auto config2 = load_config(profile, &refusing);
    SSLAPI::Ptr session2 = config2->new_factory()->ssl();
    TestTLSServer server2(server_setup(cert));
    EXPECT_FALSE(drive(*session2, server2).ok);
    EXPECT_TRUE(
        logs.contains("MbedTLSContext::epki_sign exception: ssl_external_pki: MbedTLS: could not obtain signature"))
        << logs.text;
}

TEST_F(TLSSession, ExternalPkiRefusesNonRsaCertificate)
{
    RsaSigner signer(TestKey::get(TestKey::RSA_2048, 0));
    const std::string profile = "client\n" + block("ca", pki.ca.pem) + block("cert", pki.client.pem);
    auto config = load_config(profile, &signer);
    auto factory = config->new_factory();
    // The configuration loads without complaint and the refusal comes when a session is made. The
    // inner handler checks the text and rethrows, because EXPECT_THROW can check the type but not
    // the message.
    EXPECT_THROW(
        {
            try
            {
                factory->ssl();
            }
            catch (const MbedTLSException& e)
            {
                EXPECT_STREQ("mbed TLS: cert has unsupported type for external pki support", e.what());
                throw;
            }
        },
        MbedTLSException);
}

// A signer that fails in a way the session does not expect.
class ThrowingSigner : public ExternalPKIBase
{
  public:
    // An int is not derived from std::exception, so a handler for that type would miss it. It
    // takes a catch-all to stop it, hence the "unknown exception" text expected in the log.
    bool sign(const std::string&, std::string&, const std::string&) override { throw 42; }
};

// A log receiver that fails on every line.
class ThrowingLog : public LogReceiver
{
  public:
    void log(const std::string&) override { throw std::runtime_error("log receiver failed"); }
};

// mbedTLS calls the external signer from C code: whatever goes wrong there, signer or
// logging, ends as a failed handshake and never as an exception crossing mbedTLS.
TEST_F(TLSSession, ExternalPkiFailuresStayInsideTheCallback)
{
    const TestKey& rsa = TestKey::get(TestKey::RSA_2048, 0);
    const std::string profile = epki_profile(rsa);
    const TestCert cert = server_cert();

    {
        LogCatcher logs;
        ThrowingSigner signer;
        auto config = load_config(profile, &signer);
        SSLAPI::Ptr session = config->new_factory()->ssl();
        TestTLSServer server(server_setup(cert));
        const HandshakeOutcome out = drive(*session, server);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(logs.contains("MbedTLSContext::epki_sign exception: unknown exception\n")) << logs.text;
    }
    {
        RsaSigner refusing(rsa, true);
        auto config = load_config(profile, &refusing);
        config->set_flags(0); // no verification lines: the first line logged is the signing failure
        SSLAPI::Ptr session = config->new_factory()->ssl();
        TestTLSServer server(server_setup(cert));
        // The failing receiver goes in after the configuration and session exist, so nothing
        // logged while making them can throw. The context is declared after the receiver and so is
        // destroyed before it.
        ThrowingLog failing_log;
        Log::Context ctx(&failing_log);
        const HandshakeOutcome out = drive(*session, server);
        EXPECT_FALSE(out.ok);
        // One recorded call proves that the handshake reached the signer, so it failed over the
        // signature and not at an earlier step.
        EXPECT_EQ(1, refusing.calls);
    }
}

TEST_F(TLSSession, GarbageFromServerFailsTheRead)
{
    auto config = load_config(client_profile(""));
    SSLAPI::Ptr session = config->new_factory()->ssl();
    session->start_handshake();
    ASSERT_TRUE(session->read_ciphertext_ready());
    // The first byte, 'H' (0x48), is not a TLS record type. The text is 28 bytes long, more than
    // the 5 bytes of a record header, so the session has enough to reject it and cannot simply
    // wait for more.
    const std::string garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
    session->write_ciphertext_unbuffered(reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size());
    unsigned char buf[64];
    try
    {
        session->read_cleartext(buf, sizeof(buf));
        FAIL() << "garbage accepted";
    }
    catch (const MbedTLSException& e)
    {
        EXPECT_EQ(0, std::string(e.what()).rfind("mbed TLS: SSL read error : ", 0)) << e.what();
    }
}

TEST_F(TLSSession, SilentOrTruncatedServerOnlyDefersThenAlertFails)
{
    const TestCert cert = server_cert();
    auto config = load_config(client_profile(""));
    SSLAPI::Ptr session = config->new_factory()->ssl();
    TestTLSServer server(server_setup(cert));
    session->start_handshake();
    unsigned char buf[64];

    // Nothing from the server yet: the session waits, it is not broken.
    EXPECT_EQ(SSLConst::RETRY_LATER, session->read_cleartext(buf, sizeof(buf)));
    // Writing before the handshake is complete is deferred in the same way as reading, instead of
    // failing or sending the byte unprotected.
    EXPECT_EQ(SSLConst::RETRY_LATER, session->write_cleartext_unbuffered("x", 1));

    // Moves the client hello to the server by hand. It also empties the outgoing queue, so any
    // ciphertext found ready later on must be new.
    while (session->read_ciphertext_ready())
    {
        BufferPtr b = session->read_ciphertext();
        server.in.insert(server.in.end(), b->c_data(), b->c_data() + b->size());
    }
    server.step();
    // Guards the split below: taking three bytes, and everything after them, needs a flight
    // clearly longer than that. ASSERT stops the test here instead of letting the iterators run
    // past the end.
    ASSERT_GT(server.out.size(), 10u);
    // The first few bytes of the server's flight, then silence.
    std::vector<unsigned char> part(server.out.begin(), server.out.begin() + 3);
    // Three bytes are less than the 5-byte record header, so the session cannot even tell how long
    // the record is. The second read checks that asking again neither loses the partial header nor
    // turns the wait into an error.
    session->write_ciphertext_unbuffered(part.data(), part.size());
    EXPECT_EQ(SSLConst::RETRY_LATER, session->read_cleartext(buf, sizeof(buf)));
    EXPECT_EQ(SSLConst::RETRY_LATER, session->read_cleartext(buf, sizeof(buf)));

    // The rest arrives late and the handshake carries on.
    std::vector<unsigned char> rest(server.out.begin() + 3, server.out.end());
    // The remaining bytes have been copied into their own vector just above, so the server's
    // output can be cleared now without losing them.
    server.out.clear();
    session->write_ciphertext_unbuffered(rest.data(), rest.size());
    // The result is still RETRY_LATER because there is no application data yet. That the handshake
    // moved on shows in the new ciphertext checked on the next line.
    EXPECT_EQ(SSLConst::RETRY_LATER, session->read_cleartext(buf, sizeof(buf)));
    EXPECT_TRUE(session->read_ciphertext_ready()); // the client's second flight

    // Then the server gives up with a fatal alert.
    TestTLSServer quitter(server_setup(cert));
    // A separate server that has not negotiated anything sends its alert unencrypted. The client
    // can still read it, since the first server has not yet switched to encrypted records.
    quitter.send_fatal_alert();
    std::vector<unsigned char> alert(quitter.out.begin(), quitter.out.end());
    session->write_ciphertext_unbuffered(alert.data(), alert.size());
    EXPECT_THROW(session->read_cleartext(buf, sizeof(buf)), MbedTLSException);
}

// 65 packets are queued with no read in between to drain them. The write that exceeds the limit
// does not report it; the error is raised by the next read, so a caller has to expect it there.
TEST_F(TLSSession, IncomingQueueOverflowFailsTheSession)
{
    auto config = load_config(client_profile(""));
    SSLAPI::Ptr session = config->new_factory()->ssl();
    const unsigned char byte = 0x16;
    for (int i = 0; i < 64; ++i)
        session->write_ciphertext(BufferPtr(new BufferAllocated(&byte, 1, 0)));
    unsigned char buf[16];
    session->write_ciphertext(BufferPtr(new BufferAllocated(&byte, 1, 0)));
    EXPECT_THROW(session->read_cleartext(buf, sizeof(buf)), SSLFactoryAPI::ssl_ciphertext_in_overflow);
}

TEST_F(TLSSession, CipherListSelectsKnownSuitesAndWarnsOnOthers)
{
    struct Case
    {
        const char* list;
        std::vector<int> offered;
        std::vector<std::string> logs;
    };
    // An unknown name is dropped with a warning and the known one is kept. The OpenSSL-style name
    // draws two lines and selects nothing, even though its replacement is printed, so that list
    // ends up empty.
    const Case table[] = {
        {"TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:NO-SUCH-SUITE",
         {0xC030},
         {"mbed TLS -- warning ignoring unknown cipher suite 'NO-SUCH-SUITE' in tls-cipher\n"}},
        {"ECDHE-RSA-AES256-GCM-SHA384",
         {},
         {"mbed TLS -- Deprecated cipher suite name 'ECDHE-RSA-AES256-GCM-SHA384' please use IANA name ' "
          "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384'\n",
          "mbed TLS -- warning ignoring unknown cipher suite 'ECDHE-RSA-AES256-GCM-SHA384' in tls-cipher\n"}},
    };
    for (const Case& c : table)
    {
        LogCatcher logs;
        auto config = load_config(client_profile(std::string("tls-cipher ") + c.list + "\n"));
        SSLAPI::Ptr session = config->new_factory()->ssl();
        // The accessor belongs to the concrete session class, and the static cast relies on the
        // factory having made that type. The list it returns ends with a zero entry, which is what
        // stops the loop.
        const int* offered = static_cast<MbedTLSContext::SSL&>(*session).offered_ciphersuites();
        std::vector<int> got;
        for (; *offered; ++offered)
            got.push_back(*offered);
        EXPECT_EQ(c.offered, got) << c.list;
        std::string expect_log;
        for (const auto& l : c.logs)
            expect_log += l;
        // The entire log is compared, so a missing, extra or reordered line fails the case.
        EXPECT_EQ(expect_log, logs.text) << c.list;
    }

    auto config = load_config(client_profile(""));
    SSLAPI::Ptr session = config->new_factory()->ssl();
    const int* offered = static_cast<MbedTLSContext::SSL&>(*session).offered_ciphersuites();
    std::vector<int> got;
    for (; *offered; ++offered)
        got.push_back(*offered);
    // The default list is pinned by its length and both ends, so a suite added or removed there
    // has to be reflected here. ASSERT is needed because front() and back() are undefined on an
    // empty vector.
    ASSERT_EQ(36u, got.size());
    EXPECT_EQ(0xC030, got.front());
    EXPECT_EQ(0xC003, got.back());
}

TEST_F(TLSSession, GroupsListSkipsUnknownCurves)
{
    LogCatcher logs;
    auto config = load_config(client_profile("tls-groups secp384r1:curve448x:secp256r1\n"));
    SSLAPI::Ptr session = config->new_factory()->ssl();
    const mbedtls_ecp_group_id* g = static_cast<MbedTLSContext::SSL&>(*session).offered_groups();
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(MBEDTLS_ECP_DP_SECP384R1, g[0]);
    EXPECT_EQ(MBEDTLS_ECP_DP_SECP256R1, g[1]);
    // The terminator comes directly after the two known curves, so the unknown name in the middle
    // left no gap that would cut the list short.
    EXPECT_EQ(MBEDTLS_ECP_DP_NONE, g[2]);
    EXPECT_EQ("mbed TLS -- warning ignoring unknown group 'curve448x' in tls-groups\n", logs.text);

    // And a handshake still works over the narrowed list.
    const TestCert cert = server_cert();
    TestTLSServer server(server_setup(cert));
    EXPECT_TRUE(drive(*session, server).ok);
}

// A random source that has stopped working.
class FailingRandom : public RandomAPI
{
  public:
    // It claims to be cryptographic so that it is not turned away for its kind. The failure then
    // comes when bytes are asked for: one call throws and the other returns false.
    std::string name() const override { return "failing"; }
    bool is_crypto() const override { return true; }
    void rand_bytes(unsigned char*, std::size_t) override { throw Exception("failing random source"); }
    bool rand_bytes_noexcept(unsigned char*, std::size_t) noexcept override { return false; }
};

// A client hello that cannot be written fails at once, with mbedTLS's error, instead of
// leaving the session to wait for a server answer that cannot come.
TEST_F(TLSSession, HelloThatCannotBeWrittenFailsTheStart)
{
    {
        auto config = load_config(client_profile(""));
        // Replaced after loading, before the session is made, so what fails is the handshake and
        // not the reading of the credentials.
        config->set_rng(RandomAPI::Ptr(new FailingRandom()));
        SSLAPI::Ptr session = config->new_factory()->ssl();
        try
        {
            session->start_handshake();
            ADD_FAILURE() << "started without randomness";
        }
        catch (const MbedTLSException& e)
        {
            EXPECT_EQ(0, std::string(e.what()).rfind("mbed TLS: SSL handshake error : ", 0)) << e.what();
        }
    }
    {
        auto config = load_config(client_profile(""));
        // Without a frame the hello cannot be placed in an output buffer. The error must reach the
        // caller of start_handshake, here with a fixed text that is compared in full.
        config->set_frame(Frame::Ptr());
        SSLAPI::Ptr session = config->new_factory()->ssl();
        try
        {
            session->start_handshake();
            ADD_FAILURE() << "started without a frame for its output";
        }
        catch (const MbedTLSException& e)
        {
            EXPECT_STREQ("mbed TLS: SSL handshake: internal error", e.what());
        }
    }
}

// The client API may load credentials into a configuration again while sessions made
// from it still run; those sessions keep what they were made with.
TEST_F(TLSSession, ReloadedCredentialsLeaveLiveSessionsOnWhatTheyWereMadeWith)
{
    const TestCert cert = server_cert();
    // Serial 999 is not the server's 7, so this CRL belongs to the original credentials without
    // refusing the server.
    const std::string crl = make_crl(pki.ca, pki.ca_key, {999});
    auto config = load_config(client_profile(block("crl-verify", crl)));
    SSLAPI::Ptr session = config->new_factory()->ssl();

    // Trust, revocation list, certificate and key are replaced after the session exists but before
    // it handshakes. If the session looked into the configuration at that point, it would find the
    // other CA and refuse the server.
    config->load_ca(pki.other_ca.pem, true);
    config->load_crl(make_crl(pki.other_ca, pki.other_ca_key, {}));
    config->load_cert(pki.client.pem);
    config->load_private_key(pki.client_key.private_pem());

    TestTLSServer server(server_setup(cert));
    const HandshakeOutcome out = drive(*session, server);
    EXPECT_TRUE(out.ok) << out.error << " server=" << out.server_result;

    // A session made after the reload trusts the new CA only.
    SSLAPI::Ptr later = config->new_factory()->ssl();
    // The same server certificate now meets a client that trusts the other CA, so the refusal
    // confirms that the reload took effect and that the first success was not due to a reload
    // without effect.
    TestTLSServer server2(server_setup(cert));
    const HandshakeOutcome out2 = drive(*later, server2);
    EXPECT_FALSE(out2.ok);
    EXPECT_EQ(int(Error::CERT_VERIFY_FAIL), out2.error_code) << out2.error;
}

// mbedTLS's debug threshold is process-wide: one session's level must not change what
// another logs.
TEST_F(TLSSession, EachSessionLogsAtItsOwnDebugLevel)
{
    const TestCert cert = server_cert();
    auto detailed_config = load_config(client_profile(""));
    detailed_config->set_debug_level(3);
    SSLAPI::Ptr detailed = detailed_config->new_factory()->ssl();
    auto terse_config = load_config(client_profile(""));
    terse_config->set_debug_level(2);
    // The order matters. The terse session is made last, so a level fixed at creation would cost
    // the detailed one its level 3 lines. The detailed one then runs first, so a level left behind
    // by it would show up in the terse log.
    SSLAPI::Ptr terse = terse_config->new_factory()->ssl();

    {
        LogCatcher logs;
        TestTLSServer server(server_setup(cert));
        ASSERT_TRUE(drive(*detailed, server).ok);
        EXPECT_TRUE(logs.contains(" 3]: ")) << logs.text;
    }
    {
        LogCatcher logs;
        TestTLSServer server(server_setup(cert));
        ASSERT_TRUE(drive(*terse, server).ok);
        EXPECT_TRUE(logs.contains(" 2]: ")) << logs.text;
        EXPECT_FALSE(logs.contains(" 3]: ")) << logs.text;
    }
}

TEST_F(TLSSession, ReportsNegotiationAndDebugOutput)
{
    LogCatcher logs;
    const TestCert cert = server_cert();
    auto config = load_config(client_profile(""));
    config->set_debug_level(2);
    SSLAPI::Ptr session = config->new_factory()->ssl();
    TestTLSServer server(server_setup(cert));
    const HandshakeOutcome out = drive(*session, server);
    ASSERT_TRUE(out.ok) << out.error;
    // The string joins the negotiated version and the suite's IANA name with a slash. It changes
    // if either side's preferences do.
    EXPECT_EQ("TLSv1.2/TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384", out.details);
    // Even after a completed handshake these three calls answer false, so callers cannot rely on
    // this session for resumption state, a peer certificate object or exported keys.
    EXPECT_FALSE(session->did_full_handshake());
    EXPECT_FALSE(session->auth_cert());
    unsigned char ekm[32] = {};
    EXPECT_FALSE(session->export_keying_material("EXPORTER-label", ekm, sizeof(ekm)));
    // mbedTLS messages up to the level come through with their source position.
    EXPECT_TRUE(logs.contains("mbed TLS[")) << logs.text;
    EXPECT_TRUE(logs.contains(" 2]: ")) << logs.text;
    // mbedTLS writes this line on entering its handshake function, at level 2. Finding it with no
    // level 3 line shows that the threshold lets its own level through and nothing above it.
    EXPECT_TRUE(logs.contains(": => handshake\n")) << logs.text;
    EXPECT_FALSE(logs.contains(" 3]: ")) << logs.text;
}

} // namespace
