// Writing to a tunnel descriptor whose reader is slower than the server: a local datagram
// socket takes only some tens of packets at a time, so the rest of a burst waits, in order,
// in a bounded ring and goes out as the reader makes room. The event loop never blocks.
#include "core/client/tun_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "core/foundation/error.hpp"
#include "tests/client/allocation_count.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "tests/support/transport/loop_helpers.hpp"

using namespace quor;

namespace {

struct IgnoreReads
{
    void tun_read_handler(BufferAllocated&) {}
};

struct Slot
{
    BufferAllocated buf;
};

using Tun = TunIO<IgnoreReads, Slot>;

constexpr std::size_t BURST = 1000;

// An IPv4 packet that carries its number, so order and loss show.
std::string numbered_packet(std::size_t i)
{
    std::string p = "\x45" + std::to_string(i);
    p.resize(120, '.');
    return p;
}

std::string framed(const std::string& packet)
{
    return std::string("\0\0\0\2", 4) + packet;
}

class TunWriteTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0);
        ASSERT_EQ(::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK), 0);
    }

    void TearDown() override
    {
        if (tun)
            tun->stop();
        test::run_briefly(io, std::chrono::milliseconds(2));
        ::close(fds_[0]);
        close_reader();
    }

    void open(std::size_t write_queue_max = Tun::WRITE_QUEUE_MAX)
    {
        tun.reset(new Tun(io, fds_[0], "tun", true, &reads, frame, (*frame)[Frame::CTX_TUN_READ], stats,
                          write_queue_max));
    }

    // Puts a packet into `out` as the session hands it over, reusing whatever storage
    // `out` has (as a transport's receive slot does), and writes it.
    bool send(const std::string& packet)
    {
        (*frame)[Frame::CTX_UDP_READ].prepare(out);
        out.write(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
        return tun->write(out);
    }

    // The platform's reader: takes everything waiting on the descriptor.
    void read_all()
    {
        char buf[4096];
        for (;;)
        {
            const ssize_t n = ::recv(fds_[1], buf, sizeof(buf), 0);
            if (n < 0)
                return;
            received.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }

    // Reads steadily, letting the loop write between reads, until n packets came or the
    // loop and the reader no longer make progress.
    bool read_until(std::size_t n)
    {
        for (int idle = 0; received.size() < n && idle < 1000;)
        {
            const std::size_t before = received.size();
            read_all();
            io.restart();
            test::count_allocations(count_loop);
            io.poll();
            test::count_allocations(false);
            idle = received.size() == before ? idle + 1 : 0;
        }
        return received.size() >= n;
    }

    void close_reader()
    {
        if (fds_[1] >= 0)
            ::close(fds_[1]);
        fds_[1] = -1;
    }

    std::uint64_t stat(SessionStats::Stats s) const { return stats->get_stat(s); }

    asio::io_context io;
    IgnoreReads reads;
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    test::CountingStats::Ptr stats{new test::CountingStats()};
    Tun::Ptr tun;
    BufferAllocated out;
    std::vector<std::string> received;
    // Counts the allocations of the loop's turns in read_until.
    bool count_loop = false;

  private:
    int fds_[2] = {-1, -1};
};

} // namespace

TEST_F(TunWriteTest, BurstOfAThousandReachesASteadyReaderWholeAndInOrder)
{
    open();
    // The whole burst is handed over before the loop gets a turn, as when one receive
    // pass of the transport brings it.
    for (std::size_t i = 0; i < BURST; ++i)
        ASSERT_TRUE(send(numbered_packet(i))) << "packet " << i;
    ASSERT_GT(tun->write_queue_size(), 0u) << "the descriptor took the whole burst at once";

    ASSERT_TRUE(read_until(BURST)) << received.size() << " of " << BURST << " arrived";
    for (std::size_t i = 0; i < BURST; ++i)
        ASSERT_EQ(received[i], framed(numbered_packet(i))) << "packet " << i;
    EXPECT_EQ(received.size(), BURST);
    EXPECT_EQ(stats->total(), 0u) << "nothing lost, nothing counted";
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_OUT), BURST);
    EXPECT_EQ(stat(SessionStats::TUN_BYTES_OUT), BURST * (TunPrefix::SIZE + 120));
    EXPECT_EQ(tun->write_queue_size(), 0u);
}

TEST_F(TunWriteTest, ReaderThatStopsCostsAtMostTheBoundAndTheRestIsCounted)
{
    constexpr std::size_t bound = 64;
    open(bound);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < 500; ++i)
    {
        if (!send(numbered_packet(i)))
            ++refused;
        if (i % 50 == 0)
            test::run_briefly(io, std::chrono::milliseconds(1)); // the loop waits on, in vain
    }
    const std::size_t taken = stat(SessionStats::TUN_PACKETS_OUT);
    EXPECT_EQ(tun->write_queue_size(), bound);
    EXPECT_EQ(refused, 500 - taken - bound);
    EXPECT_EQ(stats->count(Error::TUN_WRITE_ERROR), refused);

    // The reader comes back: it gets the oldest packets, whole and in order, and newer
    // ones pass again.
    ASSERT_TRUE(read_until(taken + bound));
    ASSERT_EQ(received.size(), taken + bound);
    for (std::size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], framed(numbered_packet(i))) << "packet " << i;
    ASSERT_TRUE(send(numbered_packet(9999)));
    read_all();
    EXPECT_EQ(received.back(), framed(numbered_packet(9999)));
    EXPECT_EQ(stats->count(Error::TUN_WRITE_ERROR), refused);
}

TEST_F(TunWriteTest, BurstsAllocateNothingPerPacketOnceTheRingHasStorage)
{
    open();
    std::vector<std::string> packets;
    for (std::size_t i = 0; i < 3 * BURST; ++i)
        packets.push_back(numbered_packet(i));
    // A burst from inside the loop, as the transport's receive handler brings it.
    auto burst = [&](std::size_t n) {
        const std::size_t first = received.size();
        asio::post(io, [&, first] {
            for (std::size_t i = first; i < first + BURST; ++i)
                send(packets[i]);
        });
        return read_until(first + BURST) && n == first / BURST;
    };
    // Two bursts pass through every slot of the ring once and leave storage in each.
    ASSERT_TRUE(burst(0));
    ASSERT_TRUE(burst(1));

    const std::size_t before = test::allocations_counted();
    count_loop = true;
    ASSERT_TRUE(burst(2));
    count_loop = false;
    EXPECT_EQ(test::allocations_counted() - before, 0u) << "a waiting packet trades storage with the ring; nothing is copied or made";
    EXPECT_EQ(received.size(), 3 * BURST);
    EXPECT_EQ(received.back(), framed(packets.back()));
    EXPECT_EQ(stats->total(), 0u);
}

TEST_F(TunWriteTest, StopForgetsWaitingPacketsAndWritesNothingMore)
{
    open();
    for (std::size_t i = 0; i < BURST; ++i)
        ASSERT_TRUE(send(numbered_packet(i)));
    const std::size_t taken = stat(SessionStats::TUN_PACKETS_OUT);
    ASSERT_GT(tun->write_queue_size(), 0u);

    tun->stop();
    EXPECT_EQ(tun->write_queue_size(), 0u);
    EXPECT_FALSE(send(numbered_packet(BURST)));
    EXPECT_FALSE(read_until(taken + 1)) << "only what the descriptor took before the stop arrives";
    EXPECT_EQ(received.size(), taken);
    EXPECT_EQ(stats->total(), 0u);
}

TEST_F(TunWriteTest, WaitingPacketsOfAReaderThatWentAwayAreCountedNotKept)
{
    open();
    for (std::size_t i = 0; i < BURST; ++i)
        ASSERT_TRUE(send(numbered_packet(i)));
    const std::size_t waiting = tun->write_queue_size();
    ASSERT_GT(waiting, 0u);

    close_reader();
    ASSERT_TRUE(test::run_until(io, [&] { return tun->write_queue_size() == 0; }, std::chrono::milliseconds(2000)));
    EXPECT_EQ(stats->count(Error::TUN_WRITE_ERROR), waiting);
    EXPECT_FALSE(send(numbered_packet(BURST))) << "a write that fails at once is counted too";
    EXPECT_EQ(stats->count(Error::TUN_WRITE_ERROR), waiting + 1);
}

// Held writes: the packets of one receive turn wait and leave in parts, the last part at
// the release, whole and in order.
TEST_F(TunWriteTest, HeldWritesLeaveInPartsAndTheRestAtTheReleaseInOrder)
{
    open();
    const std::size_t part = Tun::WRITE_BATCH;
    tun->hold_writes();
    for (std::size_t i = 0; i + 1 < part; ++i)
        ASSERT_TRUE(send(numbered_packet(i)));
    read_all();
    EXPECT_TRUE(received.empty()) << "nothing leaves before a part is full";
    ASSERT_TRUE(send(numbered_packet(part - 1)));
    for (std::size_t i = part; i < part + 3; ++i)
        ASSERT_TRUE(send(numbered_packet(i)));
    read_all();
    EXPECT_EQ(received.size(), part) << "a full part leaves at once, the rest waits";
    tun->release_writes();
    read_all();
    ASSERT_EQ(received.size(), part + 3);
    for (std::size_t i = 0; i < received.size(); ++i)
        EXPECT_EQ(received[i], framed(numbered_packet(i))) << "packet " << i;
    EXPECT_EQ(stat(SessionStats::TUN_PACKETS_OUT), part + 3);
    EXPECT_EQ(stat(SessionStats::TUN_BYTES_OUT), (part + 3) * (TunPrefix::SIZE + 120));
    EXPECT_EQ(stats->total(), 0u);

    ASSERT_TRUE(send(numbered_packet(99)));
    read_all();
    EXPECT_EQ(received.back(), framed(numbered_packet(99))) << "after the release a packet leaves at once";
}

// Held or not, a burst larger than the descriptor takes waits in the same bounded ring:
// a steady reader gets it all in order; a reader that stops costs at most the bound, and
// every packet beyond it is counted.
TEST_F(TunWriteTest, HeldBurstsKeepTheRingsOrderAndBound)
{
    struct Case
    {
        std::size_t bound;
        std::size_t packets;
        bool reader_waits;
    };
    for (const Case c : {Case{Tun::WRITE_QUEUE_MAX, BURST, false}, Case{64, 500, true}})
    {
        SCOPED_TRACE(c.bound);
        received.clear();
        stats.reset(new test::CountingStats());
        open(c.bound);
        tun->hold_writes();
        std::size_t refused = 0;
        for (std::size_t i = 0; i < c.packets; ++i)
            refused += !send(numbered_packet(i));
        tun->release_writes();
        if (c.reader_waits)
        {
            test::run_briefly(io, std::chrono::milliseconds(1));
            EXPECT_EQ(tun->write_queue_size(), c.bound);
            EXPECT_EQ(refused, c.packets - stat(SessionStats::TUN_PACKETS_OUT) - c.bound);
            EXPECT_EQ(stats->count(Error::TUN_WRITE_ERROR), refused);
        }
        else
            EXPECT_EQ(refused, 0u);
        const std::size_t expected = c.packets - refused;
        ASSERT_TRUE(read_until(expected)) << received.size() << " of " << expected;
        ASSERT_EQ(received.size(), expected);
        for (std::size_t i = 0; i < expected; ++i)
            ASSERT_EQ(received[i], framed(numbered_packet(i))) << "packet " << i;
        EXPECT_EQ(stats->count(Error::TUN_WRITE_ERROR), refused);
        tun->stop();
        read_all();
    }
}

// The write ring is made only when a packet has to wait and grows in steps up to its
// bound. Waiting packets keep their order across every step, even when the ring had
// wrapped around before it grew.
TEST(TunWriteQueue, GrowsOnlyAsPacketsWaitAndKeepsTheirOrderUpToItsBound)
{
    struct Case
    {
        std::size_t bound;
        std::size_t take_before_growing; // packets taken out while the first ring is full
    };
    for (const Case c : {Case{1, 0}, Case{TunWriteQueue::FIRST_RING, 5}, Case{TunWriteQueue::FIRST_RING + 1, 7},
                         Case{100, 11}, Case{Tun::WRITE_QUEUE_MAX, 13}})
    {
        SCOPED_TRACE(c.bound);
        TunWriteQueue q(c.bound);
        EXPECT_EQ(q.capacity(), 0u) << "nothing is made before a packet waits";
        std::size_t next_in = 0, next_out = 0;
        auto push = [&] {
            BufferAllocated b(8, 0);
            b.write(reinterpret_cast<const unsigned char*>(&next_in), sizeof next_in);
            const bool taken = q.push(b);
            next_in += taken;
            return taken;
        };
        auto pop_checked = [&] {
            std::size_t got = 0;
            std::memcpy(&got, q.front().c_data(), sizeof got);
            EXPECT_EQ(got, next_out++);
            q.pop();
        };
        // Fill the first ring, take some out and refill, so that the ring has wrapped
        // when the next packet makes it grow.
        const std::size_t first = std::min(c.bound, TunWriteQueue::FIRST_RING);
        for (std::size_t i = 0; i < first; ++i)
            ASSERT_TRUE(push());
        for (std::size_t i = 0; i < c.take_before_growing; ++i)
            pop_checked();
        while (q.size() < first)
            ASSERT_TRUE(push());
        while (!q.full())
            ASSERT_TRUE(push());
        EXPECT_EQ(q.size(), c.bound);
        EXPECT_EQ(q.capacity(), c.bound) << "the steps end at the bound";
        EXPECT_FALSE(push()) << "beyond the bound a packet is refused";
        EXPECT_EQ(q.size(), c.bound);

        while (!q.empty())
            pop_checked();
    }
}
