// Reading a tunnel descriptor: a datagram socket is read several packets per system call,
// any other descriptor one packet per read. Both kinds run the same cases here: a local
// datagram socket, and a sequenced-packet socket standing in for a tunnel device (one
// packet per read, never batched).
#include "core/client/tun_io.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/error.hpp"
#include "tests/client/allocation_count.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "tests/support/transport/loop_helpers.hpp"

using namespace quor;

namespace {

struct RecordingReads
{
    void tun_read_handler(BufferAllocated& buf)
    {
        if (record)
            packets.emplace_back(reinterpret_cast<const char*>(buf.c_data()), buf.size());
        ++count;
        if (on_packet)
            on_packet();
    }
    void tun_read_burst_begin() { bursts.push_back(count); }
    void tun_read_burst_end() { bursts.back() = count - bursts.back(); }

    bool record = true;
    std::size_t count = 0;
    std::vector<std::string> packets;
    std::vector<std::size_t> bursts;
    std::function<void()> on_packet;
};

struct Slot
{
    BufferAllocated buf;
};

using Tun = TunIO<RecordingReads, Slot>;

constexpr int LIMIT = Tun::READ_TURN_LIMIT;

std::string ip4(std::size_t size, char fill)
{
    std::string p(size, fill);
    p[0] = '\x45';
    return p;
}

std::string framed(const std::string& packet)
{
    return std::string("\0\0\0\2", 4) + packet;
}

class TunReadTest : public ::testing::TestWithParam<int>
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, GetParam(), 0, fds_), 0);
        const int room = 1 << 20;
        ::setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        ::setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        tun.reset(new Tun(io, fds_[0], "tun", true, &reads, frame, (*frame)[Frame::CTX_TUN_READ], stats));
        tun->start_reading();
    }

    void TearDown() override
    {
        tun->stop();
        test::run_briefly(io, std::chrono::milliseconds(2));
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    void peer_send(const std::string& datagram)
    {
        ASSERT_EQ(::send(fds_[1], datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
    }

    // Sends n small packets and reads them, so that a batching reader has all its slots.
    void warm_up(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            peer_send(framed(ip4(40, 'w')));
        ASSERT_TRUE(read(n));
        reads.packets.clear();
        reads.bursts.clear();
        reads.count = 0;
        for (const auto s : {SessionStats::TUN_PACKETS_IN, SessionStats::TUN_BYTES_IN})
            warm_up_stats[s] = stats->get_stat(s);
    }

    bool read(std::size_t n)
    {
        return test::run_until(io, [&] { return reads.count >= n; }, std::chrono::milliseconds(2000));
    }

    // Counted since the warm-up.
    std::uint64_t stat(SessionStats::Stats s) const { return stats->get_stat(s) - warm_up_stats[s]; }

    asio::io_context io;
    RecordingReads reads;
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    test::CountingStats::Ptr stats{new test::CountingStats()};
    Tun::Ptr tun;
    std::array<std::uint64_t, SessionStats::N_STATS> warm_up_stats{};

  private:
    int fds_[2] = {-1, -1};
};

INSTANTIATE_TEST_SUITE_P(Descriptors, TunReadTest, ::testing::Values(SOCK_DGRAM, SOCK_SEQPACKET),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SOCK_DGRAM ? "DatagramSocket" : "OnePacketPerRead";
                         });

} // namespace

// Datagrams too large, too short or empty sit between good ones inside what one call
// reads: each is judged on its own, and the good ones arrive whole and in order.
TEST_P(TunReadTest, BadDatagramsAmongGoodOnesAreDroppedAloneAndTheRestKeepsItsOrder)
{
    warm_up(4 * Tun::READ_BATCH);
    const std::size_t window = frame->operator[](Frame::CTX_TUN_READ).payload();
    struct Case
    {
        std::string datagram;
        bool delivered;
    };
    const std::vector<Case> cases = {
        {framed(ip4(100, 'a')), true},
        {framed(ip4(window - TunPrefix::SIZE + 1, 'b')), false}, // one byte too many
        {framed(ip4(window - TunPrefix::SIZE, 'c')), true},      // fills the window exactly
        {"abc", false},                                          // shorter than the prefix
        {"", false},                                             // an empty datagram
        {std::string("\0\0\0\2", 4), true},                      // a bare prefix: an empty packet
        {framed(ip4(60, 'd')), true},
        {framed(ip4(window + 600, 'e')), false},
        {framed(ip4(70, 'f')), true},
        {framed(ip4(window + 1, 'g')), false},
        {framed(ip4(80, 'h')), true},
        {framed(ip4(90, 'i')), true},
    };
    std::vector<std::string> expected;
    std::size_t bad = 0, bytes_in = 0, packets_in = 0;
    // Twice over, so that bad datagrams land at every place of a batch.
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases)
        {
            peer_send(c.datagram);
            if (c.delivered)
                expected.push_back(c.datagram.substr(TunPrefix::SIZE));
            bad += !c.delivered;
            if (c.datagram.size() > 0 && c.datagram.size() <= window)
            {
                bytes_in += c.datagram.size();
                ++packets_in;
            }
        }
    ASSERT_TRUE(read(expected.size()));
    test::run_briefly(io, std::chrono::milliseconds(2));
    EXPECT_EQ(reads.packets, expected);
    EXPECT_EQ(stats->count(Error::TUN_READ_ERROR), bad);
    EXPECT_EQ(stats->total(), bad);
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_IN), packets_in) << "what was read whole counts as traffic";
    EXPECT_EQ(stat(SessionStats::TUN_BYTES_IN), bytes_in);
}

// A turn reads at most the limit and a burst's bounds are the turn's; a burst that ends
// exactly at the limit gives no empty turn after it.
TEST_P(TunReadTest, TurnsStopAtTheLimitWhereverABurstEnds)
{
    warm_up(4 * Tun::READ_BATCH);
    struct Case
    {
        std::size_t packets;
        std::vector<std::size_t> bursts;
    };
    const std::size_t L = LIMIT;
    for (const Case& c : {Case{1, {1}}, Case{L - 1, {L - 1}}, Case{L, {L}}, Case{L + 1, {L, 1}},
                          Case{2 * L, {L, L}}, Case{2 * L + Tun::READ_BATCH + 1, {L, L, Tun::READ_BATCH + 1}}})
    {
        SCOPED_TRACE(c.packets);
        reads.packets.clear();
        reads.bursts.clear();
        reads.count = 0;
        std::vector<std::string> sent;
        for (std::size_t i = 0; i < c.packets; ++i)
        {
            sent.push_back(ip4(40 + i % 50, static_cast<char>('a' + i % 26)));
            peer_send(framed(sent.back()));
        }
        ASSERT_TRUE(read(c.packets));
        test::run_briefly(io, std::chrono::milliseconds(2));
        EXPECT_EQ(reads.packets, sent);
        EXPECT_EQ(reads.bursts, c.bursts);
    }
    EXPECT_EQ(stats->total(), 0u);
}

// Once the read slots exist (and the loop has seen turns end at the limit), reading
// makes nothing per packet.
TEST_P(TunReadTest, ReadsAllocateNothingOnceTheSlotsAreMade)
{
    const std::size_t n = 3 * LIMIT;
    warm_up(n);
    reads.record = false;
    for (std::size_t i = 0; i < n; ++i)
        peer_send(framed(ip4(1200, 'p')));
    const std::size_t before = test::allocations_counted();
    for (int idle = 0; reads.count < n && idle < 1000; ++idle)
    {
        io.restart();
        test::count_allocations(true);
        io.poll();
        test::count_allocations(false);
    }
    EXPECT_EQ(reads.count, n);
    EXPECT_EQ(test::allocations_counted() - before, 0u);
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_IN), n);
}

// A stop from inside the handler ends reading there, whatever else one call brought.
TEST_P(TunReadTest, StopFromInsideABatchDeliversNothingMore)
{
    warm_up(4 * Tun::READ_BATCH);
    for (int i = 0; i < 5; ++i)
        peer_send(framed(ip4(40, static_cast<char>('a' + i))));
    reads.on_packet = [&] {
        if (reads.count == 2)
            tun->stop();
    };
    ASSERT_TRUE(read(2));
    test::run_briefly(io, std::chrono::milliseconds(2));
    EXPECT_EQ(reads.count, 2u);
    EXPECT_EQ(reads.bursts, (std::vector<std::size_t>{0})) << "begun, never ended";
    EXPECT_TRUE(tun->halted());
}
