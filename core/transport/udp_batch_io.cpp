// Batched and one-by-one datagram calls on a connected (or unconnected) UDP socket.
#include "core/transport/udp_batch_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quor::UdpBatchIO {

namespace {

int clamp(int n) noexcept
{
    return n < 0 ? 0 : (n > MAX_BATCH ? MAX_BATCH : n);
}

// Room for the one control message a receive may carry: the size a coalesced buffer is
// cut at.
struct alignas(cmsghdr) Control
{
    unsigned char bytes[CMSG_SPACE(sizeof(int))];
};

// An outgoing datagram's pieces, its head if any and its data, into `parts` (room for two);
// how many.
std::size_t gather(iovec* parts, const Outbound& out) noexcept
{
    std::size_t count = 0;
    if (out.head_size)
        parts[count++] = {const_cast<unsigned char*>(out.head), out.head_size};
    parts[count++] = {const_cast<unsigned char*>(out.data), out.size};
    return count;
}

void describe_send(msghdr& m, iovec* parts, const Outbound& out) noexcept
{
    const std::size_t count = gather(parts, out);
    m.msg_name = const_cast<sockaddr*>(out.to);
    m.msg_namelen = out.to ? out.to_size : 0;
    m.msg_iov = parts;
    m.msg_iovlen = count;
}

// An incoming datagram's message: its single piece of memory, room for the peer's address
// and for the control message.
void describe_receive(msghdr& m, iovec& part, Control& control, Inbound& in) noexcept
{
    part = {in.data, in.capacity};
    m.msg_name = in.from;
    m.msg_namelen = in.from_capacity;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control.bytes;
    m.msg_controllen = sizeof control.bytes;
}

// A datagram cut to fit reports its true length past the capacity, whichever call read it.
void received(Inbound& in, msghdr& m, std::size_t length) noexcept
{
    in.size = (m.msg_flags & MSG_TRUNC) ? in.capacity + 1 : length;
    in.from_size = m.msg_namelen;
    in.segment = 0;
#if defined(UDP_GRO)
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int)))
        {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            in.segment = segment > 0 ? std::size_t(segment) : 0;
        }
#endif
}

} // namespace

int receive_one_by_one(int fd, Inbound* in, int n) noexcept
{
    n = clamp(n);
    for (int i = 0; i < n; ++i)
    {
        iovec part{};
        msghdr m{};
        Control control{};
        describe_receive(m, part, control, in[i]);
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
        iovec parts[2];
        msghdr m{};
        describe_send(m, parts, out[i]);
        if (::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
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
    // Only the first n entries are set up: the call reads no further.
    std::array<mmsghdr, MAX_BATCH> msgs;
    std::array<iovec, MAX_BATCH> parts;
    std::array<Control, MAX_BATCH> controls;
    for (int i = 0; i < n; ++i)
    {
        msgs[i] = {};
        describe_receive(msgs[i].msg_hdr, parts[i], controls[i], in[i]);
    }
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
    // Only the first n entries are set up: the call reads no further.
    std::array<mmsghdr, MAX_BATCH> msgs;
    std::array<iovec, 2 * MAX_BATCH> parts;
    for (int i = 0; i < n; ++i)
    {
        msgs[i] = {};
        describe_send(msgs[i].msg_hdr, &parts[2 * std::size_t(i)], out[i]);
    }
    const int sent = ::sendmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent < 0 ? -errno : sent;
}

bool enable_coalescing(int fd) noexcept
{
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

bool can_segment(int fd) noexcept
{
    int size = 0;
    socklen_t length = sizeof size;
    return ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &size, &length) == 0;
}

namespace {

bool same_peer(const Outbound& a, const Outbound& b) noexcept
{
    if (!a.to || !b.to)
        return a.to == b.to;
    return a.to_size == b.to_size && std::memcmp(a.to, b.to, a.to_size) == 0;
}

// How many datagrams from out[0] can leave as one segmented send: one peer, the size of
// the first, and a shorter one only as the last.
int run_length(const Outbound* out, int n) noexcept
{
    const std::size_t segment = out[0].length();
    if (segment == 0 || segment > 0xffff)
        return 1;
    std::size_t total = segment;
    int length = 1;
    while (length < n && length < MAX_SEGMENTS && same_peer(out[0], out[length]) && out[length].length() > 0
           && out[length].length() <= segment && total + out[length].length() <= MAX_SEGMENTED_BYTES)
    {
        total += out[length].length();
        if (out[length++].length() < segment)
            break;
    }
    return length;
}

// out[0..length) in one call; 0 or -errno.
int send_run(int fd, const Outbound* out, int length) noexcept
{
    // The kernel cuts the gathered bytes at the first datagram's length, so the datagrams'
    // heads and data simply follow each other.
    std::array<iovec, 2 * MAX_SEGMENTS> parts;
    std::size_t count = 0;
    for (int i = 0; i < length; ++i)
        count += gather(&parts[count], out[i]);
    struct alignas(cmsghdr)
    {
        unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    } control{};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(out[0].to);
    m.msg_namelen = out[0].to ? out[0].to_size : 0;
    m.msg_iov = parts.data();
    m.msg_iovlen = count;
    m.msg_control = control.bytes;
    m.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t segment = std::uint16_t(out[0].length());
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 ? -errno : 0;
}

// What a path that cannot segment answers; anything else is the datagrams' own fault.
bool refuses_segmentation(int err) noexcept
{
    return err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

} // namespace

int send_segmented(int fd, const Outbound* out, int n, bool& segmenting) noexcept
{
    n = clamp(n);
    // Datagrams that do not share a run with the next are gathered and go as a batch,
    // just before the run that ends the gathering.
    int next = 0;
    int single = 0;
    auto send_singles = [&](int end) noexcept {
        while (single < end)
        {
            const int sent = send(fd, out + single, end - single);
            if (sent <= 0)
                return sent;
            single += sent;
        }
        return 1;
    };
    while (next < n)
    {
        const int length = segmenting ? run_length(out + next, n - next) : 1;
        if (length == 1)
        {
            ++next;
            continue;
        }
        if (const int r = send_singles(next); r <= 0)
            return single > 0 ? single : r;
        const int r = send_run(fd, out + next, length);
        if (r < 0 && refuses_segmentation(-r))
        {
            segmenting = false;
            continue; // the same datagrams again, gathered one by one
        }
        if (r < 0)
            return next > 0 ? next : r;
        next += length;
        single = next;
    }
    if (const int r = send_singles(n); r <= 0)
        return single > 0 ? single : r;
    return n;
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

bool enable_coalescing(int) noexcept
{
    return false;
}

bool can_segment(int) noexcept
{
    return false;
}

int send_segmented(int fd, const Outbound* out, int n, bool& segmenting) noexcept
{
    segmenting = false;
    return send(fd, out, n);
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
