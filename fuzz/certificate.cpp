// Fuzzes certificate parsing (DER and PEM, through our mbedTLS wrappers and our patched
// validity-time reader) and the certificate policy: the chain check against the test CA
// under a certificate profile with its verification log text, the subject and
// common-name renderings and their "tls-remote" sanitizing, "verify-x509-name", and the
// leaf checks of the profile's policy (key usage, extended key usage, ns-cert-type,
// names), which run when our client session meets the certificate in a handshake.
//   byte 0: the certificate policy (see policies() in tls_fuzz_pki.hpp); its high bits
//           pick the certificate profile of the chain check
//   byte 1: bit 0 the rest is PEM text (else DER); bit 1 strict PEM loading;
//           bit 2 also present the certificate in a handshake
//   the rest: the certificate
// QUOR_FUZZ_RECORD=<folder> writes fresh seeds made from the test PKI instead.
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <exception>
#include <string>
#include <vector>

#include "core/tls/cert_policy.hpp"
#include "core/tls/mbedtls_pki.hpp"
#include "fuzz/tls_fuzz_pki.hpp"

using namespace quor;
using namespace quor::fuzz;

namespace {

bool is_allowed(char c, const std::string& extra)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.find(c) != std::string::npos;
}

// What "tls-remote" compares and logs can carry no option-like or shell-like text.
void check_sanitized(const std::string& subject, const std::string& common_name)
{
    const std::string s = TLSRemote::sanitize_x509_name(subject);
    const std::string cn = TLSRemote::sanitize_common_name(common_name);
    if (s.size() != subject.size() || cn.size() != common_name.size())
        __builtin_trap();
    if (!s.empty() && s[0] == '-')
        __builtin_trap();
    for (char c : s)
        if (!is_allowed(c, "-./:=_@"))
            __builtin_trap();
    for (char c : cn)
        if (!is_allowed(c, "-./@_"))
            __builtin_trap();
}

const mbedtls_x509_crt_profile* profile_of(TLSCertProfile::Type type)
{
    static MbedTLSContext::Config::Ptr configs[4];
    MbedTLSContext::Config::Ptr& c = configs[type];
    if (!c)
    {
        c.reset(new MbedTLSContext::Config());
        c->set_tls_cert_profile(type);
    }
    return c->select_crt_profile();
}

// The chain check and the policy pieces that need no session, on every parsed certificate.
void check_chain(const MbedTLSPKI::X509Cert& chain, std::size_t policy)
{
    const FuzzPki& pki = FuzzPki::get();
    static MbedTLSPKI::X509Cert ca(pki.ca.pem, "ca", true);
    OptionList opts;
    opts.parse_from_config(policies()[policy % policies().size()], nullptr);
    opts.update_map();
    const VerifyX509Name vxn(opts, "");
    for (const mbedtls_x509_crt* c = chain.get(); c && c->raw.p; c = c->next)
    {
        const std::string subject = MbedTLSPKI::x509_get_subject(c, false);
        const std::string dn = MbedTLSPKI::x509_get_subject(c, true);
        const std::string cn = MbedTLSPKI::x509_get_common_name(c);
        check_sanitized(subject, cn);
        (void)vxn.verify(vxn.get_mode() == VerifyX509Name::VERIFY_X509_SUBJECT ? dn : cn);
        // One certificate profile per input (a signature check is the costly part).
        static const TLSCertProfile::Type types[] = {TLSCertProfile::LEGACY, TLSCertProfile::PREFERRED,
                                                     TLSCertProfile::SUITEB};
        for (auto type : {types[(policy >> 4) % 3]})
        {
            uint32_t flags = 0;
            mbedtls_x509_crt_verify_with_profile(const_cast<mbedtls_x509_crt*>(c), ca.get(), nullptr,
                                                 profile_of(type), nullptr, &flags, nullptr, nullptr);
            const std::string status = MbedTLSContext::status_string(c, 0, flags);
            if ((flags == 0) != (status.rfind("VERIFY OK", 0) == 0))
                __builtin_trap();
        }
        (void)mbedtls_x509_crt_check_key_usage(c, MBEDTLS_X509_KU_DIGITAL_SIGNATURE);
        (void)mbedtls_x509_crt_check_extended_key_usage(c, MBEDTLS_OID_SERVER_AUTH,
                                                        MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH));
    }
}

// The first flight of a real server (hello, certificate, key exchange, hello done) for
// the client's fixed hello, recorded once: the bytes before and after its certificate record.
struct Flight
{
    std::vector<unsigned char> before;
    std::vector<unsigned char> after;
    unsigned char version[2] = {3, 3};
    bool ok = false;
};

const Flight& server_flight()
{
    static const Flight flight = [] {
        Flight f;
        const FuzzPki& pki = FuzzPki::get();
        const test::TestKey& key = test::TestKey::get(test::TestKey::EC_P256, 2);
        test::CertTemplate t;
        t.subject = "O=Quor,CN=server.example";
        const test::TestCert cert = test::make_cert(t, key, &pki.ca, pki.ca_key);
        test::TestServerSetup setup;
        setup.cert = &cert;
        setup.key = &key;
        test::TestTLSServer server(setup);
        SSLAPI::Ptr client = client_session(0);
        client->start_handshake();
        while (client->read_ciphertext_ready())
        {
            BufferPtr buf = client->read_ciphertext();
            server.in.insert(server.in.end(), buf->c_data(), buf->c_data() + buf->size());
        }
        server.step();
        const std::vector<unsigned char> out(server.out.begin(), server.out.end());
        // Records: type, version (2), length (2), body; mbedTLS servers send one handshake
        // message per record.
        for (std::size_t pos = 0; pos + 5 < out.size();)
        {
            const std::size_t len = (std::size_t(out[pos + 3]) << 8) | out[pos + 4];
            if (pos + 5 + len > out.size())
                break;
            if (out[pos] == 22 && out[pos + 5] == 11)
            {
                f.before.assign(out.begin(), out.begin() + long(pos));
                f.after.assign(out.begin() + long(pos + 5 + len), out.end());
                f.version[0] = out[pos + 1];
                f.version[1] = out[pos + 2];
                f.ok = true;
                break;
            }
            pos += 5 + len;
        }
        if (!f.ok)
            std::fprintf(stderr, "certificate fuzz: no certificate record in the recorded flight\n");
        return f;
    }();
    return flight;
}

void put24(std::vector<unsigned char>& v, std::size_t n)
{
    v.push_back(static_cast<unsigned char>(n >> 16));
    v.push_back(static_cast<unsigned char>(n >> 8));
    v.push_back(static_cast<unsigned char>(n));
}

// Presents the certificate as the server's: a recorded server flight with its certificate
// record replaced goes to our client session, which applies the leaf checks of the policy
// while it verifies the chain. The key exchange that follows was signed for the recorded
// certificate, so a handshake with any other certificate stops there.
void check_in_handshake(const std::vector<unsigned char>& der, std::size_t policy)
{
    const Flight& flight = server_flight();
    constexpr std::size_t MAX_RECORD = 16384;
    if (!flight.ok || der.size() + 10 > MAX_RECORD)
        return;
    std::vector<unsigned char> body{11};
    put24(body, der.size() + 6);
    put24(body, der.size() + 3);
    put24(body, der.size());
    body.insert(body.end(), der.begin(), der.end());
    std::vector<unsigned char> bytes = flight.before;
    bytes.insert(bytes.end(), {22, flight.version[0], flight.version[1], static_cast<unsigned char>(body.size() >> 8),
                               static_cast<unsigned char>(body.size())});
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.insert(bytes.end(), flight.after.begin(), flight.after.end());

    test::LogCatcher log;
    try
    {
        SSLAPI::Ptr client = client_session(policy);
        client->start_handshake();
        client->write_ciphertext(BufferPtr(new BufferAllocated(bytes.data(), bytes.size(), 0)));
        unsigned char buf[64];
        for (int i = 0; i < 8 && client->read_cleartext(buf, sizeof(buf)) > 0; ++i)
        {
        }
    }
    catch (const std::exception&)
    {
        // Refused: the chain, the policy or the key exchange.
    }
    // A certificate our parser took is one the session parses too: its verification
    // always reaches the leaf and logs the verdict.
    if (!log.contains(" : depth=0\n"))
        __builtin_trap();
}

void record()
{
    const FuzzPki& pki = FuzzPki::get();
    const test::TestKey& key = test::TestKey::get(test::TestKey::EC_P256, 2);
    struct Seed
    {
        const char* name;
        unsigned char policy;
        test::CertTemplate tmpl;
    };
    test::CertTemplate base;
    base.subject = "O=Quor,CN=server.example";
    base.serial = 7;
    base.key_usage = MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_ENCIPHERMENT;
    base.eku_oids = {MBEDTLS_OID_SERVER_AUTH};
    base.ns_cert_type = MBEDTLS_X509_NS_CERT_TYPE_SSL_SERVER;
    std::vector<Seed> seeds = {{"server_all", 12, base}, {"server_plain", 0, base}};
    Seed s{"no_extensions", 1, base};
    s.tmpl.key_usage.reset();
    s.tmpl.eku_oids.clear();
    s.tmpl.ns_cert_type.reset();
    seeds.push_back(s);
    s = {"ku_e0", 3, base};
    s.tmpl.key_usage = 0xE0;
    seeds.push_back(s);
    s = {"eku_any_and_client", 4, base};
    s.tmpl.eku_oids = {std::string(MBEDTLS_OID_ANY_EXTENDED_KEY_USAGE, MBEDTLS_OID_SIZE(MBEDTLS_OID_ANY_EXTENDED_KEY_USAGE)),
                       MBEDTLS_OID_CLIENT_AUTH};
    seeds.push_back(s);
    s = {"odd_names", 6, base};
    s.tmpl.subject = "C=XX,O=-Quor/x y,OU=a+b,CN=-server.example";
    seeds.push_back(s);
    s = {"sha1", 11, base};
    s.tmpl.md = MBEDTLS_MD_SHA1;
    seeds.push_back(s);
    s = {"expired", 9, base};
    s.tmpl.not_before = "20000101000000";
    s.tmpl.not_after = "20210101000000";
    seeds.push_back(s);
    for (const Seed& seed : seeds)
    {
        const test::TestCert cert = test::make_cert(seed.tmpl, key, &pki.ca, pki.ca_key);
        std::vector<unsigned char> der{seed.policy, 4};
        der.insert(der.end(), cert.der.begin(), cert.der.end());
        write_seed(std::string(seed.name) + "_der", der);
        std::vector<unsigned char> pem{seed.policy, 1 | 2};
        pem.insert(pem.end(), cert.pem.begin(), cert.pem.end());
        write_seed(std::string(seed.name) + "_pem", pem);
    }
    // The validity forms our mbedTLS patch reads: to the minute, and with a zone.
    const test::TestCert plain = test::make_cert(base, key, &pki.ca, pki.ca_key);
    const struct
    {
        const char* name;
        unsigned char tag;
        const char* from;
        const char* to;
    } forms[] = {
        {"utc_minutes", 0x17, "2001020304Z", "4912312359Z"},
        {"utc_zone", 0x17, "200102030405+0100", "491231235959+0000"},
        {"generalized_minutes_zone", 0x18, "202001020304+0530", "209912312359-0800"},
    };
    for (const auto& f : forms)
    {
        const test::Der der =
            test::resign_with_validity(plain.der, pki.ca_key, test::der_time(f.tag, f.from), test::der_time(f.tag, f.to));
        std::vector<unsigned char> seed{0, 4};
        seed.insert(seed.end(), der.begin(), der.end());
        write_seed(std::string("time_") + f.name, seed);
    }
    // A PEM bundle: leaf then CA.
    std::vector<unsigned char> bundle{0, 1};
    const std::string text = plain.pem + pki.ca.pem;
    bundle.insert(bundle.end(), text.begin(), text.end());
    write_seed("bundle_pem", bundle);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return start(record);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t policy = data[0];
    const unsigned char mode = data[1];
    const std::vector<unsigned char> body(data + 2, data + size);
    std::vector<unsigned char> der;
    try
    {
        MbedTLSPKI::X509Cert chain;
        if (mode & 1)
        {
            const std::string text(body.begin(), body.end());
            chain.parse(text, "cert", (mode & 2) != 0);
            // What we hand out again reads back as the same certificates.
            const std::string first = chain.extract();
            const std::vector<std::string> extra = chain.extract_extra_certs();
            MbedTLSPKI::X509Cert again(first, "cert", true);
            for (const std::string& e : extra)
                again.parse(e, "cert", true);
            const mbedtls_x509_crt* a = chain.get();
            const mbedtls_x509_crt* b = again.get();
            for (; a && a->raw.p; a = a->next, b = b->next)
                if (!b || b->raw.len != a->raw.len || std::memcmp(a->raw.p, b->raw.p, a->raw.len) != 0)
                    __builtin_trap();
            if (chain.get() && chain.get()->raw.p)
                der.assign(chain.get()->raw.p, chain.get()->raw.p + chain.get()->raw.len);
        }
        else
        {
            // DER goes in through PEM, as a profile's inline certificate would.
            const std::string pem = MbedTLSPKI::X509Cert::der_to_pem(body.data(), body.size());
            chain.parse(pem, "cert", true);
            // The certificate is the input's first DER element (what follows it is ignored).
            const mbedtls_x509_crt* c = chain.get();
            if (!c || !c->raw.p || c->raw.len > body.size() || std::memcmp(c->raw.p, body.data(), c->raw.len) != 0)
                __builtin_trap();
            der.assign(c->raw.p, c->raw.p + c->raw.len);
        }
        check_chain(chain, policy);
    }
    catch (const std::exception&)
    {
        // A malformed certificate ends in an exception with its text.
    }
    if ((mode & 4) && !der.empty())
        check_in_handshake(der, policy);
    return 0;
}
