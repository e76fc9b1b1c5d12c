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

struct Calls
{
    const char* name;
    int (*receive)(int, UdpBatchIO::Inbound*, int) noexcept;
    int (*send)(int, const UdpBatchIO::Outbound*, int) noexcept;
};

class UdpBatchIOTest : public ::testing::TestWithParam<Calls>
{
  protected:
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
            for (int i = 0; i < width; ++i)
                in[std::size_t(i)] = {bufs[std::size_t(i)].data(), capacity};
            const int n = GetParam().receive(fds_[1], in.data(), width);
            EXPECT_GE(n, 0);
            for (int i = 0; i < n; ++i)
                got.emplace_back(reinterpret_cast<const char*>(bufs[std::size_t(i)].data()),
                                 std::min(in[std::size_t(i)].size, capacity));
            if (n < width)
                break;
        }
        return got;
    }

    int fds_[2] = {-1, -1};
};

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
    for (const auto& d : sent)
        out.push_back({reinterpret_cast<const unsigned char*>(d.data()), d.size()});
    ASSERT_EQ(GetParam().send(fds_[0], out.data(), 25), 25);
    ASSERT_EQ(GetParam().send(fds_[0], out.data() + 25, 15), 15);
    EXPECT_EQ(receive_all(7), sent);
    EXPECT_EQ(receive_all(7), std::vector<std::string>{}) << "nothing is waiting: 0, not an error";
}

// A full socket buffer stops a batch part-way: the count says how far it got, the next
// call reports the full buffer, and what was sent arrives whole and in order.
TEST_P(UdpBatchIOTest, APartialSendReportsHowFarItGotAndTheRestCanBeRetried)
{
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
        const sockaddr_in& to = d[0] == 'a' ? to_a : to_b;
        out.push_back({reinterpret_cast<const unsigned char*>(d.data()), d.size(),
                       reinterpret_cast<const sockaddr*>(&to), socklen_t(sizeof to)});
    }
    ASSERT_EQ(GetParam().send(sender, out.data(), int(out.size())), int(out.size()));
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

INSTANTIATE_TEST_SUITE_P(Calls, UdpBatchIOTest,
                         ::testing::Values(Calls{"batched", &UdpBatchIO::receive_batched, &UdpBatchIO::send_batched},
                                           Calls{"one_by_one", &UdpBatchIO::receive_one_by_one,
                                                 &UdpBatchIO::send_one_by_one},
                                           Calls{"chosen", &UdpBatchIO::receive, &UdpBatchIO::send}),
                         [](const auto& info) { return std::string(info.param.name); });
