// Several datagrams per system call where the platform has the calls for it (Linux's
// recvmmsg and sendmmsg), one call per datagram elsewhere. Both forms are built on every
// platform so that either can be tried anywhere; `receive` and `send` pick the batched
// one when QUOR_UDP_BATCH_SYSCALLS is 1 (the default on Linux).
//
// Neither ever waits: receiving stops when the socket has nothing more, and sending
// reports a full socket buffer to its caller.
//
// On Linux a UDP socket can also move several datagrams as one buffer: a run of
// datagrams of one size (the last may be shorter) leaves in one call that the kernel, or
// the network card, cuts up on the way out (segmentation), and datagrams of one size
// that arrive together may come up as one buffer (coalescing) that the receiver cuts at
// the size it is given. The datagrams on the wire are the same either way; what changes
// is that the stack is walked once per run instead of once per datagram.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#ifndef QUOR_UDP_BATCH_SYSCALLS
#if defined(__linux__)
#define QUOR_UDP_BATCH_SYSCALLS 1
#else
#define QUOR_UDP_BATCH_SYSCALLS 0
#endif
#endif

namespace quor::UdpBatchIO {

// The most datagrams one call takes or gives.
constexpr int MAX_BATCH = 64;

// One receive: `data`/`capacity` and `from`/`from_capacity` are filled in by the caller;
// `size` (bytes of the datagram, which may exceed capacity when it was cut) and
// `from_size` come back. On a socket with coalescing on, `segment` comes back non-zero
// when `data` holds several datagrams of that size from one sender, the last one
// possibly shorter; `each_datagram` takes them apart.
struct Inbound
{
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
    sockaddr* from = nullptr;
    socklen_t from_capacity = 0;
    std::size_t size = 0;
    socklen_t from_size = 0;
    std::size_t segment = 0;
};

// Calls take(data, size) for each datagram of a receive, in order. A coalesced buffer that
// was cut (it cannot be, in a buffer of MAX_COALESCED bytes) is one datagram too large.
template <typename Take>
void each_datagram(const Inbound& in, Take&& take)
{
    if (in.segment == 0 || in.size > in.capacity)
    {
        take(static_cast<const unsigned char*>(in.data), in.size);
        return;
    }
    for (std::size_t at = 0; at < in.size; at += in.segment)
        take(static_cast<const unsigned char*>(in.data + at), std::min(in.segment, in.size - at));
}

// `to` is left null on a connected socket; an unconnected one names each datagram's peer.
// `head`, when set, goes before `data` in the same datagram (a framing prefix), both taken
// from where they are.
struct Outbound
{
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    const sockaddr* to = nullptr;
    socklen_t to_size = 0;
    const unsigned char* head = nullptr;
    std::size_t head_size = 0;

    std::size_t length() const noexcept { return head_size + size; }
};

// Datagrams received into in[0..n), n <= MAX_BATCH; 0 when nothing is waiting; -errno
// when the first receive failed (a later failure ends the batch early without a code;
// the next call reports it).
int receive(int fd, Inbound* in, int n) noexcept;
int receive_batched(int fd, Inbound* in, int n) noexcept;
int receive_one_by_one(int fd, Inbound* in, int n) noexcept;

// Datagrams of out[0..n) sent from the first, n <= MAX_BATCH; -errno when the first
// could not be sent. A count below n means the next datagram failed: calling again from
// there gives its error.
int send(int fd, const Outbound* out, int n) noexcept;
int send_batched(int fd, const Outbound* out, int n) noexcept;
int send_one_by_one(int fd, const Outbound* out, int n) noexcept;

// ---- segmentation and coalescing (Linux; elsewhere both report false and send is used)

// The most bytes one coalesced receive can hold: a buffer this large never cuts one.
constexpr std::size_t MAX_COALESCED = 65536;
// The most datagrams, and bytes, one segmented send carries.
constexpr int MAX_SEGMENTS = 64;
constexpr std::size_t MAX_SEGMENTED_BYTES = 65000;

// Asks the kernel to hand datagrams up coalesced; true when it will. Receives on such a
// socket need buffers of MAX_COALESCED bytes.
bool enable_coalescing(int fd) noexcept;
// True when the kernel offers segmented sends on this socket.
bool can_segment(int fd) noexcept;

// As send, but each run of datagrams that can go as one (one peer, one size but the
// last) goes in one call while `segmenting` is true. A path that refuses a segmented
// send (a device without the offload, a run larger than the path's packets) turns
// `segmenting` off for good and the run goes again datagram by datagram.
int send_segmented(int fd, const Outbound* out, int n, bool& segmenting) noexcept;

} // namespace quor::UdpBatchIO
