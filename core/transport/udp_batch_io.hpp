// Several datagrams per system call where the platform has the calls for it (Linux's
// recvmmsg and sendmmsg), one call per datagram elsewhere. Both forms are built on every
// platform so that either can be tried anywhere; `receive` and `send` pick the batched
// one when QUOR_UDP_BATCH_SYSCALLS is 1 (the default on Linux).
//
// Neither ever waits: receiving stops when the socket has nothing more, and sending
// reports a full socket buffer to its caller.
#pragma once

#include <sys/socket.h>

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
// `from_size` come back.
struct Inbound
{
    unsigned char* data = nullptr;
    std::size_t capacity = 0;
    sockaddr* from = nullptr;
    socklen_t from_capacity = 0;
    std::size_t size = 0;
    socklen_t from_size = 0;
};

// `to` is left null on a connected socket; an unconnected one names each datagram's peer.
struct Outbound
{
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    const sockaddr* to = nullptr;
    socklen_t to_size = 0;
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

} // namespace quor::UdpBatchIO
