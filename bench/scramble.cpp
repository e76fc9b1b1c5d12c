// Scramble cost per 1,400-byte packet for each method, against memcpy of the same
// buffer in the same run, and the cost of the buffer steps every packet takes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/foundation/buffer.hpp"
#include "core/foundation/frame.hpp"
#include "core/protocol/scramble.hpp"

using namespace quor;

namespace {

constexpr std::size_t PACKET = 1400;

void BM_memcpy(benchmark::State& state)
{
    std::vector<unsigned char> src(PACKET, 0x5A), dst(PACKET);
    for (auto _ : state)
    {
        std::memcpy(dst.data(), src.data(), PACKET);
        // The copy is never read, so without these two barriers the compiler could drop it.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * PACKET);
}
BENCHMARK(BM_memcpy);

void BM_scramble(benchmark::State& state)
{
    Scramble s;
    s.method = static_cast<int>(state.range(0));
    s.key = "a-typical-obfuscation-key";
    // The length is kept apart from the key and must be set again whenever the key changes.
    s.key_length = s.key.size();
    std::vector<unsigned char> packet(PACKET, 0x5A);
    // The buffer works on the vector's own storage, so the vector must outlive it.
    Buffer buf(packet.data(), packet.size(), true);
    const bool direction = state.range(1) != 0;
    for (auto _ : state)
    {
        // The packet is not refilled between passes: each pass works on the bytes the last one
        // left. That is enough for measuring cost, but says nothing about the result being right.
        scrambleBuffer(buf, s, direction);
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * PACKET);
    state.SetLabel(direction ? "unscramble" : "scramble");
}
BENCHMARK(BM_scramble)
    ->ArgNames({"method", "recv"})
    ->Args({SCRAMBLE_XORMASK, 0})
    ->Args({SCRAMBLE_XORPTRPOS, 0})
    ->Args({SCRAMBLE_REVERSE, 0})
    ->Args({SCRAMBLE_OBFUSCATE, 0})
    ->Args({SCRAMBLE_OBFUSCATE, 1})
    ->Args({SCRAMBLE_XORMASK, 1});

// One packet's outbound buffer work: prepare from the frame, fill, prepend a header.
void BM_buffer_prepare_prepend(benchmark::State& state)
{
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    const Frame::Context& ctx = (*frame)[Frame::CTX_ENCRYPT];
    BufferAllocated buf;
    std::vector<unsigned char> payload(PACKET, 1);
    for (auto _ : state)
    {
        // Preparing again on each pass empties the buffer and restores the headroom. Without it
        // the writes would pile up and the 8-byte headers would use up the space in front.
        ctx.prepare(buf);
        buf.write(payload.data(), payload.size());
        unsigned char* hdr = buf.prepend_alloc(8);
        hdr[0] = 0x48;
        benchmark::DoNotOptimize(hdr);
    }
}
BENCHMARK(BM_buffer_prepare_prepend);

void BM_buffer_realign(benchmark::State& state)
{
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    const Frame::Context& ctx = (*frame)[Frame::CTX_UDP_READ];
    BufferAllocated buf;
    ctx.prepare(buf);
    std::vector<unsigned char> payload(PACKET, 1);
    buf.write(payload.data(), payload.size());
    for (auto _ : state)
    {
        // Moving the data to offset 0 first gives the context's realign something to move back.
        // One pass therefore times both calls, on a payload written once before the loop.
        buf.realign(0);
        ctx.realign(buf);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_buffer_realign);

} // namespace

BENCHMARK_MAIN();
