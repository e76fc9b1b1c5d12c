// Batched and one-by-one datagram calls on a connected (or unconnected) UDP socket.
#include "core/transport/udp_batch_io.hpp"

#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace quor::UdpBatchIO {

namespace {

int clamp(int n) noexcept
{
    return n < 0 ? 0 : (n > MAX_BATCH ? MAX_BATCH : n);
}

// One datagram's message: its single piece of memory and the peer's address.
void describe(msghdr& m, iovec& part, void* data, std::size_t size, void* name, socklen_t name_size) noexcept
{
    part = {data, size};
    m.msg_name = name;
    m.msg_namelen = name_size;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
}

// A datagram cut to fit reports its true length past the capacity, whichever call read it.
void received(Inbound& in, const msghdr& m, std::size_t length) noexcept
{
    in.size = (m.msg_flags & MSG_TRUNC) ? in.capacity + 1 : length;
    in.from_size = m.msg_namelen;
}

} // namespace

int receive_one_by_one(int fd, Inbound* in, int n) noexcept
{
    n = clamp(n);
    for (int i = 0; i < n; ++i)
    {
        iovec part{};
        msghdr m{};
        describe(m, part, in[i].data, in[i].capacity, in[i].from, in[i].from_capacity);
        const ssize_t got = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (got < 0)
        {
            if (i > 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                return i;
            return -errno;
        }
        received(in[i], m, std::size_t(got));
    }
    return n;
}

int send_one_by_one(int fd, const Outbound* out, int n) noexcept
{
    n = clamp(n);
    for (int i = 0; i < n; ++i)
    {
        const ssize_t sent =
            ::sendto(fd, out[i].data, out[i].size, MSG_DONTWAIT | MSG_NOSIGNAL, out[i].to, out[i].to ? out[i].to_size : 0);
        if (sent < 0)
            return i > 0 ? i : -errno;
    }
    return n;
}

#if defined(__linux__)

int receive_batched(int fd, Inbound* in, int n) noexcept
{
    n = clamp(n);
    if (n == 0)
        return 0;
    std::array<mmsghdr, MAX_BATCH> msgs{};
    std::array<iovec, MAX_BATCH> parts{};
    for (int i = 0; i < n; ++i)
        describe(msgs[i].msg_hdr, parts[i], in[i].data, in[i].capacity, in[i].from, in[i].from_capacity);
    const int got = ::recvmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT, nullptr);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    for (int i = 0; i < got; ++i)
        received(in[i], msgs[i].msg_hdr, std::size_t(msgs[i].msg_len));
    return got;
}

int send_batched(int fd, const Outbound* out, int n) noexcept
{
    n = clamp(n);
    if (n == 0)
        return 0;
    std::array<mmsghdr, MAX_BATCH> msgs{};
    std::array<iovec, MAX_BATCH> parts{};
    for (int i = 0; i < n; ++i)
        describe(msgs[i].msg_hdr, parts[i], const_cast<unsigned char*>(out[i].data), out[i].size,
                 const_cast<sockaddr*>(out[i].to), out[i].to ? out[i].to_size : 0);
    const int sent = ::sendmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent < 0 ? -errno : sent;
}

#else

int receive_batched(int fd, Inbound* in, int n) noexcept
{
    return receive_one_by_one(fd, in, n);
}

int send_batched(int fd, const Outbound* out, int n) noexcept
{
    return send_one_by_one(fd, out, n);
}

#endif

int receive(int fd, Inbound* in, int n) noexcept
{
#if QUOR_UDP_BATCH_SYSCALLS
    return receive_batched(fd, in, n);
#else
    return receive_one_by_one(fd, in, n);
#endif
}

int send(int fd, const Outbound* out, int n) noexcept
{
#if QUOR_UDP_BATCH_SYSCALLS
    return send_batched(fd, out, n);
#else
    return send_one_by_one(fd, out, n);
#endif
}

} // namespace quor::UdpBatchIO
