// Packet I/O on a tunnel descriptor that carries one IP packet per datagram.
//
// Inbound:  one wait for readability → the descriptor is read until it has nothing more,
//           at most READ_TURN_LIMIT datagrams before the loop's other work (the transport,
//           the timers) runs again; a datagram socket gives several per system call where
//           the platform has recvmmsg, one by one otherwise → each datagram lands at the
//           head room of a buffer prepared from the tunnel-read context (the read slots
//           grow from one to READ_BATCH only while more datagrams wait than they hold)
//           → a datagram too large for it is dropped, never cut → the 4-byte family
//           prefix is stepped over → the read handler gets the bare packet. A handler
//           that has tun_read_burst_begin() and tun_read_burst_end() hears where each
//           turn's packets begin and end, so that it can pass them on together.
// Outbound: the family prefix goes into the packet's own head room → one write that
//           never waits → a packet the descriptor cannot take yet goes, in order, to a
//           bounded ring of waiting packets, written when the descriptor can take more →
//           only a packet beyond the ring's bound is lost. Between hold_writes() and
//           release_writes() (the packets of one receive turn from the server) packets
//           go to the ring and leave in parts: on a datagram socket several per system
//           call where the platform has sendmmsg.
//
// Every drop is counted by its Error::Type; nothing on this path throws. A waiting packet
// keeps the storage of the buffer it came in: the ring swaps it for storage an earlier
// packet left behind, so in steady state no packet allocates or is copied. The descriptor
// belongs to whoever gave it: stopping releases it from the stream object unclosed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/system_error.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/rc.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/udp_batch_io.hpp"

namespace quor {

// The descriptor's framing: a big-endian address family before every packet.
namespace TunPrefix {
constexpr std::size_t SIZE = 4;
constexpr std::uint32_t AF_IPV4 = 2;
constexpr std::uint32_t AF_IPV6 = 30;
} // namespace TunPrefix

// Packets waiting for the descriptor, oldest first, in a ring of at most `bound` slots. The
// ring is made when a packet first has to wait and doubles as more wait, so that a tunnel
// whose reader keeps up pays nothing for it. A slot keeps its storage between packets, and
// a larger ring takes over the slots of the smaller one with theirs.
class TunWriteQueue
{
  public:
    // Slots of the first ring: one held part of a burst.
    static constexpr std::size_t FIRST_RING = 16;

    explicit TunWriteQueue(std::size_t bound) : bound_(bound) {}

    bool empty() const noexcept { return size_ == 0; }
    bool full() const noexcept { return size_ == bound_; }
    std::size_t size() const noexcept { return size_; }
    // Slots made so far.
    std::size_t capacity() const noexcept { return capacity_; }

    // Takes over buf's packet; buf is left empty, holding the storage the slot had. False,
    // with buf untouched, when the queue is full or a larger ring cannot be had.
    bool push(BufferAllocated& buf) noexcept
    {
        if (full() || (size_ == capacity_ && !grow()))
            return false;
        BufferAllocated& slot = ring_[(head_ + size_) % capacity_];
        slot.swap(buf);
        buf.clear();
        ++size_;
        return true;
    }
    BufferAllocated& front() noexcept { return ring_[head_]; }
    // The i-th waiting packet, 0 the oldest; i < size().
    BufferAllocated& at(std::size_t i) noexcept { return ring_[(head_ + i) % capacity_]; }
    void pop() noexcept
    {
        ring_[head_].clear();
        head_ = (head_ + 1) % capacity_;
        --size_;
    }
    void clear() noexcept
    {
        while (!empty())
            pop();
    }

  private:
    bool grow() noexcept
    {
        const std::size_t capacity = std::min(bound_, std::max(FIRST_RING, capacity_ * 2));
        std::unique_ptr<BufferAllocated[]> ring(new (std::nothrow) BufferAllocated[capacity]);
        if (!ring)
            return false;
        // Waiting packets first, oldest at the start, then the free slots' storage.
        for (std::size_t i = 0; i < capacity_; ++i)
            ring[i].swap(ring_[(head_ + i) % capacity_]);
        ring_ = std::move(ring);
        capacity_ = capacity;
        head_ = 0;
        return true;
    }

    std::unique_ptr<BufferAllocated[]> ring_;
    std::size_t bound_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// ReadHandler gets tun_read_handler(BufferAllocated&) for every packet read; PacketFrom
// is the read slot holding its buffer in `buf`.
template <typename ReadHandler, typename PacketFrom>
class TunIO : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TunIO>;

    // Datagrams read in one turn before the event loop's other work runs again.
    static constexpr int READ_TURN_LIMIT = 64;

    // Datagrams one read call may take from a datagram socket, each into a read slot of
    // its own: the most read buffers a busy tunnel keeps.
    static constexpr int READ_BATCH = 8;
    static_assert(READ_BATCH <= UdpBatchIO::MAX_BATCH);

    // Packets held while the descriptor cannot take them. A local datagram socket takes
    // only some tens at a time, while a burst from the server can bring a thousand faster
    // than the reader drains them; a reader that stops costs at most this many buffers.
    static constexpr std::size_t WRITE_QUEUE_MAX = 1024;

    // Held packets leave once this many wait: well under a burst, so that the reader
    // starts on its first part while the rest is still being decrypted.
    static constexpr std::size_t WRITE_BATCH = 16;

    // Raises asio::system_error when the descriptor cannot be attached; a descriptor that
    // was attached is released again first, so it is never closed here.
    TunIO(asio::io_context& io_context, int fd, std::string name, bool tun_prefix, ReadHandler* read_handler,
          Frame::Ptr frame, const Frame::Context& frame_context, SessionStats::Ptr stats,
          std::size_t write_queue_max = WRITE_QUEUE_MAX)
        : name_(std::move(name)), stream_(io_context), tun_prefix_(tun_prefix), read_handler_(read_handler),
          frame_(std::move(frame)), frame_context_(frame_context), stats_(std::move(stats)),
          write_queue_(std::max<std::size_t>(write_queue_max, 1))
    {
        stream_.assign(fd);
        // Writes must never hold up the event loop; a full descriptor is waited for.
        asio::error_code ec;
        stream_.non_blocking(true, ec);
        if (ec)
        {
            stream_.release();
            throw asio::system_error(ec);
        }
        int type = 0;
        socklen_t type_size = sizeof type;
        datagram_socket_ = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 && type == SOCK_DGRAM;
    }

    ~TunIO() override { stop(); }

    const std::string& name() const noexcept { return name_; }
    bool halted() const noexcept { return halt_; }

    // Starts reading; reading goes on until stop(). A second call does nothing.
    void start_reading()
    {
        if (halt_ || reading_)
            return;
        reading_ = true;
        wait_readable();
    }

    // Writes one packet, prefix first when the descriptor is framed, or keeps it until
    // the descriptor can take it. False when the packet is lost; the reason is counted.
    bool write(BufferAllocated& buf)
    {
        if (halt_)
            return false;
        if (tun_prefix_ && !prepend_prefix(buf))
            return false;
        // Behind waiting packets a new one waits too: the order is kept.
        if (write_queue_.empty() && !holding_writes_)
        {
            switch (write_now(buf))
            {
            case Wrote::all: return true;
            case Wrote::failed: return false;
            case Wrote::would_block: break;
            }
        }
        if (write_queue_.full() && holding_writes_ && !write_wait_pending_)
            write_queued();
        if (!write_queue_.push(buf))
        {
            // The reader is far behind: as on a full interface queue, the packet is lost.
            count(Error::TUN_WRITE_ERROR);
            return false;
        }
        if (!holding_writes_)
            wait_writable();
        else if (write_queue_.size() >= WRITE_BATCH && !write_wait_pending_)
            write_queued();
        return true;
    }

    // Packets written from here on wait, in order, until release_writes().
    void hold_writes() noexcept { holding_writes_ = !halt_; }
    // Writes what waits, as far as the descriptor takes it; the rest goes when it can.
    void release_writes()
    {
        holding_writes_ = false;
        if (!halt_ && !write_wait_pending_)
            write_queued();
    }

    // Packets kept for a descriptor that cannot take them yet.
    std::size_t write_queue_size() const noexcept { return write_queue_.size(); }

    // Halts for good: pending reads complete without effect and the descriptor is let go.
    void stop()
    {
        if (halt_)
            return;
        halt_ = true;
        holding_writes_ = false;
        if (stream_.is_open())
        {
            asio::error_code ec;
            stream_.cancel(ec);
            stream_.release();
        }
        write_queue_.clear();
    }

  private:
    void wait_readable()
    {
        stream_.async_wait(asio::posix::stream_descriptor::wait_read, [self = Ptr(this)](const asio::error_code&) {
            // A failed wait is followed by a read that reports the descriptor's error.
            if (!self->halt_)
                self->read_turn();
        });
    }

    // Reads until the descriptor would block or the turn's limit is reached; the rest of
    // a long burst waits behind the work that is already due.
    void read_turn()
    {
        bool begun = false;
        bool drained = false;
        slots_filled_ = false;
        for (int budget = READ_TURN_LIMIT; budget > 0 && !halt_;)
        {
            const int taken = datagram_socket_ ? read_batch(budget, begun) : read_one(begun);
            if (taken == 0)
            {
                drained = true;
                break;
            }
            budget -= taken;
        }
        if (halt_)
            return;
        if (begun)
            end_burst();
        if (halt_)
            return;
        if (drained)
            wait_readable();
        else
            asio::post(stream_.get_executor(), [self = Ptr(this)] {
                if (!self->halt_)
                    self->read_turn();
            });
    }

    // The room a read may fill in a freshly prepared slot: a packet and its prefix.
    std::size_t prepare_slot(std::size_t i)
    {
        if (!slots_[i])
            slots_[i].reset(new PacketFrom());
        BufferAllocated& buf = slots_[i]->buf;
        frame_context_.prepare(buf);
        return std::min(frame_context_.payload() - buf.size(), buf.remaining());
    }

    // One datagram by one read; 0 when there was none.
    int read_one(bool& begun)
    {
        const std::size_t room = prepare_slot(0);
        BufferAllocated& buf = slots_[0]->buf;
        // One datagram is one packet, and the descriptor silently cuts a datagram that
        // does not fit. A byte of room past the window tells such a datagram apart: a
        // read that reaches into it was too large and must not pass as a packet.
        const std::array<asio::mutable_buffer, 2> window = {asio::buffer(buf.data(), room),
                                                            asio::buffer(overflow_probe_)};
        asio::error_code error;
        const std::size_t n = stream_.read_some(window, error);
        if (error == asio::error::would_block || error == asio::error::try_again)
            return 0;
        if (!begun && !error)
        {
            begin_burst();
            begun = true;
        }
        // A failed read does not end reading: the next datagram is read next.
        handle_read(buf, error, n, room);
        return 1;
    }

    // Up to `budget` datagrams by one call into as many slots; 0 when there was none.
    // The slots grow in number only while more datagrams wait than they hold, so a
    // tunnel with little traffic keeps one read buffer.
    int read_batch(int budget, bool& begun)
    {
        const int n = std::min(budget, read_width_);
        std::array<UdpBatchIO::Inbound, READ_BATCH> in{};
        for (int i = 0; i < n; ++i)
        {
            // The call reports a datagram it had to cut as one byte past its room.
            in[std::size_t(i)].capacity = prepare_slot(std::size_t(i));
            in[std::size_t(i)].data = slots_[std::size_t(i)]->buf.data();
        }
        const int got = UdpBatchIO::receive(stream_.native_handle(), in.data(), n);
        if (got == 0)
            return 0;
        if (got < 0)
        {
            if (got != -EINTR)
                handle_read(slots_[0]->buf, asio::error_code(-got, asio::error::get_system_category()), 0, 0);
            return 1;
        }
        for (int i = 0; i < got && !halt_; ++i)
        {
            const UdpBatchIO::Inbound& d = in[std::size_t(i)];
            // An empty datagram reads as the end of the stream, as on the one-by-one path.
            const asio::error_code error = d.size == 0 ? asio::error::eof : asio::error_code();
            if (!begun && !error)
            {
                begin_burst();
                begun = true;
            }
            handle_read(slots_[std::size_t(i)]->buf, error, d.size, d.capacity);
        }
        // Datagrams right behind a batch that filled every slot: more waited than the
        // slots hold.
        const bool filled = n == read_width_ && got == n;
        if (slots_filled_ && read_width_ < READ_BATCH)
            read_width_ = std::min(read_width_ * 2, READ_BATCH);
        slots_filled_ = filled;
        // Fewer than asked for: the descriptor has nothing more; the next datagram makes
        // it readable again.
        return got < n ? 0 : got;
    }

    void begin_burst()
    {
        if constexpr (requires(ReadHandler& h) { h.tun_read_burst_begin(); })
            read_handler_->tun_read_burst_begin();
    }

    void end_burst()
    {
        if constexpr (requires(ReadHandler& h) { h.tun_read_burst_end(); })
            read_handler_->tun_read_burst_end();
    }

    void handle_read(BufferAllocated& buf, const asio::error_code& error, std::size_t n, std::size_t room)
    {
        if (error)
        {
            QUOR_LOG("TUN Read Error: " << error.message());
            count(Error::TUN_READ_ERROR);
        }
        else if (n > room)
        {
            // Only the head of the datagram arrived; a cut IP packet is garbage to
            // whoever gets it, so it is neither delivered nor counted as traffic.
            QUOR_LOG("TUN Read Error: packet larger than the read buffer dropped");
            count(Error::TUN_READ_ERROR);
        }
        else
        {
            buf.set_size(n);
            if (stats_)
            {
                stats_->inc_stat(SessionStats::TUN_BYTES_IN, n);
                stats_->inc_stat(SessionStats::TUN_PACKETS_IN, 1);
            }
            if (!tun_prefix_)
            {
                read_handler_->tun_read_handler(buf);
            }
            else if (buf.size() >= TunPrefix::SIZE)
            {
                buf.advance(TunPrefix::SIZE);
                read_handler_->tun_read_handler(buf);
            }
            else
            {
                QUOR_LOG("TUN Read Error: cannot read prefix");
                count(Error::TUN_READ_ERROR);
            }
        }
    }

    enum class Wrote
    {
        all,
        would_block,
        failed,
    };

    // One write that never waits; what went wrong is logged and counted.
    Wrote write_now(const BufferAllocated& buf)
    {
        asio::error_code ec;
        const std::size_t wrote = stream_.write_some(asio::buffer(buf.c_data(), buf.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return Wrote::would_block;
        if (ec)
        {
            QUOR_LOG("TUN write exception: " << ec.message());
            count(Error::TUN_WRITE_ERROR);
            return Wrote::failed;
        }
        if (stats_)
        {
            stats_->inc_stat(SessionStats::TUN_BYTES_OUT, wrote);
            stats_->inc_stat(SessionStats::TUN_PACKETS_OUT, 1);
        }
        if (wrote == buf.size())
            return Wrote::all;
        QUOR_LOG("TUN partial write error");
        count(Error::TUN_WRITE_ERROR);
        return Wrote::failed;
    }

    void wait_writable()
    {
        if (write_wait_pending_)
            return;
        write_wait_pending_ = true;
        stream_.async_wait(asio::posix::stream_descriptor::wait_write,
                           [self = Ptr(this)](const asio::error_code& error) { self->handle_writable(error); });
    }

    // Writes waiting packets, oldest first, until the descriptor is full again.
    void handle_writable(const asio::error_code& error)
    {
        write_wait_pending_ = false;
        if (halt_)
            return;
        if (error)
        {
            // The descriptor cannot be waited on: nothing waiting would ever be written.
            QUOR_LOG("TUN write exception: " << error.message());
            while (!write_queue_.empty())
            {
                count(Error::TUN_WRITE_ERROR);
                write_queue_.pop();
            }
            return;
        }
        write_queued();
    }

    // Writes waiting packets, oldest first, until none is left or the descriptor is full;
    // then waits for it to take more.
    void write_queued()
    {
        while (!write_queue_.empty() && !halt_)
        {
            if (datagram_socket_)
            {
                if (!write_queued_batch())
                    break;
                continue;
            }
            if (write_now(write_queue_.front()) == Wrote::would_block)
                break;
            // Written or lost (and counted): either way it leaves the queue.
            write_queue_.pop();
        }
        if (!write_queue_.empty() && !halt_)
            wait_writable();
    }

    // Up to WRITE_BATCH waiting packets in one call; false when the descriptor is full.
    bool write_queued_batch()
    {
        std::array<UdpBatchIO::Outbound, WRITE_BATCH> out{};
        const std::size_t n = std::min(write_queue_.size(), WRITE_BATCH);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = {write_queue_.at(i).c_data(), write_queue_.at(i).size()};
        const int sent = UdpBatchIO::send(stream_.native_handle(), out.data(), int(n));
        if (sent == -EAGAIN || sent == -EWOULDBLOCK)
            return false;
        if (sent == -EINTR)
            return true;
        if (sent < 0)
        {
            QUOR_LOG("TUN write exception: " << std::error_code(-sent, std::system_category()).message());
            count(Error::TUN_WRITE_ERROR);
            write_queue_.pop();
            return true;
        }
        for (int i = 0; i < sent; ++i)
        {
            if (stats_)
            {
                stats_->inc_stat(SessionStats::TUN_BYTES_OUT, write_queue_.front().size());
                stats_->inc_stat(SessionStats::TUN_PACKETS_OUT, 1);
            }
            write_queue_.pop();
        }
        return true;
    }

    bool prepend_prefix(BufferAllocated& buf)
    {
        if (buf.offset() < TunPrefix::SIZE || buf.size() == 0)
        {
            QUOR_LOG("TUN write error: cannot write prefix");
            count(Error::TUN_FRAMING_ERROR);
            return false;
        }
        std::uint32_t family;
        switch (buf[0] >> 4)
        {
        case 4: family = TunPrefix::AF_IPV4; break;
        case 6: family = TunPrefix::AF_IPV6; break;
        default:
            QUOR_LOG("TUN write error: cannot identify IP version for prefix");
            count(Error::TUN_FRAMING_ERROR);
            return false;
        }
        unsigned char* p = buf.prepend_alloc(TunPrefix::SIZE);
        p[0] = static_cast<unsigned char>(family >> 24);
        p[1] = static_cast<unsigned char>(family >> 16);
        p[2] = static_cast<unsigned char>(family >> 8);
        p[3] = static_cast<unsigned char>(family);
        return true;
    }

    void count(Error::Type code)
    {
        if (stats_)
            stats_->error(code);
    }

    std::string name_;
    asio::posix::stream_descriptor stream_;
    bool tun_prefix_;
    bool halt_ = false;
    bool reading_ = false;
    // Read slots, made as they are first needed; slots_[0] serves the one-by-one reads.
    std::array<std::unique_ptr<PacketFrom>, READ_BATCH> slots_;
    int read_width_ = 1;
    bool slots_filled_ = false;
    ReadHandler* read_handler_;
    Frame::Ptr frame_;
    Frame::Context frame_context_;
    SessionStats::Ptr stats_;
    TunWriteQueue write_queue_;
    bool write_wait_pending_ = false;
    bool holding_writes_ = false;
    // A datagram socket takes and gives several packets per system call where the
    // platform allows.
    bool datagram_socket_ = false;
    // Takes the first byte past a read window; its value is never looked at.
    std::array<unsigned char, 1> overflow_probe_{};
};

} // namespace quor
