// Fuzzes our TLS client session with what a server sends back: ServerHello, certificate,
// key exchange, certificate request, Finished and application data. The client's clock
// and random source are fixed, so its hello is the same on every run and a recorded
// flight from our test TLS server still verifies: mutations then reach the certificate
// checks of the profile's policy (key usage, extended key usage, names, ns-cert-type,
// tls-remote), the verification log and everything after them.
//   byte 0: the certificate policy (see policies() in tls_fuzz_pki.hpp)
//   byte 1: bytes per ciphertext write (0: everything at once)
//   the rest: the server's ciphertext
// Whatever comes in, the session ends in a finished handshake or an exception; a
// handshake whose verification log reports a failure never finishes.
// QUOR_FUZZ_RECORD=<folder> records fresh seeds from the test server instead;
// QUOR_FUZZ_VERBOSE=1 tells for each input whether the handshake finished.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/tls_fuzz_pki.hpp"

using namespace quor;
using namespace quor::fuzz;

namespace {

const std::string ping = "ping from client";
const std::string pong = "pong from server";

// Moves the client's output nowhere and its input forward: the handshake advances inside
// read_cleartext. True once application data arrived, which only a finished handshake
// can deliver.
bool pump(SSLAPI& client, std::string& got)
{
    while (client.read_ciphertext_ready())
        client.read_ciphertext();
    unsigned char buf[256];
    for (int i = 0; i < 64; ++i)
    {
        const ssize_t n = client.read_cleartext(buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(reinterpret_cast<char*>(buf), std::size_t(n));
    }
    while (client.read_ciphertext_ready())
        client.read_ciphertext();
    return !got.empty();
}

struct ServerVariant
{
    const char* name;
    unsigned char policy;
    test::CertTemplate cert;
    test::TestKey::Kind key_kind = test::TestKey::EC_P256;
    int max_minor = MBEDTLS_SSL_MINOR_VERSION_3;
    bool request_client_cert = false;
    bool other_ca = false;
    bool time_forms = false; // validity rewritten to the minute with a "+hhmm" zone
};

test::CertTemplate server_cert(const std::string& subject = "O=Quor,CN=server.example")
{
    test::CertTemplate t;
    t.subject = subject;
    t.serial = 7;
    t.key_usage = MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_KEY_ENCIPHERMENT;
    t.eku_oids = {MBEDTLS_OID_SERVER_AUTH};
    t.ns_cert_type = MBEDTLS_X509_NS_CERT_TYPE_SSL_SERVER;
    return t;
}

std::vector<ServerVariant> variants()
{
    std::vector<ServerVariant> v;
    v.push_back({"all_checks_pass", 12, server_cert()});
    v.push_back({"no_policy", 0, server_cert()});
    v.push_back({"tls10", 0, server_cert(), test::TestKey::EC_P256, MBEDTLS_SSL_MINOR_VERSION_1});
    v.push_back({"tls11_floor_or_highest", 13, server_cert(), test::TestKey::EC_P256, MBEDTLS_SSL_MINOR_VERSION_2});
    v.push_back({"client_cert_requested", 1, server_cert(), test::TestKey::EC_P256, MBEDTLS_SSL_MINOR_VERSION_3, true});
    v.push_back({"rsa_server_tls_remote", 6, server_cert(), test::TestKey::RSA_2048});
    v.push_back({"time_forms", 0, server_cert(), test::TestKey::EC_P256, MBEDTLS_SSL_MINOR_VERSION_3, false, false,
                 true});
    v.push_back({"other_ca", 0, server_cert(), test::TestKey::EC_P256, MBEDTLS_SSL_MINOR_VERSION_3, false, true});

    ServerVariant c{"no_eku_remote_cert_tls", 1, server_cert()};
    c.cert.eku_oids.clear();
    v.push_back(c);
    c = {"ns_cert_type_client", 2, server_cert()};
    c.cert.ns_cert_type = MBEDTLS_X509_NS_CERT_TYPE_SSL_CLIENT;
    v.push_back(c);
    c = {"key_usage_e0", 3, server_cert()};
    c.cert.key_usage = 0xE0;
    v.push_back(c);
    c = {"eku_by_name", 5, server_cert()};
    v.push_back(c);
    c = {"expired", 0, server_cert()};
    c.cert.not_before = "20000101000000";
    c.cert.not_after = "20210101000000";
    v.push_back(c);
    c = {"sha1_legacy_profile", 11, server_cert()};
    c.cert.md = MBEDTLS_MD_SHA1;
    v.push_back(c);
    c = {"odd_subject_tls_remote", 6, server_cert("O=-Quor/x,CN=-server.example x")};
    v.push_back(c);
    c = {"subject_match", 9, server_cert()};
    v.push_back(c);
    c = {"name_prefix", 8, server_cert()};
    v.push_back(c);
    return v;
}

// Runs the client against the test server and writes what the server sent as a seed.
void record()
{
    const FuzzPki& pki = FuzzPki::get();
    const test::TestKey& other_ca_key = test::TestKey::get(test::TestKey::EC_P256, 1);
    test::CertTemplate other_tmpl;
    other_tmpl.ca = true;
    other_tmpl.subject = "CN=Other CA";
    const test::TestCert other_ca = test::make_cert(other_tmpl, other_ca_key, nullptr, other_ca_key);
    for (const ServerVariant& v : variants())
    {
        const test::TestKey& key = test::TestKey::get(v.key_kind, v.key_kind == test::TestKey::EC_P256 ? 2 : 0);
        test::TestCert cert = v.other_ca ? test::make_cert(v.cert, key, &other_ca, other_ca_key)
                                         : test::make_cert(v.cert, key, &pki.ca, pki.ca_key);
        if (v.time_forms)
            cert.der = test::resign_with_validity(cert.der, pki.ca_key, test::der_time(0x17, "2001020304+0530"),
                                                  test::der_time(0x17, "4912312359+0000"));
        test::TestServerSetup setup;
        setup.cert = &cert;
        setup.key = &key;
        setup.max_minor = v.max_minor;
        if (v.request_client_cert)
            setup.client_ca = &pki.ca;
        test::TestTLSServer server(setup);
        test::LogCatcher log;
        SSLAPI::Ptr client = client_session(v.policy);

        std::vector<unsigned char> seed{v.policy, 0};
        std::string got;
        bool ping_sent = false;
        std::string server_got;
        try
        {
            client->start_handshake();
            for (int round = 0; round < 40 && got.empty(); ++round)
            {
                while (client->read_ciphertext_ready())
                {
                    BufferPtr buf = client->read_ciphertext();
                    server.in.insert(server.in.end(), buf->c_data(), buf->c_data() + buf->size());
                }
                if (!server.done())
                    server.step();
                if (server.done())
                {
                    unsigned char b[64];
                    const int n = server.read(b, sizeof(b));
                    if (n > 0)
                        server_got.append(reinterpret_cast<char*>(b), std::size_t(n));
                    if (server_got == ping)
                    {
                        server.write(reinterpret_cast<const unsigned char*>(pong.data()), pong.size());
                        server_got.clear();
                    }
                }
                if (!server.out.empty())
                {
                    std::vector<unsigned char> bytes(server.out.begin(), server.out.end());
                    server.out.clear();
                    seed.insert(seed.end(), bytes.begin(), bytes.end());
                    client->write_ciphertext(BufferPtr(new BufferAllocated(bytes.data(), bytes.size(), 0)));
                }
                if (!ping_sent)
                    ping_sent = client->write_cleartext_unbuffered(ping.data(), ping.size()) > 0;
                unsigned char b[64];
                for (ssize_t n; (n = client->read_cleartext(b, sizeof(b))) > 0;)
                    got.append(reinterpret_cast<char*>(b), std::size_t(n));
            }
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "%s: client stopped: %s\n", v.name, e.what());
        }
        std::fprintf(stderr, "%s: %s, %zu bytes\n", v.name, got == pong ? "handshake done" : "no handshake",
                     seed.size());
        write_seed(v.name, seed);
        // The same flight split into small writes.
        seed[1] = 61;
        write_seed(std::string(v.name) + "_split", seed);
    }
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
    const std::size_t chunk = data[1] ? data[1] : size;
    test::LogCatcher log;
    std::string got;
    bool finished = false;
    try
    {
        SSLAPI::Ptr client = client_session(data[0]);
        client->start_handshake();
        for (std::size_t pos = 2; pos < size && !finished; pos += chunk)
        {
            const std::size_t n = std::min(chunk, size - pos);
            client->write_ciphertext(BufferPtr(new BufferAllocated(data + pos, n, 0)));
            finished = pump(*client, got);
        }
        if (finished)
        {
            // A finished session also takes application data the other way.
            client->write_cleartext_unbuffered(ping.data(), ping.size());
            (void)client->ssl_handshake_details();
        }
    }
    catch (const std::exception&)
    {
        // A malformed or refused flight ends in an exception with its text.
    }
    if (finished && log.contains("VERIFY FAIL"))
        __builtin_trap();
    // For checking that the seeds still replay to a finished handshake.
    static const bool verbose = std::getenv("QUOR_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "policy %u: handshake %s\n", unsigned(data[0]), finished ? "finished" : "not finished");
    return 0;
}
