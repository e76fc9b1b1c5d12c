// Per-packet cost of the data channel against the bare mbedTLS calls that do the same
// cryptographic work on the same buffers, measured side by side in each benchmark:
//   ours_ns / bare_ns   nanoseconds per packet
//   ratio               bare_ns / ours_ns (1.0 = no overhead; the aim for AEAD at 1,400
//                       bytes is >= 0.90)
//   allocs_per_pkt      heap allocations per packet in steady state (aim: 0)
// The bare encrypt draws its CBC IV from a CTR-DRBG like ours and frames the packet the
// same way; the bare decrypt verifies and decrypts but keeps no replay window.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <mbedtls/cipher.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>

#include "core/foundation/frame.hpp"
#include "core/protocol/crypto_dc_select.hpp"
#include "core/crypto/mbedtls_crypto_api.hpp"
#include "core/crypto/mbedtls_random.hpp"
#include "core/protocol/packet_id.hpp"

#include "bench/bench_support.hpp"

namespace {

using namespace quor;
using Clock = std::chrono::steady_clock;

// One fixed time is handed to every encrypt and decrypt, so a packet is received at the same
// instant it was sent.
constexpr long NOW = 1700000000;
// Packets handled between two clock readings, so that the cost of reading the clock is spread over
// 64 packets. It is also the length of the three buffer vectors in Setup, which the loops index
// from 0 to BATCH - 1.
constexpr std::size_t BATCH = 64;
// Header bytes that are authenticated but not written into the packet here. Sender and receiver
// must pass the same four bytes, or the GCM tag will not verify.
const unsigned char HEADER_V2[4] = {0x48, 0x00, 0x00, 0x07};

// Gives 64 consecutive byte values starting at first. The starts in use, 0x00, 0x40, 0x80 and
// 0xC0, are 64 apart, so the four slices never overlap and the last one ends exactly at 0xFF.
StaticKey key_slice(unsigned char first)
{
    unsigned char k[64];
    for (unsigned i = 0; i < sizeof(k); ++i)
        k[i] = static_cast<unsigned char>(first + i);
    return StaticKey(k, sizeof(k));
}

// Writes the high byte first whatever the host's byte order: 0x01020304 becomes 01 02 03 04.
void put_be32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The bare mbedTLS path for one algorithm pair, keyed like the client's send side and the
// server's receive side.
class Bare
{
  public:
    // Sets up either the GCM state or the CBC and HMAC state, never both, and aead_ records which,
    // because the destructor and both packet methods branch on it. The slices 0x00 and 0x40 are
    // the ones Setup gives the client for sending, which lets decrypt() open packets that the
    // client produced.
    Bare(CryptoAlgs::Type cipher, CryptoAlgs::Type digest)
    {
        const StaticKey ck = key_slice(0x00), hk = key_slice(0x40);
        aead_ = CryptoAlgs::mode(cipher) == CryptoAlgs::ALG_AEAD;
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
        if (aead_)
        {
            mbedtls_gcm_init(&gcm_);
            // mbedTLS wants the key length in bits while size() counts bytes, so a 32-byte key is
            // passed as 256.
            mbedtls_gcm_setkey(&gcm_, MBEDTLS_CIPHER_ID_AES, ck.data(), unsigned(CryptoAlgs::size(cipher) * 8));
            // The first eight bytes of the HMAC slice become the constant part of each 12-byte GCM
            // nonce; the packet id supplies the four that change.
            std::memcpy(tail_, hk.data(), 8);
            return;
        }
        const mbedtls_cipher_info_t* info = MbedTLSCrypto::CipherContext::cipher_type(cipher);
        // A cipher context is keyed for one direction, hence a separate one for encrypting and for
        // decrypting.
        for (auto* c : {&enc_, &dec_})
        {
            mbedtls_cipher_init(c);
            mbedtls_cipher_setup(c, info);
        }
        mbedtls_cipher_setkey(&enc_, ck.data(), int(info->key_bitlen), MBEDTLS_ENCRYPT);
        mbedtls_cipher_setkey(&dec_, ck.data(), int(info->key_bitlen), MBEDTLS_DECRYPT);
        iv_len_ = info->iv_size;
        md_ = mbedtls_md_info_from_type(digest == CryptoAlgs::SHA256 ? MBEDTLS_MD_SHA256 : MBEDTLS_MD_SHA1);
        // The HMAC key is as long as the digest: 20 bytes for SHA1, 32 for SHA256. Once started
        // with the key, the context needs only a reset before each packet.
        mac_len_ = mbedtls_md_get_size(md_);
        mbedtls_md_init(&hmac_);
        mbedtls_md_setup(&hmac_, md_, 1);
        mbedtls_md_hmac_starts(&hmac_, hk.data(), mac_len_);
    }

    // Frees by the same branch the constructor took, since the contexts of the other mode were
    // never initialised.
    ~Bare()
    {
        if (aead_)
            mbedtls_gcm_free(&gcm_);
        else
        {
            mbedtls_cipher_free(&enc_);
            mbedtls_cipher_free(&dec_);
            mbedtls_md_free(&hmac_);
        }
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }

    // Turns the payload in buf into a finished packet, still in buf. AEAD gives id, tag,
    // ciphertext; CBC gives MAC, IV, then the encrypted id and payload. For 64 bytes of payload
    // AEAD yields 4 + 16 + 64 = 84, while AES-CBC with SHA256 pads 68 to 80 and yields 32 + 16 +
    // 80 = 128.
    void encrypt(BufferAllocated& buf, BufferAllocated& work, const Frame& frame)
    {
        // Counting up before use makes the first id 1 and gives consecutive packets different GCM
        // nonces under the one key.
        ++pid_;
        if (aead_)
        {
            // One array serves two overlapping purposes: bytes 0 to 7 (header and id) are the
            // additional data, bytes 4 to 15 (id and tail) are the nonce.
            unsigned char nonce[16];
            std::memcpy(nonce, HEADER_V2, 4);
            put_be32(nonce + 4, pid_);
            std::memcpy(nonce + 8, tail_, 8);
            // The tag's room is opened directly in front of the payload, so the payload now starts
            // at tag + 16, has size() - 16 bytes, and is encrypted in place.
            unsigned char* tag = buf.prepend_alloc(16);
            mbedtls_gcm_crypt_and_tag(&gcm_, MBEDTLS_GCM_ENCRYPT, buf.size() - 16, nonce + 4, 12, nonce, 8, tag + 16,
                                      tag + 16, 16, tag);
            buf.prepend(nonce + 4, 4);
            return;
        }
        unsigned char iv[16], pid[4];
        mbedtls_ctr_drbg_random(&drbg_, iv, iv_len_);
        put_be32(pid, pid_);
        // In CBC mode the id goes in before encryption, so it travels inside the ciphertext,
        // unlike the AEAD id, which stays readable.
        buf.prepend(pid, 4);
        frame[Frame::CTX_ENCRYPT].prepare(work);
        std::size_t n = 0, m = 0;
        mbedtls_cipher_reset(&enc_);
        mbedtls_cipher_set_iv(&enc_, iv, iv_len_);
        mbedtls_cipher_update(&enc_, buf.c_data(), buf.size(), work.data(), &n);
        // Finishing writes the padded last block, so the output length is the sum of both calls:
        // 68 input bytes give n = 64 and m = 16 with AES.
        mbedtls_cipher_finish(&enc_, work.data() + n, &m);
        work.set_size(n + m);
        work.prepend(iv, iv_len_);
        // The MAC covers IV and ciphertext, so it must run after the IV is prepended and before
        // room for the MAC itself is added.
        mbedtls_md_hmac_reset(&hmac_);
        mbedtls_md_hmac_update(&hmac_, work.c_data(), work.size());
        mbedtls_md_hmac_finish(&hmac_, work.prepend_alloc(mac_len_));
        // Swapping hands the result back without a copy and leaves the old storage in work for the
        // next packet.
        buf.swap(work);
    }

    // Reverses encrypt() and returns true only if authentication and decryption both succeed. The
    // buffers are swapped either way, so callers must go by the return value and not by what buf
    // holds.
    bool decrypt(BufferAllocated& buf, BufferAllocated& work, const Frame& frame)
    {
        frame[Frame::CTX_DECRYPT].prepare(work);
        if (aead_)
        {
            unsigned char nonce[16];
            std::memcpy(nonce, HEADER_V2, 4);
            // Each read_alloc takes bytes off the front, so the calls must follow the packet's
            // layout; after id and tag, only ciphertext is left in buf.
            std::memcpy(nonce + 4, buf.read_alloc(4), 4);
            std::memcpy(nonce + 8, tail_, 8);
            const unsigned char* tag = buf.read_alloc(16);
            const bool ok =
                mbedtls_gcm_auth_decrypt(&gcm_, buf.size(), nonce + 4, 12, nonce, 8, tag, 16, buf.c_data(), work.data())
                == 0;
            work.set_size(buf.size());
            buf.swap(work);
            return ok;
        }
        unsigned char mac[64];
        const unsigned char* received = buf.read_alloc(mac_len_);
        mbedtls_md_hmac_reset(&hmac_);
        mbedtls_md_hmac_update(&hmac_, buf.c_data(), buf.size());
        mbedtls_md_hmac_finish(&hmac_, mac);
        // Differences are gathered over the whole MAC with no early exit; diff stays zero only if
        // all bytes match, and it is tested together with the padding below.
        unsigned char diff = 0;
        for (std::size_t i = 0; i < mac_len_; ++i)
            diff |= mac[i] ^ received[i];
        // The IV is taken off only now because the HMAC above had to cover it.
        const unsigned char* iv = buf.read_alloc(iv_len_);
        std::size_t n = 0, m = 0;
        mbedtls_cipher_reset(&dec_);
        mbedtls_cipher_set_iv(&dec_, iv, iv_len_);
        mbedtls_cipher_update(&dec_, buf.c_data(), buf.size(), work.data(), &n);
        const bool ok = mbedtls_cipher_finish(&dec_, work.data() + n, &m) == 0 && diff == 0;
        // With the 64-byte AES example, 80 ciphertext bytes shrink to 68 once the padding is gone,
        // and skipping the id leaves 64.
        work.set_size(n + m);
        work.advance(4); // packet id
        buf.swap(work);
        return ok;
    }

  private:
    bool aead_ = false;
    std::uint32_t pid_ = 0;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_entropy_context entropy_;
    mbedtls_gcm_context gcm_;
    unsigned char tail_[8] = {};
    mbedtls_cipher_context_t enc_, dec_;
    const mbedtls_md_info_t* md_ = nullptr;
    mbedtls_md_context_t hmac_;
    std::size_t iv_len_ = 0, mac_len_ = 0;
};

struct Setup
{
    Setup(CryptoAlgs::Type cipher, CryptoAlgs::Type digest)
        : frame(frame_init(true, 0, 1250, false)), stats(new SessionStats), prng(new MbedTLSRandom(true)),
          select(new CryptoDCSelect<MbedTLSCryptoAPI>(frame, stats, prng)), bare(cipher, digest)
    {
        auto ctx = select->new_obj(cipher, digest, CryptoAlgs::KeyDerivation::PRF);
        client = ctx->new_obj(0);
        server = ctx->new_obj(0);
        // The slices are crossed: what the client encrypts with, the server decrypts with, and the
        // reverse.
        key(*client, 0x00, 0x40, 0x80, 0xC0);
        key(*server, 0x80, 0xC0, 0x00, 0x40);
        for (auto* v : {&ours, &theirs, &work})
        {
            v->resize(BATCH);
            for (auto& b : *v)
                (*frame)[Frame::CTX_UDP_READ].prepare(b);
        }
    }

    // Takes the slices for sending (e, eh) and receiving (d, dh), and loads only the kinds of key
    // the instance says it wants.
    void key(CryptoDCInstance& inst, unsigned char e, unsigned char eh, unsigned char d, unsigned char dh)
    {
        if (inst.defined() & CryptoDCInstance::WANTS_CIPHER_KEYS)
            inst.init_cipher(key_slice(e), key_slice(d));
        if (inst.defined() & CryptoDCInstance::WANTS_HMAC_KEYS)
            inst.init_hmac(key_slice(eh), key_slice(dh));
        inst.init_pid(PacketID::SHORT_FORM, 0, PacketID::SHORT_FORM, "DATA", 0, stats);
    }

    // Runs inside the timed part of both encrypt loops, so its cost weighs on either side alike.
    void fill(BufferAllocated& b, const std::vector<unsigned char>& payload) const
    {
        (*frame)[Frame::CTX_TUN_READ].prepare(b);
        b.write(payload.data(), payload.size());
    }

    // Members are initialised in this order, and select is built from the three above it, so it
    // must stay below them.
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    RandomAPI::Ptr prng;
    CryptoDCSelect<MbedTLSCryptoAPI>::Ptr select;
    CryptoDCInstance::Ptr client, server;
    Bare bare;
    std::vector<BufferAllocated> ours, theirs, work;
};

double ns(Clock::duration d)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Turns totals into per-packet figures; packets must not be zero. Totals of 1000 ns for ours and
// 900 ns for bare give a ratio of 0.9.
void report(benchmark::State& state, double ours_ns, double bare_ns, std::size_t allocs, std::size_t packets)
{
    state.counters["ours_ns"] = ours_ns / double(packets);
    state.counters["bare_ns"] = bare_ns / double(packets);
    state.counters["ratio"] = ours_ns > 0 ? bare_ns / ours_ns : 0;
    state.counters["allocs_per_pkt"] = double(allocs) / double(packets);
}

// The library's own iteration time spans both loops, so the comparison has to be read from the
// counters.
void bench_encrypt(benchmark::State& state, CryptoAlgs::Type cipher, CryptoAlgs::Type digest)
{
    const std::size_t size = std::size_t(state.range(0));
    Setup s(cipher, digest);
    const std::vector<unsigned char> payload(size, 0xAB);
    // Warm up: both work buffers and every packet buffer reach the frame's capacity.
    for (std::size_t i = 0; i < BATCH; ++i)
    {
        s.fill(s.ours[i], payload);
        s.client->encrypt(s.ours[i], NOW, HEADER_V2);
    }
    double ours_ns = 0, bare_ns = 0;
    std::size_t allocs = 0, packets = 0;
    for (auto _ : state)
    {
        const std::size_t a0 = quor::bench::heap_allocations.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < BATCH; ++i)
        {
            s.fill(s.ours[i], payload);
            s.client->encrypt(s.ours[i], NOW, HEADER_V2);
        }
        const auto t1 = Clock::now();
        allocs += quor::bench::heap_allocations.load(std::memory_order_relaxed) - a0;
        for (std::size_t i = 0; i < BATCH; ++i)
        {
            s.fill(s.theirs[i], payload);
            s.bare.encrypt(s.theirs[i], s.work[i], *s.frame);
        }
        const auto t2 = Clock::now();
        ours_ns += ns(t1 - t0);
        bare_ns += ns(t2 - t1);
        packets += BATCH;
        benchmark::DoNotOptimize(s.ours[BATCH - 1].c_data());
        benchmark::DoNotOptimize(s.theirs[BATCH - 1].c_data());
    }
    report(state, ours_ns, bare_ns, allocs, packets);
}

// Only the server's and the bare decryption are measured; encrypting each round's packets happens
// while the library's timer is paused.
void bench_decrypt(benchmark::State& state, CryptoAlgs::Type cipher, CryptoAlgs::Type digest)
{
    const std::size_t size = std::size_t(state.range(0));
    Setup s(cipher, digest);
    const std::vector<unsigned char> payload(size, 0xAB);
    double ours_ns = 0, bare_ns = 0;
    std::size_t allocs = 0, packets = 0, failures = 0;
    bool warm = false;
    for (auto _ : state)
    {
        state.PauseTiming();
        // Fresh packets each round (the replay window refuses repeats); both sides get
        // the same bytes.
        for (std::size_t i = 0; i < BATCH; ++i)
        {
            s.fill(s.ours[i], payload);
            s.client->encrypt(s.ours[i], NOW, HEADER_V2);
            (*s.frame)[Frame::CTX_UDP_READ].prepare(s.theirs[i]);
            s.theirs[i].write(s.ours[i].c_data(), s.ours[i].size());
        }
        state.ResumeTiming();
        const std::size_t a0 = quor::bench::heap_allocations.load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < BATCH; ++i)
            failures += s.server->decrypt(s.ours[i], NOW, HEADER_V2) != Error::SUCCESS;
        const auto t1 = Clock::now();
        const std::size_t a1 = quor::bench::heap_allocations.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < BATCH; ++i)
            failures += !s.bare.decrypt(s.theirs[i], s.work[i], *s.frame);
        const auto t2 = Clock::now();
        if (warm) // the first round gives the receive work buffer its capacity
        {
            allocs += a1 - a0;
            ours_ns += ns(t1 - t0);
            bare_ns += ns(t2 - t1);
            packets += BATCH;
        }
        warm = true;
    }
    if (failures)
        state.SkipWithError("decrypt failed");
    // With a single iteration nothing was recorded after the warm-up round, and dividing by 1 then
    // reports zeros instead of 0/0.
    report(state, ours_ns, bare_ns, allocs, packets ? packets : 1);
}

struct Alg
{
    const char* name;
    CryptoAlgs::Type cipher, digest;
};

// The GCM entries carry no digest because the mode makes its own tag.
const Alg algs[] = {
    {"AES-256-GCM", CryptoAlgs::AES_256_GCM, CryptoAlgs::NONE},
    {"AES-128-GCM", CryptoAlgs::AES_128_GCM, CryptoAlgs::NONE},
    {"AES-256-CBC+SHA256", CryptoAlgs::AES_256_CBC, CryptoAlgs::SHA256},
    {"BF-CBC+SHA1", CryptoAlgs::BF_CBC, CryptoAlgs::SHA1},
};

// Initialising this constant runs the lambda before main, so the benchmarks are registered by the
// time the library looks for them.
const int registered = [] {
    for (const Alg& a : algs)
    {
        if (a.cipher == CryptoAlgs::BF_CBC && !mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_BLOWFISH_CBC))
            continue; // this mbedTLS is built without Blowfish
        benchmark::RegisterBenchmark((std::string("Encrypt/") + a.name).c_str(), bench_encrypt, a.cipher, a.digest)
            ->Arg(64)
            ->Arg(512)
            ->Arg(1400);
        benchmark::RegisterBenchmark((std::string("Decrypt/") + a.name).c_str(), bench_decrypt, a.cipher, a.digest)
            ->Arg(64)
            ->Arg(512)
            ->Arg(1400);
    }
    return 0;
}();

} // namespace

BENCHMARK_MAIN();
