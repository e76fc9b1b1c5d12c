// Base64 coding of a 3,000-byte block (a key or certificate sized payload) against
// mbedTLS's own Base64 on the same bytes, and the printable-text filter over a 256-byte
// message against a plain copy of it, in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include <mbedtls/base64.h>

#include "core/foundation/base64.hpp"
#include "core/foundation/unicode.hpp"

using namespace quor;

namespace {

// A multiple of 3, so the block encodes to exactly 4,000 characters with no padding.
constexpr std::size_t BLOCK = 3000;

// As 131 is odd, any 256 bytes in a row hold each byte value once; the block starts 7, 138, 13.
std::string block()
{
    std::string s(BLOCK, '\0');
    for (std::size_t i = 0; i < BLOCK; ++i)
        s[i] = char(i * 131 + 7);
    return s;
}

void BM_base64_encode_mbedtls(benchmark::State& state)
{
    const std::string in = block();
    // Room for 6,000 bytes, more than the 4,000 characters and the terminator mbedTLS adds. It is
    // allocated once, outside the timed loop.
    std::string out(BLOCK * 2, '\0');
    for (auto _ : state)
    {
        std::size_t olen = 0;
        mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &olen,
                              reinterpret_cast<const unsigned char*>(in.data()), in.size());
        benchmark::DoNotOptimize(olen);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * BLOCK);
}
BENCHMARK(BM_base64_encode_mbedtls);

// The encoder returns its result by value, so producing that result is part of the measured time,
// unlike the baseline's reused buffer.
void BM_base64_encode(benchmark::State& state)
{
    const std::string in = block();
    for (auto _ : state)
        benchmark::DoNotOptimize(base64->encode(in));
    state.SetBytesProcessed(state.iterations() * BLOCK);
}
BENCHMARK(BM_base64_encode);

void BM_base64_decode_mbedtls(benchmark::State& state)
{
    const std::string in = base64->encode(block());
    // The 4,000 characters decode to exactly this many bytes.
    std::string out(BLOCK, '\0');
    for (auto _ : state)
    {
        std::size_t olen = 0;
        mbedtls_base64_decode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &olen,
                              reinterpret_cast<const unsigned char*>(in.data()), in.size());
        benchmark::DoNotOptimize(olen);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * BLOCK);
}
BENCHMARK(BM_base64_decode_mbedtls);

void BM_base64_decode(benchmark::State& state)
{
    const std::string in = base64->encode(block());
    for (auto _ : state)
        benchmark::DoNotOptimize(base64->decode(in));
    // The rate counts decoded bytes, not the longer text that is read, so it compares directly
    // with the encoders.
    state.SetBytesProcessed(state.iterations() * BLOCK);
}
BENCHMARK(BM_base64_decode);

// The pattern mixes plain ASCII, a two-byte UTF-8 character and a tab. It is 26 bytes long, so ten
// copies give 260 and the resize drops the last four, which are ASCII; no character is cut in
// half.
std::string message()
{
    std::string s;
    while (s.size() < 256)
        s += "AUTH_FAILED,caf\xC3\xA9 session\t";
    s.resize(256);
    return s;
}

void BM_string_copy(benchmark::State& state)
{
    const std::string in = message();
    for (auto _ : state)
    {
        // At 256 bytes the string is too long for the usual small-string storage, so the baseline
        // includes a heap allocation.
        std::string copy(in);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_string_copy);

void BM_utf8_printable(benchmark::State& state)
{
    const std::string in = message();
    for (auto _ : state)
        benchmark::DoNotOptimize(Unicode::utf8_printable(in, 256));
    state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_utf8_printable);

} // namespace

BENCHMARK_MAIN();
