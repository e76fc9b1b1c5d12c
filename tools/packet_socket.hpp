// Reading one message from a packet socket of the extension host (a local sequenced-packet
// socket) with a deadline, for quor_extension_ctl and its tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace quor::tools {

// One message, or nothing when the deadline passes, the socket fails or the other end
// has closed it (then *closed, when given, is set). A closed socket reads as 0 bytes at
// once, again and again: taking that for an empty message would have the caller's wait
// loop spin until its deadline.
inline std::optional<std::vector<unsigned char>> receive_message(int fd, std::chrono::steady_clock::time_point deadline,
                                                                 std::size_t max_size, bool* closed = nullptr)
{
    if (closed)
        *closed = false;
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        std::vector<unsigned char> buf(max_size);
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0)
        {
            if (closed)
                *closed = r == 0;
            return std::nullopt;
        }
        buf.resize(static_cast<std::size_t>(r));
        return buf;
    }
}

} // namespace quor::tools
