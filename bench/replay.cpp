// Replay-window checks per second against a bare bitset test-and-set of the same ids,
// and heap allocations per packet (none expected).
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/protocol/packet_id.hpp"

using namespace quor;

namespace {

constexpr std::size_t N_IDS = 1 << 16;

// Ids as they arrive: mostly in order, some swapped with a neighbour a few places on.
std::vector<PacketID::id_type> arrival_order(bool reorder)
{
    std::vector<PacketID::id_type> ids(N_IDS);
    for (std::size_t i = 0; i < N_IDS; ++i)
        ids[i] = static_cast<PacketID::id_type>(i + 1);
    if (reorder)
    {
        std::mt19937 rng(7);
        for (std::size_t i = 0; i + 8 < N_IDS; i += 4)
            std::swap(ids[i], ids[i + 1 + rng() % 7]);
    }
    return ids;
}

// The least a window could do: one bit per id modulo its size, tested and set.
void BM_bitset_baseline(benchmark::State& state)
{
    const auto ids = arrival_order(state.range(0) != 0);
    std::array<std::uint64_t, 32> bits{};
    std::size_t i = 0;
    std::uint64_t refused = 0;
    for (auto _ : state)
    {
        const PacketID::id_type id = ids[i];
        const unsigned pos = id & 2047;
        const std::uint64_t mask = std::uint64_t(1) << (pos & 63);
        refused += (bits[pos >> 6] & mask) != 0;
        bits[pos >> 6] |= mask;
        bits[((id + 1024) & 2047) >> 6] = 0; // forget ids falling out of the window
        if (++i == N_IDS)
            i = 0, bits.fill(0);
        benchmark::DoNotOptimize(refused);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bitset_baseline)->ArgName("reorder")->Arg(0)->Arg(1);

// One test with commit per packet, as the data channel does.
void BM_replay_window(benchmark::State& state)
{
    const auto ids = arrival_order(state.range(0) != 0);
    SessionStats::Ptr stats(new SessionStats());
    PacketIDReceive window;
    window.init(0, PacketID::SHORT_FORM, "DATA", 0, stats);
    std::size_t i = 0;
    std::uint64_t refused = 0;
    long now = 1000;
    bench::AllocCounter allocs;
    for (auto _ : state)
    {
        PacketID pin;
        pin.id = ids[i];
        refused += !window.test_add(pin, now, true);
        if (++i == N_IDS)
        {
            i = 0;
            window.init(0, PacketID::SHORT_FORM, "DATA", 0, stats);
        }
        benchmark::DoNotOptimize(refused);
    }
    allocs.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_replay_window)->ArgName("reorder")->Arg(0)->Arg(1);

// The control channel's pattern: a check without commit, then the commit.
void BM_replay_window_precheck(benchmark::State& state)
{
    const auto ids = arrival_order(true);
    SessionStats::Ptr stats(new SessionStats());
    PacketIDReceive window;
    window.init(0, PacketID::LONG_FORM, "SSL-CC", 0, stats);
    std::size_t i = 0;
    std::uint64_t refused = 0;
    bench::AllocCounter allocs;
    for (auto _ : state)
    {
        PacketID pin;
        pin.id = ids[i];
        pin.time = 1700000000;
        if (window.test_add(pin, 1000, false))
            refused += !window.test_add(pin, 1000, true);
        if (++i == N_IDS)
        {
            i = 0;
            window.init(0, PacketID::LONG_FORM, "SSL-CC", 0, stats);
        }
        benchmark::DoNotOptimize(refused);
    }
    allocs.report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_replay_window_precheck);

// Worst case: every packet jumps ahead, clearing the skipped part of the history.
void BM_replay_window_jumps(benchmark::State& state)
{
    const PacketID::id_type jump = static_cast<PacketID::id_type>(state.range(0));
    SessionStats::Ptr stats(new SessionStats());
    PacketIDReceive window;
    window.init(0, PacketID::SHORT_FORM, "DATA", 0, stats);
    PacketID pin;
    pin.id = 1;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(window.test_add(pin, 1000, true));
        pin.id += jump;
        if (pin.id > 0xF0000000u)
        {
            pin.id = 1;
            window.init(0, PacketID::SHORT_FORM, "DATA", 0, stats);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_replay_window_jumps)->ArgName("jump")->Arg(100)->Arg(2047)->Arg(5000);

} // namespace

int main(int argc, char** argv)
{
    return bench::run_with_ratios(argc, argv,
                                  {
                                      {"BM_replay_window/reorder:0", "BM_bitset_baseline/reorder:0"},
                                      {"BM_replay_window/reorder:1", "BM_bitset_baseline/reorder:1"},
                                      {"BM_replay_window_precheck", "BM_bitset_baseline/reorder:1"},
                                      {"BM_replay_window_jumps/jump:2047", "BM_bitset_baseline/reorder:0"},
                                      {"BM_replay_window_jumps/jump:5000", "BM_bitset_baseline/reorder:0"},
                                  });
}
