// What the TLS fuzz targets share: a fixed clock for mbedTLS, the test PKI they trust,
// the table of certificate policies a profile can ask for, a client configuration for
// each, and the record mode that writes their seed corpora.
#pragma once

#include <mbedtls/config.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform.h>
#include <mbedtls/platform_time.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/frame.hpp"
#include "core/foundation/option_list.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "tests/support/tls/test_pki.hpp"
#include "tests/support/tls/tls_test_peer.hpp"

namespace quor::fuzz {

// 2026-06-01 00:00:00 UTC: inside the validity of the test certificates, after the end of
// the expired one. The client random starts with the clock, so a recorded server flight
// (whose signature covers that random) verifies only when the clock is the recording's.
constexpr std::time_t FIXED_NOW = 1780272000;

inline mbedtls_time_t fixed_time(mbedtls_time_t* t)
{
    if (t)
        *t = FIXED_NOW;
    return FIXED_NOW;
}

// True when mbedTLS's clock could be fixed. The instrumented mbedTLS build allows it;
// against another build the targets still run, but recorded signatures no longer verify.
inline bool fix_clock()
{
#if defined(MBEDTLS_PLATFORM_TIME_ALT)
    static const bool done = mbedtls_platform_set_time(fixed_time) == 0;
    return done;
#else
    static const bool warned = [] {
        std::fprintf(stderr, "mbedTLS without MBEDTLS_PLATFORM_TIME_ALT: clock not fixed, "
                             "recorded handshakes will not verify (use scripts/build-mbedtls --fuzz)\n");
        return true;
    }();
    return !warned;
#endif
}

// The CA the client trusts and the client's own certificate; the same bytes in every
// process, so recorded flights stay valid.
struct FuzzPki
{
    const test::TestKey& ca_key = test::TestKey::get(test::TestKey::EC_P256, 0);
    const test::TestKey& client_key = test::TestKey::get(test::TestKey::EC_P256, 3);
    test::TestCert ca;
    test::TestCert client;
    std::string client_key_pem;

    FuzzPki()
    {
        test::CertTemplate tmpl;
        tmpl.ca = true;
        tmpl.subject = "CN=Quor Test CA";
        ca = test::make_cert(tmpl, ca_key, nullptr, ca_key);
        test::CertTemplate cs;
        cs.subject = "CN=client";
        cs.serial = 100;
        cs.key_usage = MBEDTLS_X509_KU_DIGITAL_SIGNATURE;
        cs.eku_oids = {MBEDTLS_OID_CLIENT_AUTH};
        client = test::make_cert(cs, client_key, &ca, ca_key);
        client_key_pem = client_key.private_pem();
    }

    static const FuzzPki& get()
    {
        static const FuzzPki pki;
        return pki;
    }
};

// The certificate policies a profile can set, one per selector value.
inline const std::vector<std::string>& policies()
{
    static const std::vector<std::string> p = {
        "",
        "remote-cert-tls server\n",
        "ns-cert-type server\n",
        "remote-cert-ku e0 a0 80\n",
        "remote-cert-eku 1.3.6.1.5.5.7.3.1\n",
        "remote-cert-eku \"TLS Web Server Authentication\"\n",
        "tls-remote server.example\n",
        "verify-x509-name server.example name\n",
        "verify-x509-name server name-prefix\n",
        "verify-x509-name \"O=Quor, CN=server.example\" subject\n",
        "tls-cert-profile suiteb\n",
        "tls-cert-profile legacy\n",
        "remote-cert-tls server\nns-cert-type server\ntls-remote server.example\n"
        "verify-x509-name server.example name\n",
        "tls-version-min 1.2 or-highest\n",
    };
    return p;
}

inline std::string block(const std::string& name, const std::string& body)
{
    return "<" + name + ">\n" + body + "</" + name + ">\n";
}

// A client configuration loaded from a profile with the policy, as the client makes one;
// logs its verification status. The caller gives it a fresh random source per session.
inline MbedTLSContext::Config::Ptr client_config(std::size_t policy)
{
    const FuzzPki& pki = FuzzPki::get();
    const std::string profile = "client\n" + block("ca", pki.ca.pem) + block("cert", pki.client.pem)
                                + block("key", pki.client_key_pem) + policies()[policy % policies().size()];
    OptionList opts;
    opts.parse_from_config(profile, nullptr);
    opts.update_map();
    MbedTLSContext::Config::Ptr config(new MbedTLSContext::Config());
    config->set_flags(SSLConst::LOG_VERIFY_STATUS);
    config->set_rng(RandomAPI::Ptr(new test::TestRandom("quor fuzz client")));
    config->set_frame(frame_init(true, 1500, 1250, false));
    config->load(opts, SSLConst::LOAD_MODE_FROM_OPTIONS);
    return config;
}

// Configurations are loaded once per policy; each session still starts from the same
// random bytes, so its hello is the one the seeds were recorded against.
inline SSLAPI::Ptr client_session(std::size_t policy)
{
    static std::vector<MbedTLSContext::Config::Ptr> configs(policies().size());
    MbedTLSContext::Config::Ptr& config = configs[policy % policies().size()];
    if (!config)
        config = client_config(policy);
    config->set_rng(RandomAPI::Ptr(new test::TestRandom("quor fuzz client")));
    return config->new_factory()->ssl();
}

// Seeds are written when QUOR_FUZZ_RECORD names a folder: run the target once with it set
// to refresh fuzz/corpus/<name>/ after the test PKI or the client's hello changes.
inline const char* record_dir()
{
    return std::getenv("QUOR_FUZZ_RECORD");
}

inline void write_seed(const std::string& name, const std::vector<unsigned char>& bytes)
{
    std::ofstream(std::string(record_dir()) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The start of a target: the clock is pinned; with QUOR_FUZZ_RECORD set, the seeds are
// written and the process ends instead of fuzzing.
inline int start(void (*record)())
{
    fix_clock();
    if (record_dir())
    {
        record();
        std::exit(0);
    }
    return 0;
}

} // namespace quor::fuzz
