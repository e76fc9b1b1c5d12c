/*
 * Runs the batch calls for UDP datagrams against real sockets and compares what arrives with what
 * was sent, content and order included. The first half repeats each test for three pairs of
 * receive and send functions, mostly over a UNIX datagram socket pair. The Linux half sends runs
 * of datagrams with segmentation over loopback UDP and takes coalesced receives apart again. Batch
 * entries hold pointers only, so the strings, buffers and addresses behind them are built first
 * and must outlive the call.
 */
#include "core/transport/udp_batch_io.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace quor;

namespace {

// One receive and send pair under test. Both return how many datagrams they handled; a receive
// gives 0 when nothing waits, and a send that cannot place even one on a full socket gives
// -EAGAIN.
struct Calls
{
    const char* name;
    int (*receive)(int, UdpBatchIO::Inbound*, int) noexcept;
    int (*send)(int, const UdpBatchIO::Outbound*, int) noexcept;
};

class UdpBatchIOTest : public ::testing::TestWithParam<Calls>
{
  protected:
    // The sockets stay in blocking mode, so the calls under test must avoid waiting by themselves;
    // otherwise a receive on an empty socket would hang the test instead of returning 0.
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0); }
    void TearDown() override
    {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    // Receives everything waiting, a batch of `width` at a time, as strings in order.
    std::vector<std::string> receive_all(int width, std::size_t capacity = 2048)
    {
        std::vector<std::string> got;
        std::vector<std::vector<unsigned char>> bufs(static_cast<std::size_t>(width), std::vector<unsigned char>(capacity));
        std::vector<UdpBatchIO::Inbound> in(static_cast<std::size_t>(width));
        for (int round = 0; round < 1000; ++round)
        {
            // Rebuilt in each round because a receive overwrites `size` with the datagram's
            // length, while the next one needs the capacity there again.
            for (int i = 0; i < width; ++i)
                in[std::size_t(i)] = {bufs[std::size_t(i)].data(), capacity};
            const int n = GetParam().receive(fds_[1], in.data(), width);
            EXPECT_GE(n, 0);
            // A datagram too big for its buffer reports a size above the capacity, so the length
            // is clamped to what the buffer holds. A negative `n` skips this loop and ends the
            // outer one at the check below.
            for (int i = 0; i < n; ++i)
                got.emplace_back(reinterpret_cast<const char*>(bufs[std::size_t(i)].data()),
                                 std::min(in[std::size_t(i)].size, capacity));
            // Fewer than asked for means the socket is empty: 40 datagrams at width 7 give five
            // full batches and then 5. An exact multiple takes one more round that returns 0.
            if (n < width)
                break;
        }
        return got;
    }

    int fds_[2] = {-1, -1};
};

// The number in front makes each datagram of a test distinct, and the filler letter shows a mix-up
// of contents: datagram(3, 10) is "3:dddddddd". A size below the prefix cuts it, so datagram(0, 1)
// is just "0".
std::string datagram(int i, std::size_t size)
{
    std::string d = std::to_string(i) + ":";
    d.resize(size, char('a' + i % 26));
    return d;
}

} // namespace

TEST_P(UdpBatchIOTest, EveryDatagramArrivesOnceAndInOrderAcrossBatches)
{
    std::vector<std::string> sent;
    std::vector<UdpBatchIO::Outbound> out;
    for (int i = 0; i < 40; ++i)
        sent.push_back(datagram(i, 10 + std::size_t(i)));
    // A loop of its own, after `sent` is complete: a growing vector moves its strings, and a short
    // string may hold its characters inside itself, which would leave earlier pointers dangling.
    for (const auto& d : sent)
        out.push_back({reinterpret_cast<const unsigned char*>(d.data()), d.size()});
    // Sends of 25 and 15 against receives of 7 make the batch edges differ: the fourth receive
    // takes numbers 21 to 27 and so crosses from the first send into the second.
    ASSERT_EQ(GetParam().send(fds_[0], out.data(), 25), 25);
    ASSERT_EQ(GetParam().send(fds_[0], out.data() + 25, 15), 15);
    EXPECT_EQ(receive_all(7), sent);
    EXPECT_EQ(receive_all(7), std::vector<std::string>{}) << "nothing is waiting: 0, not an error";
}

// A full socket buffer stops a batch part-way: the count says how far it got, the next
// call reports the full buffer, and what was sent arrives whole and in order.
TEST_P(UdpBatchIOTest, APartialSendReportsHowFarItGotAndTheRestCanBeRetried)
{
    // Too little for MAX_BATCH datagrams of 1000 bytes, so the first send has to stop part-way.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::vector<std::string> sent;
    std::vector<UdpBatchIO::Outbound> out;
    for (int i = 0; i < UdpBatchIO::MAX_BATCH; ++i)
        sent.push_back(datagram(i, 1000));
    for (const auto& d : sent)
        out.push_back({reinterpret_cast<const unsigned char*>(d.data()), d.size()});
    const int n = GetParam().send(fds_[0], out.data(), int(out.size()));
    ASSERT_GT(n, 0);
    ASSERT_LT(n, int(out.size()));
    EXPECT_EQ(GetParam().send(fds_[0], out.data() + n, int(out.size()) - n), -EAGAIN);
    // Reading frees the space the unread datagrams took from the sender's buffer, which is what
    // lets the retry from index `n` make progress.
    EXPECT_EQ(receive_all(5), std::vector<std::string>(sent.begin(), sent.begin() + n));
    const int more = GetParam().send(fds_[0], out.data() + n, int(out.size()) - n);
    ASSERT_GT(more, 0);
    EXPECT_EQ(receive_all(64), std::vector<std::string>(sent.begin() + n, sent.begin() + n + more));
}

TEST_P(UdpBatchIOTest, ADatagramLargerThanItsBufferReportsMoreThanTheCapacity)
{
    const std::string big(300, 'b'), fits(100, 'f');
    const UdpBatchIO::Outbound out[] = {{reinterpret_cast<const unsigned char*>(big.data()), big.size()},
                                        {reinterpret_cast<const unsigned char*>(fits.data()), fits.size()}};
    ASSERT_EQ(GetParam().send(fds_[0], out, 2), 2);
    std::vector<unsigned char> a(200), b(200);
    UdpBatchIO::Inbound in[] = {{a.data(), a.size()}, {b.data(), b.size()}};
    ASSERT_EQ(GetParam().receive(fds_[1], in, 2), 2);
    EXPECT_GT(in[0].size, a.size());
    EXPECT_EQ(in[1].size, fits.size());
}

// An unconnected socket, as a server has: each datagram of one batch goes to the peer it
// names, and each peer sees only its own, in order.
TEST_P(UdpBatchIOTest, AnUnconnectedSocketSendsEachDatagramToThePeerItNames)
{
    auto bound_udp = [](sockaddr_in& addr) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        return fd;
    };
    sockaddr_in from{}, to_a{}, to_b{};
    const int sender = bound_udp(from), a = bound_udp(to_a), b = bound_udp(to_b);
    const std::vector<std::string> sent = {"a0", "b0", "a1", "a2", "b1"};
    std::vector<UdpBatchIO::Outbound> out;
    for (const auto& d : sent)
    {
        // Both choices are named variables of the same type, so `to` refers to one of them
        // directly and its address stays valid after this iteration.
        const sockaddr_in& to = d[0] == 'a' ? to_a : to_b;
        out.push_back({reinterpret_cast<const unsigned char*>(d.data()), d.size(),
                       reinterpret_cast<const sockaddr*>(&to), socklen_t(sizeof to)});
    }
    ASSERT_EQ(GetParam().send(sender, out.data(), int(out.size())), int(out.size()));
    // receive_all reads from fds_[1], so the socket is put there for the call and the original
    // returned afterwards, which TearDown still has to close.
    auto receive = [this](int fd) {
        std::swap(fd, fds_[1]);
        std::vector<std::string> got = receive_all(8);
        std::swap(fd, fds_[1]);
        return got;
    };
    EXPECT_EQ(receive(a), (std::vector<std::string>{"a0", "a1", "a2"}));
    EXPECT_EQ(receive(b), (std::vector<std::string>{"b0", "b1"}));
    ::close(sender);
    ::close(a);
    ::close(b);
}

// A framing prefix kept apart from the packet still leaves as the datagram's first bytes.
TEST_P(UdpBatchIOTest, AHeadGoesBeforeItsDataInTheSameDatagram)
{
    const std::string heads[] = {"AF1:", "", "AF2:"}, bodies[] = {"first", "second", "third"};
    std::vector<UdpBatchIO::Outbound> out;
    for (int i = 0; i < 3; ++i)
    {
        out.push_back({reinterpret_cast<const unsigned char*>(bodies[i].data()), bodies[i].size()});
        out.back().head = reinterpret_cast<const unsigned char*>(heads[i].data());
        out.back().head_size = heads[i].size();
    }
    ASSERT_EQ(GetParam().send(fds_[0], out.data(), 3), 3);
    EXPECT_EQ(receive_all(4), (std::vector<std::string>{"AF1:first", "second", "AF2:third"}));
}

INSTANTIATE_TEST_SUITE_P(Calls, UdpBatchIOTest,
                         ::testing::Values(Calls{"batched", &UdpBatchIO::receive_batched, &UdpBatchIO::send_batched},
                                           Calls{"one_by_one", &UdpBatchIO::receive_one_by_one,
                                                 &UdpBatchIO::send_one_by_one},
                                           Calls{"chosen", &UdpBatchIO::receive, &UdpBatchIO::send}),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(__linux__)

namespace {

// A UDP socket bound to an ephemeral port of the loopback address of `family`; -1 when
// the family is not there.
int bound_loopback(int family, sockaddr_storage& addr, socklen_t& len)
{
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    addr = {};
    if (family == AF_INET6)
    {
        auto& a = reinterpret_cast<sockaddr_in6&>(addr);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        len = sizeof a;
    }
    else
    {
        auto& a = reinterpret_cast<sockaddr_in&>(addr);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof a;
    }
    // The family can exist while its loopback address does not; bind then fails, the socket is
    // closed, and the caller gets -1 as above.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Two loopback UDP sockets, the sender connected to the receiver.
class SegmentedSendTest : public ::testing::Test
{
  protected:
    void open(int family)
    {
        sockaddr_storage to{}, from{};
        socklen_t to_len = 0, from_len = 0;
        receiver_ = bound_loopback(family, to, to_len);
        sender_ = bound_loopback(family, from, from_len);
        // Skipping returns from this helper alone, so each test that calls it has to check
        // IsSkipped() itself. TearDown closes whichever socket did open.
        if (receiver_ < 0 || sender_ < 0)
            GTEST_SKIP() << "no loopback address of this family";
        ASSERT_EQ(::connect(sender_, reinterpret_cast<const sockaddr*>(&to), to_len), 0);
    }
    void TearDown() override
    {
        for (int fd : {sender_, receiver_})
            if (fd >= 0)
                ::close(fd);
    }

    // Sends the datagrams in one call; they all must go.
    void send(const std::vector<std::string>& datagrams, bool& segmenting)
    {
        std::vector<UdpBatchIO::Outbound> out;
        for (const auto& d : datagrams)
            out.push_back({reinterpret_cast<const unsigned char*>(d.data()), d.size()});
        // `segmenting` is passed on by reference: send_segmented clears it when the path refuses
        // segments, and the caller's next send starts from that value.
        ASSERT_EQ(UdpBatchIO::send_segmented(sender_, out.data(), int(out.size()), segmenting), int(out.size()));
    }

    // Everything waiting, taken apart into datagrams; `coalesced` counts the receives
    // that carried more than one.
    std::vector<std::string> receive_all(int* coalesced = nullptr)
    {
        std::vector<std::string> got;
        std::vector<unsigned char> buf(UdpBatchIO::MAX_COALESCED);
        for (int round = 0; round < 1000; ++round)
        {
            UdpBatchIO::Inbound in{buf.data(), buf.size()};
            if (UdpBatchIO::receive(receiver_, &in, 1) != 1)
                break;
            int parts = 0;
            // The pieces point into `buf`, which the next receive overwrites, so each is copied
            // into a string here.
            UdpBatchIO::each_datagram(in, [&](const unsigned char* data, std::size_t size) {
                got.emplace_back(reinterpret_cast<const char*>(data), size);
                ++parts;
            });
            if (coalesced && parts > 1)
                ++*coalesced;
        }
        return got;
    }

    int sender_ = -1, receiver_ = -1;
};

// Each pair is a count and a size, and numbering goes on across the pairs: {{2, 100}, {1, 30}}
// gives numbers 0 and 1 of 100 bytes and number 2 of 30.
std::vector<std::string> datagrams_of(std::initializer_list<std::pair<int, std::size_t>> runs)
{
    std::vector<std::string> out;
    for (const auto& [count, size] : runs)
        for (int i = 0; i < count; ++i)
            out.push_back(datagram(int(out.size()), size));
    return out;
}

} // namespace

// Runs of one size, a shorter last one, sizes that change every datagram, a run longer
// than one segmented send takes: the receiver sees exactly the datagrams sent, in order,
// whether its kernel hands them up one by one or coalesced.
TEST_F(SegmentedSendTest, EveryPatternOfSizesArrivesAsTheSameDatagramsInOrder)
{
    open(AF_INET);
    if (IsSkipped())
        return;
    ASSERT_TRUE(UdpBatchIO::can_segment(sender_));
    // Within one segmented send all pieces but the last have the same size. A 300 after five of
    // 1400 therefore closes its run, and the next 1400 has to begin another; with 100, 200, 300
    // each larger one begins a new run.
    const std::vector<std::vector<std::string>> cases = {
        datagrams_of({{16, 1400}}),
        datagrams_of({{5, 1400}, {1, 300}, {3, 1400}}),
        datagrams_of({{1, 100}, {1, 200}, {1, 300}, {1, 50}}),
        datagrams_of({{1, 1400}, {2, 60}, {4, 1200}}),
        datagrams_of({{UdpBatchIO::MAX_BATCH, 1200}}),
        datagrams_of({{1, 1}}),
    };
    // The plain pass comes first because coalescing, once enabled on the receiver, stays on.
    for (const bool coalescing : {false, true})
    {
        if (coalescing)
        {
            ASSERT_TRUE(UdpBatchIO::enable_coalescing(receiver_));
        }
        for (std::size_t i = 0; i < cases.size(); ++i)
        {
            bool segmenting = true;
            send(cases[i], segmenting);
            EXPECT_EQ(receive_all(), cases[i]) << "case " << i << (coalescing ? ", coalescing" : "");
            EXPECT_TRUE(segmenting) << "case " << i;
        }
    }
}

// Heads and data of a run follow each other and are cut as whole datagrams.
TEST_F(SegmentedSendTest, ARunOfDatagramsWithHeadsArrivesAsHeadAndDataEach)
{
    open(AF_INET);
    if (IsSkipped())
        return;
    const auto bodies = datagrams_of({{6, 996}, {1, 200}});
    std::vector<std::string> heads, expected;
    std::vector<UdpBatchIO::Outbound> out;
    // Every head has three bytes, so the datagrams are 999 bytes and a last one of 203. Cuts must
    // fall at head plus data: cutting every 996 would split the run in the wrong places.
    for (std::size_t i = 0; i < bodies.size(); ++i)
        heads.push_back("hd" + std::to_string(i % 10));
    for (std::size_t i = 0; i < bodies.size(); ++i)
    {
        expected.push_back(heads[i] + bodies[i]);
        out.push_back({reinterpret_cast<const unsigned char*>(bodies[i].data()), bodies[i].size()});
        out.back().head = reinterpret_cast<const unsigned char*>(heads[i].data());
        out.back().head_size = heads[i].size();
    }
    bool segmenting = true;
    ASSERT_EQ(UdpBatchIO::send_segmented(sender_, out.data(), int(out.size()), segmenting), int(out.size()));
    EXPECT_TRUE(segmenting);
    EXPECT_EQ(receive_all(), expected);
}

// The point of it all: a run that left in one call comes up in one receive.
TEST_F(SegmentedSendTest, ARunArrivesInOneReceiveWhereTheReceiverCoalesces)
{
    open(AF_INET);
    if (IsSkipped())
        return;
    ASSERT_TRUE(UdpBatchIO::enable_coalescing(receiver_));
    const auto sent = datagrams_of({{12, 1000}, {1, 10}});
    bool segmenting = true;
    send(sent, segmenting);
    int coalesced = 0;
    EXPECT_EQ(receive_all(&coalesced), sent);
    // How many receives the kernel spreads the run over is its choice, so one that carried several
    // is enough.
    EXPECT_GE(coalesced, 1);
}

// A path whose packets are smaller than a segment refuses segmented sends: segmentation
// is turned off and the same datagrams go one by one (cut into fragments on the way and
// put together again by the receiver's kernel).
TEST_F(SegmentedSendTest, APathThatRefusesSegmentsTurnsSegmentationOffAndLosesNothing)
{
    open(AF_INET6);
    if (IsSkipped())
        return;
    // The smallest MTU IPv6 allows, and less than a 1400-byte datagram. It is set on the sender
    // alone.
    const int mtu = 1280;
    ASSERT_EQ(::setsockopt(sender_, IPPROTO_IPV6, IPV6_MTU, &mtu, sizeof mtu), 0);
    const auto sent = datagrams_of({{1, 20}, {4, 1400}, {1, 30}});
    bool segmenting = true;
    send(sent, segmenting);
    EXPECT_FALSE(segmenting);
    EXPECT_EQ(receive_all(), sent);
    const auto more = datagrams_of({{3, 1400}});
    send(more, segmenting);
    EXPECT_EQ(receive_all(), more);
}

// Runs end where the peer changes: each peer of an unconnected socket gets its own.
TEST_F(SegmentedSendTest, RunsOnAnUnconnectedSocketEndWhereThePeerChanges)
{
    sockaddr_storage a_addr{}, b_addr{}, own{};
    socklen_t a_len = 0, b_len = 0, own_len = 0;
    const int a = bound_loopback(AF_INET, a_addr, a_len), b = bound_loopback(AF_INET, b_addr, b_len);
    const int sender = bound_loopback(AF_INET, own, own_len);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(sender, 0);
    const auto sent = datagrams_of({{8, 500}});
    // Four runs: aaa, bb, aa, b. All datagrams have 500 bytes, so nothing but the peer can end a
    // run, and a receives numbers 0, 1, 2, 5 and 6.
    const std::string peers = "aaabbaab";
    std::vector<UdpBatchIO::Outbound> out;
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        const bool to_a = peers[i] == 'a';
        out.push_back({reinterpret_cast<const unsigned char*>(sent[i].data()), sent[i].size(),
                       reinterpret_cast<const sockaddr*>(to_a ? &a_addr : &b_addr), to_a ? a_len : b_len});
    }
    bool segmenting = true;
    ASSERT_EQ(UdpBatchIO::send_segmented(sender, out.data(), int(out.size()), segmenting), int(out.size()));
    // Lends the socket to receive_all through `receiver_` and puts back the -1, so TearDown does
    // not close a descriptor that is closed below.
    auto got = [this](int fd) {
        std::swap(fd, receiver_);
        std::vector<std::string> g = receive_all();
        std::swap(fd, receiver_);
        return g;
    };
    EXPECT_EQ(got(a), (std::vector<std::string>{sent[0], sent[1], sent[2], sent[5], sent[6]}));
    EXPECT_EQ(got(b), (std::vector<std::string>{sent[3], sent[4], sent[7]}));
    for (int fd : {a, b, sender})
        ::close(fd);
}

#endif
