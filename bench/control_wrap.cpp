// Control-channel wrapping cost per 1,250-byte control packet (the default control
// payload): tls-auth and tls-crypt wrap and unwrap, against the bare mbedTLS work the
// same packet needs (HMAC-SHA1 for tls-auth; HMAC-SHA256 plus AES-256-CTR for tls-crypt)
// measured in the same run. The ratio ours/bare is the overhead of our layer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include "core/foundation/frame.hpp"
#include "core/protocol/control_wrap.hpp"

using namespace quor;

namespace {

constexpr std::size_t REST = 1250;

ControlWrap::Config wrap_config(ControlWrap::Mode mode, bool server, const Frame::Ptr& frame)
{
    ControlWrap::Config c;
    c.frame = frame;
    c.stats.reset(new SessionStats());
    c.server = server;
    c.key_direction = server ? 0 : 1;
    unsigned char key[256];
    for (int i = 0; i < 256; ++i)
        key[i] = static_cast<unsigned char>(i * 31 + 3);
    c.tls_key.set(key, sizeof(key));
    if (mode == ControlWrap::TLS_AUTH)
        c.tls_auth_context = CryptoControlHMACFactory().new_obj(CryptoAlgs::SHA1);
    else
        c.tls_crypt_context = CryptoTLSCryptFactory().new_obj(CryptoAlgs::SHA256, CryptoAlgs::AES_256_CTR);
    return c;
}

// Wrap on one side, unwrap on the other: one packet's full control-channel envelope.
void BM_wrap_unwrap(benchmark::State& state)
{
    const auto mode = static_cast<ControlWrap::Mode>(state.range(0));
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    ControlWrap client(wrap_config(mode, false, frame)), server(wrap_config(mode, true, frame));
    client.reset();
    server.reset();
    const unsigned char id_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const ProtoSessionID id(id_bytes);
    std::vector<unsigned char> rest(REST, 0x42);
    BufferAllocated buf;
    ControlWrap::Header h;
    Error::Type err;
    for (auto _ : state)
    {
        (*frame)[Frame::CTX_RESET_SEND].prepare(buf);
        buf.write(rest.data(), rest.size());
        client.gen_head(4 << 3, id, buf, 1000);
        if (!server.decapsulate(buf, h, err))
            state.SkipWithError("unwrap failed");
        benchmark::DoNotOptimize(buf.c_data());
    }
    state.SetBytesProcessed(state.iterations() * REST);
    state.SetLabel(mode == ControlWrap::TLS_AUTH ? "tls-auth" : "tls-crypt");
}
BENCHMARK(BM_wrap_unwrap)->Arg(ControlWrap::TLS_AUTH)->Arg(ControlWrap::TLS_CRYPT);

// The same cryptography called straight on mbedTLS, twice (sender and receiver).
void BM_bare_mbedtls(benchmark::State& state)
{
    const bool crypt = state.range(0) == ControlWrap::TLS_CRYPT;
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(crypt ? MBEDTLS_MD_SHA256 : MBEDTLS_MD_SHA1);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    mbedtls_md_setup(&md, info, 1);
    unsigned char key[32] = {7};
    mbedtls_md_hmac_starts(&md, key, mbedtls_md_get_size(info));
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 256);
    std::vector<unsigned char> in(REST + 25, 0x42), out(REST + 25);
    unsigned char tag[32];
    for (auto _ : state)
    {
        for (int side = 0; side < 2; ++side)
        {
            mbedtls_md_hmac_reset(&md);
            mbedtls_md_hmac_update(&md, in.data(), in.size());
            mbedtls_md_hmac_finish(&md, tag);
            if (crypt)
            {
                unsigned char nonce[16], stream[16];
                std::memcpy(nonce, tag, 16);
                std::size_t off = 0;
                mbedtls_aes_crypt_ctr(&aes, REST, &off, nonce, stream, in.data(), out.data());
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
    }
    mbedtls_aes_free(&aes);
    mbedtls_md_free(&md);
    state.SetBytesProcessed(state.iterations() * REST);
    state.SetLabel(crypt ? "tls-crypt" : "tls-auth");
}
BENCHMARK(BM_bare_mbedtls)->Arg(ControlWrap::TLS_AUTH)->Arg(ControlWrap::TLS_CRYPT);

} // namespace

BENCHMARK_MAIN();
