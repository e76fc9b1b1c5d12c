// Packets through the packet flow bridge against a bare socket-pair loop doing the same
// socket work, in the same run. One iteration: the flow's read completes with a batch of
// packets, the bridge frames each into its end of the pair; the "core" (this thread) reads
// every datagram from the tunnel descriptor and writes it straight back; the bridge's read
// source unframes each and hands it to the flow. The bare loop frames the batch into one
// end, reads and echoes it on the other, and reads it back, all on this thread.
//
// Reported per benchmark: items_per_second (packets carried there and back), allocs/pkt
// (heap allocations per packet in steady state, leaving out the batch this benchmark
// builds as the system's side of the flow; the rest is the bridge and the dispatch
// stand-in that runs its read source), and after the table the time ratio bridge / bare
// (packets per second ratio = 1 / that; aim >= 0.9).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_packet_flow_bridge.hpp"

#include "bench/bench_support.hpp"

namespace {

using namespace quor;
using platform::NSData;

// The bridge's non-blocking writes drop what finds the sender's buffer full (on a
// connected pair the kernel limits the bytes queued, not the number of datagrams); a batch
// of this size stays well within it at either packet size.
constexpr int BATCH = 8;
constexpr auto STALL_LIMIT = std::chrono::seconds(2);

class BenchFlow : public VPNAdapterPacketFlow
{
  public:
    void readPacketsWithCompletionHandler(ReadCompletion completion) override
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(completion);
    }
    bool writePacketsWithProtocols(const std::vector<NSData>& packets, const std::vector<std::uint32_t>&) override
    {
        received.fetch_add(packets.size(), std::memory_order_release);
        return true;
    }
    ReadCompletion take()
    {
        std::lock_guard lock(mutex_);
        return std::move(pending_);
    }

    std::atomic<std::uint64_t> received{0};

  private:
    std::mutex mutex_;
    ReadCompletion pending_;
};

struct Batch
{
    std::vector<NSData> packets;
    std::vector<std::uint32_t> protocols;
};

Batch makeBatch(const NSData& packet)
{
    return Batch{std::vector<NSData>(BATCH, packet), std::vector<std::uint32_t>(BATCH, VPNPacket::FAMILY_IPV4)};
}

bool waitReceived(const BenchFlow& flow, std::uint64_t target)
{
    const auto deadline = std::chrono::steady_clock::now() + STALL_LIMIT;
    while (flow.received.load(std::memory_order_acquire) < target)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void BM_Bridge(benchmark::State& state)
{
    const NSData packet(static_cast<std::size_t>(state.range(0)), 0x45);
    auto flow = std::make_shared<BenchFlow>();
    auto bridge = VPNPacketFlowBridge::make();
    bridge->setPacketFlow(flow);
    if (!bridge->configureSocketsWithError(nullptr))
    {
        state.SkipWithError("socket pair");
        return;
    }
    bridge->startReading();
    const int core = bridge->vpnSocket();
    std::vector<std::uint8_t> buf(VPNPacket::MAX_DATAGRAM_SIZE);
    std::uint64_t target = 0;

    auto once = [&]() -> bool {
        auto completion = flow->take();
        if (!completion)
            return false;
        Batch batch = makeBatch(packet);
        completion(std::move(batch.packets), std::move(batch.protocols));
        for (int i = 0; i < BATCH; ++i)
        {
            const ssize_t n = ::recv(core, buf.data(), buf.size(), 0);
            if (n <= 0 || ::send(core, buf.data(), static_cast<std::size_t>(n), 0) != n)
                return false;
        }
        target += BATCH;
        return waitReceived(*flow, target);
    };

    // Warm up: the receive buffer, the arrays kept between events, the queue's threads.
    for (int i = 0; i < 64; ++i)
        if (!once())
        {
            state.SkipWithError("warm-up stalled");
            return;
        }
    // What building one batch costs this benchmark itself, to leave it out of the count.
    const std::uint64_t before = quor::bench::heap_allocations.load();
    {
        Batch b = makeBatch(packet);
        benchmark::DoNotOptimize(b);
    }
    const std::uint64_t ownPerBatch = quor::bench::heap_allocations.load() - before;

    const std::uint64_t start = quor::bench::heap_allocations.load();
    for (auto _ : state)
        if (!once())
        {
            state.SkipWithError("stalled");
            break;
        }
    const double allocs = static_cast<double>(quor::bench::heap_allocations.load() - start) -
                          static_cast<double>(ownPerBatch) * static_cast<double>(state.iterations());
    state.counters["allocs/pkt"] = state.iterations() ? allocs / static_cast<double>(state.iterations() * BATCH) : 0;
    state.SetItemsProcessed(state.iterations() * BATCH);
    bridge->invalidateSocketsIfNeeded();
}

void BM_BareSocketPair(benchmark::State& state)
{
    const NSData packet(static_cast<std::size_t>(state.range(0)), 0x45);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0)
    {
        state.SkipWithError("socket pair");
        return;
    }
    std::vector<std::uint8_t> buf(VPNPacket::MAX_DATAGRAM_SIZE);
    std::vector<std::uint8_t> back(VPNPacket::MAX_DATAGRAM_SIZE);
    std::uint8_t prefix[VPNPacket::PREFIX_SIZE];
    VPNPacket::writeFamily(VPNPacket::FAMILY_IPV4, prefix);

    auto once = [&]() -> bool {
        for (int i = 0; i < BATCH; ++i)
        {
            iovec parts[2] = {{prefix, sizeof(prefix)}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            if (::sendmsg(pair[0], &message, MSG_NOSIGNAL) < 0)
                return false;
        }
        for (int i = 0; i < BATCH; ++i)
        {
            const ssize_t n = ::recv(pair[1], buf.data(), buf.size(), 0);
            if (n <= 0 || ::send(pair[1], buf.data(), static_cast<std::size_t>(n), 0) != n)
                return false;
        }
        for (int i = 0; i < BATCH; ++i)
            if (::recv(pair[0], back.data(), back.size(), 0) <= 0)
                return false;
        return true;
    };

    quor::bench::AllocCounter counter;
    for (auto _ : state)
        if (!once())
        {
            state.SkipWithError("socket loop failed");
            break;
        }
    counter.report(state);
    state.counters["allocs/pkt"] = state.counters["allocs/pkt"] / BATCH;
    state.SetItemsProcessed(state.iterations() * BATCH);
    ::close(pair[0]);
    ::close(pair[1]);
}

BENCHMARK(BM_Bridge)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_BareSocketPair)->Arg(64)->Arg(1400)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return quor::bench::run_with_ratios(argc, argv,
                                        {{"BM_Bridge/64/real_time", "BM_BareSocketPair/64/real_time"},
                                         {"BM_Bridge/1400/real_time", "BM_BareSocketPair/1400/real_time"}});
}
