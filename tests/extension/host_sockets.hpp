// The app's and the network stack's ends of the extension host's sockets, for tests: a
// connection to one of them and one message read from it; and another program's socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/packet_socket.hpp"

namespace quor::test {

inline int connect_to(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket of the given type at the path, as another program has it: listening (or, for
// datagrams, bound) with the given backlog; -1 when it cannot be made.
inline int program_socket_at(const std::string& path, int type, int backlog)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0
        || (type != SOCK_DGRAM && ::listen(fd, backlog) != 0))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether another program's listening socket at the path still takes a client: one is
// connected and accepted, then both ends are closed (the program's socket stays open).
inline bool still_answers(const std::string& path, int program)
{
    const int client = connect_to(path);
    const int accepted = client >= 0 ? ::accept4(program, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    for (const int fd : {client, accepted})
        if (fd >= 0)
            ::close(fd);
    return accepted >= 0;
}

// One message, waited for until the deadline; nullopt on time-out or a failed read, and
// an empty message once the other end has closed the socket (the tests look for that end).
inline std::optional<std::vector<unsigned char>> receive(int fd, std::chrono::steady_clock::time_point deadline)
{
    bool closed = false;
    auto message = tools::receive_message(fd, deadline, 70000, &closed);
    if (closed)
        return std::vector<unsigned char>();
    return message;
}

inline std::optional<std::vector<unsigned char>> receive(int fd, int timeout_ms)
{
    return receive(fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
}

} // namespace quor::test
