// LZ4 framing throughput against bare LZ4_compress_default / LZ4_decompress_safe on the
// same 1,400-byte packets, and heap allocations per packet (none expected once the
// compressor's work buffer and the packet buffers have their capacity).
#include <lz4.h>

#include <cstring>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/foundation/frame.hpp"
#include "core/protocol/compress_context.hpp"

using namespace quor;

namespace {

// Uncompressed size of the payload in all four benchmarks, and the amount each iteration adds to
// the byte count. It has to stay within the 2048-byte output buffer of the bare decompression.
constexpr std::size_t PACKET = 1400;

// Something like a web page in transit: repetitive markup with varying text.
std::vector<unsigned char> packet_payload()
{
    // Each round appends the 23-byte tag and up to 12 letters, so 40 rounds of 35 bytes give
    // exactly 1,400. The fixed seed makes every call return the same bytes, so the framed and the
    // bare runs work on identical input.
    std::vector<unsigned char> p;
    unsigned x = 1;
    while (p.size() < PACKET)
    {
        const char* tag = "<div class=\"row\"><span>";
        p.insert(p.end(), tag, tag + std::strlen(tag));
        for (int i = 0; i < 12 && p.size() < PACKET; ++i)
        {
            // Unsigned arithmetic wraps by definition, so the sequence is the same on each run.
            // From x = 1 the first step gives 1103527590; shifted right by 16 that is 16838, and
            // 16838 % 26 = 16 picks 'q'.
            x = x * 1103515245u + 12345u;
            p.push_back(static_cast<unsigned char>('a' + (x >> 16) % 26));
        }
    }
    // Cuts off a tag that runs past the end, since only the letter loop checks the size. With
    // 1,400 bytes the rounds fit exactly and nothing is cut.
    p.resize(PACKET);
    return p;
}

std::vector<unsigned char> lz4_block(const std::vector<unsigned char>& in)
{
    std::vector<unsigned char> out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    // The compression call finishes before resize runs, so it sees the full worst-case buffer, and
    // the vector then shrinks to the length the call returned.
    out.resize(static_cast<std::size_t>(
        LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                             static_cast<int>(in.size()), static_cast<int>(out.size()))));
    return out;
}

// Both sides copy the packet into place first: the framing's packet buffer is consumed
// by each call, so the baseline copies too.
void BM_lz4_bare_compress(benchmark::State& state)
{
    const auto payload = packet_payload();
    std::vector<unsigned char> in(PACKET), out(static_cast<std::size_t>(LZ4_compressBound(PACKET)));
    for (auto _ : state)
    {
        std::memcpy(in.data(), payload.data(), PACKET);
        benchmark::DoNotOptimize(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                      reinterpret_cast<char*>(out.data()), PACKET,
                                                      static_cast<int>(out.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * PACKET);
}
BENCHMARK(BM_lz4_bare_compress);

void BM_lz4_bare_decompress(benchmark::State& state)
{
    const auto block = lz4_block(packet_payload());
    std::vector<unsigned char> in(block.size()), out(2048);
    for (auto _ : state)
    {
        std::memcpy(in.data(), block.data(), block.size());
        benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                                     reinterpret_cast<char*>(out.data()),
                                                     static_cast<int>(block.size()), static_cast<int>(out.size())));
        benchmark::ClobberMemory();
    }
    // Counts the 1,400 bytes produced, not the shorter block read, so that the rate compares with
    // the framed decompression.
    state.SetBytesProcessed(state.iterations() * PACKET);
}
BENCHMARK(BM_lz4_bare_decompress);

// Maps the benchmark argument to the framing: 1 selects LZ4, any other value LZ4v2.
CompressContext::Type framing(benchmark::State& state)
{
    return state.range(0) == 1 ? CompressContext::LZ4 : CompressContext::LZ4v2;
}

void BM_framing_compress(benchmark::State& state)
{
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    SessionStats::Ptr stats(new SessionStats());
    Compress::Ptr comp = CompressContext(framing(state), false).new_compressor(frame, stats);
    const Frame::Context& ctx = (*frame)[Frame::CTX_TUN_READ];
    const auto payload = packet_payload();
    BufferAllocated buf;
    for (int warm = 0; warm < 2; ++warm) // let both buffers reach their capacity
    {
        ctx.prepare(buf);
        buf.write(payload.data(), PACKET);
        comp->compress(buf, true);
    }
    // Created after the warm-up passes, so that the buffers' first growth stays out of the
    // per-packet figure.
    bench::AllocCounter allocs;
    for (auto _ : state)
    {
        // compress() works on buf in place, so each pass prepares it again and writes the plain
        // payload back.
        ctx.prepare(buf);
        buf.write(payload.data(), PACKET);
        comp->compress(buf, true);
        benchmark::DoNotOptimize(buf.c_data());
    }
    allocs.report(state);
    state.SetBytesProcessed(state.iterations() * PACKET);
    state.SetLabel(comp->name());
}
BENCHMARK(BM_framing_compress)->ArgName("v")->Arg(1)->Arg(2);

void BM_framing_decompress(benchmark::State& state)
{
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    SessionStats::Ptr stats(new SessionStats());
    Compress::Ptr comp = CompressContext(framing(state), false).new_compressor(frame, stats);
    const Frame::Context& ctx = (*frame)[Frame::CTX_DECRYPT];
    BufferAllocated buf;
    ctx.prepare(buf);
    const auto payload = packet_payload();
    buf.write(payload.data(), PACKET);
    comp->compress(buf, true);
    // The framed packet is copied out because buf itself is prepared again and overwritten on each
    // pass below.
    const std::vector<unsigned char> wire(buf.c_data(), buf.c_data() + buf.size());
    for (int warm = 0; warm < 2; ++warm)
    {
        ctx.prepare(buf);
        buf.write(wire.data(), wire.size());
        comp->decompress(buf);
    }
    bench::AllocCounter allocs;
    for (auto _ : state)
    {
        ctx.prepare(buf);
        buf.write(wire.data(), wire.size());
        comp->decompress(buf);
        benchmark::DoNotOptimize(buf.c_data());
    }
    allocs.report(state);
    // buf still holds the output of the last pass, so its size must be back at 1,400; the check
    // covers the length, not the content.
    if (buf.size() != PACKET)
        state.SkipWithError("round trip failed");
    state.SetBytesProcessed(state.iterations() * PACKET);
    state.SetLabel(comp->name());
}
BENCHMARK(BM_framing_decompress)->ArgName("v")->Arg(1)->Arg(2);

} // namespace

int main(int argc, char** argv)
{
    // Pairs each framing benchmark with its bare baseline by registered name. ArgName("v") with
    // Arg(1) yields the suffix "/v:1", so a renamed function or changed argument must be repeated
    // here.
    return bench::run_with_ratios(argc, argv,
                                  {
                                      {"BM_framing_compress/v:1", "BM_lz4_bare_compress"},
                                      {"BM_framing_compress/v:2", "BM_lz4_bare_compress"},
                                      {"BM_framing_decompress/v:1", "BM_lz4_bare_decompress"},
                                      {"BM_framing_decompress/v:2", "BM_lz4_bare_decompress"},
                                  });
}
