// Full TLS handshakes per second: our client session (configuration, factory, session
// over memory queues) against an in-process mbedTLS server, for RSA-2048 and ECDSA P-256
// server certificates, and the same handshake driven by bare mbedTLS client calls in the
// same run. The ratio of the two is printed at the end.
#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/foundation/frame.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "core/crypto/mbedtls_random.hpp"
#include "core/tls/tls_cipher_names.hpp"

using namespace quor;

namespace {

// mbedTLS error codes are negative, so zero and positive results pass.
void check(int ret, const char* what)
{
    if (ret < 0)
        throw std::runtime_error(std::string(what) + " failed");
}

// A generator seeded from a plain counter instead of real entropy, which makes its output
// repeatable between runs. This suits benchmark keys and nothing else. The context keeps a pointer
// to this object for later reseeding, so the object must not be moved or copied.
struct Drbg
{
    mbedtls_ctr_drbg_context ctx;
    unsigned int counter = 0;
    Drbg()
    {
        mbedtls_ctr_drbg_init(&ctx);
        check(mbedtls_ctr_drbg_seed(
                  &ctx,
                  [](void* self, unsigned char* out, size_t len) {
                      // The seed bytes are counter * 31 + 5, cut to eight bits: 5, 36, 67 and so
                      // on. The counter carries on between calls, so a reseed gets further bytes
                      // of the sequence. Returning 0 tells mbedTLS that the request was met in
                      // full.
                      auto* d = static_cast<Drbg*>(self);
                      for (size_t i = 0; i < len; ++i)
                          out[i] = static_cast<unsigned char>(d->counter++ * 31u + 5u);
                      return 0;
                  },
                  this, nullptr, 0),
              "drbg");
    }
    ~Drbg() { mbedtls_ctr_drbg_free(&ctx); }
};

// One generator, made on first use, serves key generation, certificate writing and the server side
// of the handshakes. Its state moves on with each use.
Drbg& drbg()
{
    static Drbg d;
    return d;
}

// A self-signed server certificate and its key.
struct ServerCreds
{
    mbedtls_pk_context key;
    mbedtls_x509_crt crt;
    std::string pem;

    explicit ServerCreds(bool rsa)
    {
        // Both contexts must be initialised before any other mbedTLS call touches them.
        mbedtls_pk_init(&key);
        mbedtls_x509_crt_init(&crt);
        if (rsa)
        {
            check(mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), "pk");
            check(mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), mbedtls_ctr_drbg_random, &drbg().ctx, 2048, 65537), "rsa");
        }
        else
        {
            check(mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), "pk");
            check(
                mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedtls_ctr_drbg_random, &drbg().ctx),
                "ec");
        }
        mbedtls_x509write_cert w;
        mbedtls_x509write_crt_init(&w);
        mbedtls_mpi serial;
        mbedtls_mpi_init(&serial);
        mbedtls_mpi_lset(&serial, 1);
        mbedtls_x509write_crt_set_serial(&w, &serial);
        mbedtls_x509write_crt_set_validity(&w, "20200101000000", "20991231235959");
        mbedtls_x509write_crt_set_subject_name(&w, "CN=bench server");
        mbedtls_x509write_crt_set_issuer_name(&w, "CN=bench server");
        // Subject and issuer share one name and one key, which makes the certificate self-signed.
        // A client can then load the same PEM text as its CA and verify the server without a
        // separate chain.
        mbedtls_x509write_crt_set_subject_key(&w, &key);
        mbedtls_x509write_crt_set_issuer_key(&w, &key);
        mbedtls_x509write_crt_set_md_alg(&w, MBEDTLS_MD_SHA256);
        // Marks the certificate as a CA, with -1 for no limit on the path length, since it also
        // serves as the clients' trust anchor.
        mbedtls_x509write_crt_set_basic_constraints(&w, 1, -1);
        std::vector<unsigned char> buf(8192);
        check(mbedtls_x509write_crt_pem(&w, buf.data(), buf.size(), mbedtls_ctr_drbg_random, &drbg().ctx), "cert");
        // The buffer is larger than the text, so the string is taken up to the terminator mbedTLS
        // wrote.
        pem = reinterpret_cast<const char*>(buf.data());
        // For PEM input mbedTLS expects the length to include the terminating zero, hence the + 1.
        check(mbedtls_x509_crt_parse(&crt, buf.data(), pem.size() + 1), "parse");
        mbedtls_mpi_free(&serial);
        mbedtls_x509write_crt_free(&w);
    }
    ~ServerCreds()
    {
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&crt);
    }

    // Keeps one set of credentials per key type for the life of the program. Both benchmarks thus
    // use the same certificate, and the slow RSA key generation happens once, ahead of the timed
    // loops. The references stay valid because the entries are never removed.
    static ServerCreds& get(bool rsa)
    {
        static std::map<bool, std::unique_ptr<ServerCreds>> creds;
        auto& slot = creds[rsa];
        if (!slot)
            slot = std::make_unique<ServerCreds>(rsa);
        return *slot;
    }
};

// Byte pipes for the bare mbedTLS peers.
struct Pipe
{
    std::deque<unsigned char> bytes;
    // Takes everything at once, so a sender never has to wait or retry.
    static int send(void* ctx, const unsigned char* buf, size_t len)
    {
        auto* p = static_cast<Pipe*>(ctx);
        p->bytes.insert(p->bytes.end(), buf, buf + len);
        return static_cast<int>(len);
    }
    // An empty pipe answers WANT_READ, which makes the mbedTLS call return to its caller instead
    // of blocking. This is what lets one thread play both ends in turn. A return of 0 would mean
    // the connection had ended. Short reads are normal: asked for 5 bytes with 3 waiting, it
    // returns 3.
    static int recv(void* ctx, unsigned char* buf, size_t len)
    {
        auto* p = static_cast<Pipe*>(ctx);
        if (p->bytes.empty())
            return MBEDTLS_ERR_SSL_WANT_READ;
        size_t n = 0;
        for (; n < len && !p->bytes.empty(); ++n)
        {
            buf[n] = p->bytes.front();
            p->bytes.pop_front();
        }
        return static_cast<int>(n);
    }
};

struct ServerConf
{
    mbedtls_ssl_config conf;
    // The configuration keeps pointers to the certificate and key, so the credentials must outlive
    // it.
    explicit ServerConf(ServerCreds& creds)
    {
        mbedtls_ssl_config_init(&conf);
        check(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              "server defaults");
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg().ctx);
        check(mbedtls_ssl_conf_own_cert(&conf, &creds.crt, &creds.key), "own cert");
        // The server asks for no client certificate, in line with the clients, which have none.
        mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
    }
    ~ServerConf() { mbedtls_ssl_config_free(&conf); }
};

// The server's transport: records it sends go to a sink, records it reads come from a pipe.
struct ServerIO
{
    // Records from the client wait here until the server reads them.
    Pipe in;
    SSLAPI* quor_client = nullptr; // our session, or
    Pipe* bare_client = nullptr;   // the bare client's incoming pipe

    // Our session takes the bytes directly, while the bare client has them queued in its pipe. One
    // of the two pointers must be set before the server sends anything.
    static int send(void* ctx, const unsigned char* buf, size_t len)
    {
        auto* io = static_cast<ServerIO*>(ctx);
        if (io->quor_client)
            io->quor_client->write_ciphertext_unbuffered(buf, len);
        else
            io->bare_client->bytes.insert(io->bare_client->bytes.end(), buf, buf + len);
        return static_cast<int>(len);
    }
    static int recv(void* ctx, unsigned char* buf, size_t len)
    {
        return Pipe::recv(&static_cast<ServerIO*>(ctx)->in, buf, len);
    }
};

// The configuration, factory and credentials are prepared once; a pass times creating both
// sessions, the handshake and the cleanup. There are no sockets or threads: the loop carries the
// client's records to the server by hand, and the server's replies go straight into the client
// through ServerIO.
void BM_handshake_quor(benchmark::State& state)
{
    ServerCreds& creds = ServerCreds::get(state.range(0) != 0);
    ServerConf server_conf(creds);

    MbedTLSContext::Config::Ptr config(new MbedTLSContext::Config());
    config->set_rng(RandomAPI::Ptr(new MbedTLSRandom(false)));
    config->set_frame(frame_init(true, 1500, 1250, false));
    config->set_local_cert_enabled(false);
    config->load_ca(creds.pem, true);
    SSLFactoryAPI::Ptr factory = config->new_factory();
    const unsigned char byte = 'x';

    for (auto _ : state)
    {
        SSLAPI::Ptr client = factory->ssl();
        ServerIO io;
        // A borrowed pointer: client holds the session for the whole pass.
        io.quor_client = client.get();
        mbedtls_ssl_context server;
        mbedtls_ssl_init(&server);
        check(mbedtls_ssl_setup(&server, &server_conf.conf), "server setup");
        mbedtls_ssl_set_bio(&server, &io, ServerIO::send, ServerIO::recv, nullptr);

        client->start_handshake();
        bool done = false;
        // The limit of 20 rounds keeps a handshake that gets stuck from looping for ever; it is
        // reported as an error instead.
        for (int round = 0; round < 20 && !done; ++round)
        {
            // All waiting records are moved before the server runs, so that it can go as far as
            // possible in one call.
            while (client->read_ciphertext_ready())
            {
                BufferPtr b = client->read_ciphertext();
                io.in.bytes.insert(io.in.bytes.end(), b->c_data(), b->c_data() + b->size());
            }
            // The result is not examined, since WANT_READ is the normal answer until the client's
            // next records arrive. Completion is judged from the client's side.
            mbedtls_ssl_handshake(&server);
            // The write both moves the client's handshake on and tests it: the single byte is
            // accepted, and 1 returned, once the session is ready for application data.
            done = client->write_cleartext_unbuffered(&byte, 1) == 1;
        }
        if (!done)
            state.SkipWithError("handshake did not complete");
        mbedtls_ssl_free(&server);
    }
    state.SetLabel(state.range(0) ? "RSA-2048" : "ECDSA P-256");
}
BENCHMARK(BM_handshake_quor)->ArgName("rsa")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_handshake_bare_mbedtls(benchmark::State& state)
{
    ServerCreds& creds = ServerCreds::get(state.range(0) != 0);
    ServerConf server_conf(creds);

    mbedtls_x509_crt ca;
    mbedtls_x509_crt_init(&ca);
    check(mbedtls_x509_crt_parse(&ca, reinterpret_cast<const unsigned char*>(creds.pem.c_str()), creds.pem.size() + 1),
          "ca");
    // The same random generator class as our client uses, so that its cost weighs equally on both
    // sides.
    MbedTLSRandom rng(false);
    mbedtls_ssl_config conf;
    mbedtls_ssl_config_init(&conf);
    check(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT),
          "client defaults");
    // mbedTLS expects 0 for success and a non-zero value for failure, so the bool is translated.
    mbedtls_ssl_conf_rng(
        &conf,
        [](void* r, unsigned char* out, size_t len) {
            return static_cast<MbedTLSRandom*>(r)->rand_bytes_noexcept(out, len) ? 0 : -1;
        },
        &rng);
    // The server's certificate is verified against the CA, so the bare time includes that work.
    mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
    // Offer what our client offers, so both negotiate the same suite.
    mbedtls_ssl_conf_ciphersuites(&conf, tls_default_ciphersuites);
    const unsigned char byte = 'x';

    for (auto _ : state)
    {
        // Two pipes, one for each direction: the server writes to to_client and reads from io.in,
        // and the client does the reverse.
        Pipe to_client;
        ServerIO io;
        io.bare_client = &to_client;
        mbedtls_ssl_context client, server;
        mbedtls_ssl_init(&client);
        mbedtls_ssl_init(&server);
        check(mbedtls_ssl_setup(&client, &conf), "client setup");
        check(mbedtls_ssl_setup(&server, &server_conf.conf), "server setup");
        mbedtls_ssl_set_bio(&server, &io, ServerIO::send, ServerIO::recv, nullptr);
        // The client sends into the server's pipe and reads its own.
        struct ClientIO
        {
            Pipe* out;
            Pipe* in;
            static int send(void* ctx, const unsigned char* buf, size_t len)
            {
                return Pipe::send(static_cast<ClientIO*>(ctx)->out, buf, len);
            }
            static int recv(void* ctx, unsigned char* buf, size_t len)
            {
                return Pipe::recv(static_cast<ClientIO*>(ctx)->in, buf, len);
            }
        } cio{&io.in, &to_client};
        // mbedTLS stores the address of cio, so it must stay alive until the client is freed.
        mbedtls_ssl_set_bio(&client, &cio, ClientIO::send, ClientIO::recv, nullptr);

        bool done = false;
        for (int round = 0; round < 20 && !done; ++round)
        {
            // Both calls return early when they run out of input. In a full TLS 1.2 handshake,
            // round one sends the client's hello, the server answers, and the write below carries
            // the client on to its Finished message. In round two the server finishes and the
            // write succeeds.
            mbedtls_ssl_handshake(&client);
            mbedtls_ssl_handshake(&server);
            // mbedtls_ssl_write continues an unfinished handshake by itself and returns an error
            // code until it is over, so this ends the loop on the same condition as our client's
            // benchmark.
            done = mbedtls_ssl_write(&client, &byte, 1) == 1;
        }
        if (!done)
            state.SkipWithError("handshake did not complete");
        mbedtls_ssl_free(&client);
        mbedtls_ssl_free(&server);
    }
    // Freed after the loop, because the sessions refer to the configuration, and the configuration
    // to the CA.
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&ca);
    state.SetLabel(state.range(0) ? "RSA-2048" : "ECDSA P-256");
}
BENCHMARK(BM_handshake_bare_mbedtls)->ArgName("rsa")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Prints, after the usual table, handshakes per second and our cost relative to bare mbedTLS.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    // The base class still prints the usual table. Failed runs and aggregates such as means are
    // left out, and a repeated run under the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The adjusted time is in the benchmark's own unit. Dividing by 1e6 gives seconds only
        // while both benchmarks are registered with kMicrosecond: 500 becomes 0.0005 s, or 2,000
        // handshakes per second.
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                seconds_[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e6; // microseconds
    }
    // Runs after the last benchmark, when both halves of a pair can be known.
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* arg : {"rsa:0", "rsa:1"})
        {
            // The key must match the registered function name and ArgName exactly, so renaming
            // either means changing it here too.
            const auto quor = seconds_.find(std::string("BM_handshake_quor/") + arg);
            const auto bare = seconds_.find(std::string("BM_handshake_bare_mbedtls/") + arg);
            // A pair is skipped when one half is absent, for example because a filter left it out
            // or it failed.
            if (quor == seconds_.end() || bare == seconds_.end())
                continue;
            // Above 1 means our client is slower: 550 microseconds against 500 prints 1818.2/s,
            // 2000.0/s and a ratio of 1.100.
            std::printf("%s: %.1f handshakes/s (bare mbedTLS %.1f/s), time ratio quor/bare = %.3f\n",
                        std::string(arg) == "rsa:1" ? "RSA-2048" : "ECDSA P-256", 1.0 / quor->second,
                        1.0 / bare->second, quor->second / bare->second);
        }
    }

  private:
    // Seconds per handshake, by full benchmark name.
    std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The stock main would use the default reporter, so the library is started by hand to pass
    // this one in.
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
