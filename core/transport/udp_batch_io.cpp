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

} // namespace

int receive_one_by_one(int fd, Inbound* in, int n) noexcept
{
    n = clamp(n);
    for (int i = 0; i < n; ++i)
    {
        iovec part{in[i].data, in[i].capacity};
        msghdr m{};
        m.msg_name = in[i].from;
        m.msg_namelen = in[i].from_capacity;
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd, &m, MSG_DONTWAIT);
        if (got < 0)
        {
            if (i > 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                return i;
            return -errno;
        }
        // A datagram cut to fit reports its true length past the capacity, as the
        // batched call does.
        in[i].size = (m.msg_flags & MSG_TRUNC) ? in[i].capacity + 1 : std::size_t(got);
        in[i].from_size = m.msg_namelen;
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

namespace {
// One datagram of a batch: its single piece of memory and the peer's address.
void describe(mmsghdr& msg, iovec& part, void* data, std::size_t size, void* name, socklen_t name_size) noexcept
{
    part = {data, size};
    msg.msg_hdr.msg_name = name;
    msg.msg_hdr.msg_namelen = name_size;
    msg.msg_hdr.msg_iov = &part;
    msg.msg_hdr.msg_iovlen = 1;
}
} // namespace

int receive_batched(int fd, Inbound* in, int n) noexcept
{
    n = clamp(n);
    if (n == 0)
        return 0;
    std::array<mmsghdr, MAX_BATCH> msgs{};
    std::array<iovec, MAX_BATCH> parts{};
    for (int i = 0; i < n; ++i)
        describe(msgs[i], parts[i], in[i].data, in[i].capacity, in[i].from, in[i].from_capacity);
    const int got = ::recvmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT, nullptr);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
    for (int i = 0; i < got; ++i)
    {
        in[i].size = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? in[i].capacity + 1 : std::size_t(msgs[i].msg_len);
        in[i].from_size = msgs[i].msg_hdr.msg_namelen;
    }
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
        describe(msgs[i], parts[i], const_cast<unsigned char*>(out[i].data), out[i].size,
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
