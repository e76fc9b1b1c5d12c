// Whole in-memory sessions, our client engine against the test server peer in one
// process, each measured against its bare counterpart in the same run:
//   Handshake          a full session set-up (resets, TLS, key method 2, data-channel
//                      keys) against the TLS handshake alone between the same client TLS
//                      binding and an mbedTLS server with the same certificate kind;
//   RoundTrip/<alg>    a data packet through the client's data_encrypt, the peer
//                      (decrypt and encrypt back) and the client's data_decrypt, against
//                      the same four data-channel operations on bare instances:
//                        ratio = bare_ns / session_ns (1.0 = no overhead; aim >= 0.90)
//                        allocs_per_pkt in steady state (aim 0)
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/protocol/packet_id.hpp"
#include "core/tls/mbedtls_context.hpp"
#include "tests/support/protocol/peer_pki.hpp"
#include "tests/support/protocol/peer_session.hpp"
#include "tests/support/tls/tls_test_peer.hpp"

using namespace quor;
using namespace quor::test;

namespace {

using Clock = std::chrono::steady_clock;

// Returned as a double, so that the batch sums and the ratios made from them are floating-point
// throughout.
double ns(Clock::duration d)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void BM_SessionHandshake(benchmark::State& state)
{
    // Called before the timed loop, so that whatever the first call has to set up is not charged
    // to the first session.
    PeerPki::get();
    for (auto _ : state)
    {
        // The session is built and destroyed inside the loop, so the time covers its construction
        // and teardown as well as the handshake.
        PeerSession s;
        if (!s.handshake())
        {
            // SkipWithError marks the run as failed but does not leave the loop, hence the break.
            state.SkipWithError("handshake failed");
            break;
        }
    }
}
BENCHMARK(BM_SessionHandshake)->Unit(benchmark::kMicrosecond);

void BM_TlsHandshakeOnly(benchmark::State& state)
{
    // The same certificates as the sessions: only the protocol around TLS differs.
    const PeerPki& pki = PeerPki::get();
    // This key has to belong to the certificate given to the peer below, or the server could not
    // prove itself to the client.
    const TestKey& server_key = TestKey::get(TestKey::EC_P256, PeerPki::SERVER_KEY);
    MbedTLSContext::Config::Ptr tls(new MbedTLSContext::Config());
    tls->set_mode(Mode(Mode::CLIENT));
    tls->set_rng(RandomAPI::Ptr(new TestRandom("bench client tls")));
    tls->set_frame(frame_init(true, 1500, 1250, false));
    tls->set_local_cert_enabled(false);
    tls->load_ca(pki.ca_pem, true);
    // The factory is made once, outside the loop. Reading the CA and building the configuration
    // are therefore not timed; creating the client and the peer and driving them to the end is.
    SSLFactoryAPI::Ptr factory = tls->new_factory();
    TestServerSetup setup;
    // The setup holds plain pointers, so the certificate and the key must outlive the loop.
    setup.cert = &pki.server;
    setup.key = &server_key;
    for (auto _ : state)
    {
        SSLAPI::Ptr client = factory->ssl();
        TestTLSServer peer(setup);
        if (!drive(*client, peer).ok)
        {
            state.SkipWithError("handshake failed");
            break;
        }
    }
}
BENCHMARK(BM_TlsHandshakeOnly)->Unit(benchmark::kMicrosecond);

// The four data-channel operations of a round trip, on bare instances keyed alike.
struct BarePair
{
    // Both ends come from one context and so share algorithms, frame, statistics and random
    // source. The initialisers run in the order the members are declared, and select is built from
    // the three before it, so those declarations must stay in that order.
    BarePair(CryptoAlgs::Type cipher, CryptoAlgs::Type digest)
        : frame(frame_init(true, 1500, 1250, false)), stats(new SessionStats), prng(new TestRandom("bench bare prng")),
          select(new CryptoDCSelect<MbedTLSCryptoAPI>(frame, stats, prng))
    {
        CryptoDCContext::Ptr ctx = select->new_obj(cipher, digest, CryptoAlgs::KeyDerivation::PRF);
        client = ctx->new_obj(0);
        server = ctx->new_obj(0);
        VPNStaticKey block;
        // A fixed pattern, cut to eight bits, is enough for timing: k[0] is 1, k[1] is 6, and
        // k[51] wraps from 256 to 0.
        unsigned char k[VPNStaticKey::KEY_SIZE];
        for (std::size_t i = 0; i < sizeof(k); ++i)
            k[i] = static_cast<unsigned char>(i * 5 + 1);
        block.set(k, sizeof(k));
        // The two ends take opposite directions of one key block, so that the slices one encrypts
        // with are those the other decrypts with. Round trips depend on this pairing.
        key(*client, block, 0);
        key(*server, block, VPNStaticKey::SLICE_INVERSE);
    }

    // Loads just the keys the instance asks for in defined(), so one function serves ciphers with
    // and without a separate HMAC. The packet ids are set up in either case, and this must be done
    // before the first packet.
    void key(CryptoDCInstance& inst, const VPNStaticKey& block, unsigned int d)
    {
        using K = VPNStaticKey;
        if (inst.defined() & CryptoDCInstance::WANTS_CIPHER_KEYS)
            inst.init_cipher(block.slice(d), block.slice(K::SLICE_DECRYPT | d));
        if (inst.defined() & CryptoDCInstance::WANTS_HMAC_KEYS)
            inst.init_hmac(block.slice(K::SLICE_HMAC | d), block.slice(K::SLICE_HMAC | K::SLICE_DECRYPT | d));
        inst.init_pid(PacketID::SHORT_FORM, 0, PacketID::SHORT_FORM, "DATA", 0, stats);
    }

    // Same work as the session's round trip, the one-byte opcode included.
    bool round_trip(BufferAllocated& b, long now)
    {
        client->encrypt(b, now, nullptr);
        // Adding the byte and stepping over it leaves the contents as they were, but costs the
        // same header write as a real packet. The buffer needs a byte of headroom left after
        // encryption.
        b.push_front(0x30);
        b.advance(1);
        if (server->decrypt(b, now, nullptr) != Error::SUCCESS)
            return false;
        // The server encrypts the plaintext it has just recovered in the same buffer, so the
        // client's decrypt must give back the original payload; the caller checks its length.
        server->encrypt(b, now, nullptr);
        b.push_front(0x30);
        b.advance(1);
        return client->decrypt(b, now, nullptr) == Error::SUCCESS;
    }

    Frame::Ptr frame;
    SessionStats::Ptr stats;
    RandomAPI::Ptr prng;
    CryptoDCSelect<MbedTLSCryptoAPI>::Ptr select;
    CryptoDCInstance::Ptr client, server;
};

void bench_round_trip(benchmark::State& state, CryptoAlgs::Type cipher, CryptoAlgs::Type digest)
{
    const std::size_t size = std::size_t(state.range(0));
    const std::vector<unsigned char> payload(size, 0x45);
    SessionSetup setup;
    setup.cipher = cipher;
    setup.digest = digest;
    PeerSession s(setup);
    if (!s.handshake())
    {
        state.SkipWithError("handshake failed");
        return;
    }
    BarePair bare(cipher, digest);
    // Both trips prepare their buffers from this one frame, which gives them equal headroom. It
    // belongs to the session's configuration, so s must outlive the lambdas.
    const Frame& frame = *s.client_config->frame;
    BufferAllocated ours, theirs;
    const long now = s.now.seconds_since_epoch();

    // The packet type is read from the buffer after the echo and before data_decrypt, which needs
    // it and changes the buffer. A trip counts as good when the decrypted length equals the
    // payload length.
    auto session_trip = [&] {
        frame[Frame::CTX_TUN_READ].prepare(ours);
        ours.write(payload.data(), payload.size());
        s.client->data_encrypt(ours);
        if (!s.peer->echo_data(ours))
            return false;
        ProtoContext::PacketType type(ours, *s.client);
        return s.client->data_decrypt(type, ours) && ours.size() == size;
    };
    // Preparing the buffer and copying the payload is done here too, so that cost falls on both
    // sides of the ratio.
    auto bare_trip = [&] {
        frame[Frame::CTX_TUN_READ].prepare(theirs);
        theirs.write(payload.data(), payload.size());
        return bare.round_trip(theirs, now) && theirs.size() == size;
    };
    // Warm up: every work buffer reaches its capacity.
    for (int i = 0; i < 4; ++i)
        if (!session_trip() || !bare_trip())
        {
            state.SkipWithError("round trip failed");
            return;
        }

    double session_ns = 0, bare_ns = 0;
    std::size_t allocs = 0, packets = 0, failures = 0;
    // Clock reads cost time themselves. With 64 trips between two reads, that cost is spread
    // thinly over the packets.
    constexpr int BATCH = 64;
    for (auto _ : state)
    {
        // The counter is read around the session batch alone, so allocations made by the bare
        // trips do not show up in allocs_per_pkt.
        const std::size_t a0 = quor::bench::heap_allocations.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        for (int i = 0; i < BATCH; ++i)
            failures += !session_trip();
        const auto t1 = Clock::now();
        allocs += quor::bench::heap_allocations.load(std::memory_order_relaxed) - a0;
        for (int i = 0; i < BATCH; ++i)
            failures += !bare_trip();
        const auto t2 = Clock::now();
        session_ns += ns(t1 - t0);
        bare_ns += ns(t2 - t1);
        packets += BATCH;
    }
    // Failures are added up during the timed batches and judged here, which keeps error handling
    // out of the measured loops.
    if (failures)
        state.SkipWithError("round trip failed");
    // If no packet was run the divisor becomes 1, giving 0 instead of a division by zero. Ten
    // iterations make 640 packets, so 1,280,000 ns in total is reported as 2,000 ns.
    state.counters["session_ns"] = session_ns / double(packets ? packets : 1);
    state.counters["bare_ns"] = bare_ns / double(packets ? packets : 1);
    // With 1,800 ns for the bare trip and 2,000 ns for the session the ratio is 0.9.
    state.counters["ratio"] = session_ns > 0 ? bare_ns / session_ns : 0;
    state.counters["allocs_per_pkt"] = double(allocs) / double(packets ? packets : 1);
}

// The initialiser runs before main, so both benchmarks are registered by the time main starts the
// run. GCM authenticates by itself and takes no digest, while CBC is paired with SHA256 for its
// HMAC.
const int registered = [] {
    benchmark::RegisterBenchmark("RoundTrip/AES-256-GCM", bench_round_trip, CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE)
        ->Arg(64)
        ->Arg(1400);
    benchmark::RegisterBenchmark("RoundTrip/AES-256-CBC+SHA256", bench_round_trip, CryptoAlgs::AES_256_CBC,
                                 CryptoAlgs::SHA256)
        ->Arg(64)
        ->Arg(1400);
    return 0;
}();

} // namespace

int main(int argc, char** argv)
{
    // The round trips are not listed as a pair because they compute their own ratio counter.
    return quor::bench::run_with_ratios(argc, argv, {{"BM_SessionHandshake", "BM_TlsHandshakeOnly"}});
}
