// quor_extension_ctl's reading of the extension host's packet sockets: a message comes
// back whole, and a socket the other end has closed ends the wait instead of reading as an
// endless run of empty messages.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tools/packet_socket.hpp"

namespace {

using namespace std::chrono_literals;

struct SocketPair
{
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair()
    {
        for (const int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void close_peer()
    {
        ::close(fd[1]);
        fd[1] = -1;
    }
    int fd[2] = {-1, -1};
};

TEST(PacketSocketReceive, ReturnsOneWholeMessage)
{
    SocketPair pair;
    ASSERT_EQ(::send(pair.fd[1], "abc", 3, 0), 3);
    const auto message = quor::tools::receive_message(pair.fd[0], std::chrono::steady_clock::now() + 5s, 64);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(std::string(message->begin(), message->end()), "abc");
}

TEST(PacketSocketReceive, AClosedSocketEndsTheWait)
{
    SocketPair pair;
    ASSERT_EQ(::send(pair.fd[1], "last", 4, 0), 4);
    pair.close_peer();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // What was sent before the close is still read; then the end is the end, every time.
    ASSERT_TRUE(quor::tools::receive_message(pair.fd[0], deadline, 64).has_value());
    for (int i = 0; i < 3; ++i)
    {
        bool closed = false;
        EXPECT_FALSE(quor::tools::receive_message(pair.fd[0], deadline, 64, &closed).has_value());
        EXPECT_TRUE(closed);
    }
}

} // namespace
