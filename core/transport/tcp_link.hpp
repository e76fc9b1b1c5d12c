// The stream link under the TCP and HTTP-proxy transports: it queues outgoing packets
// with their length prefix and writes them one at a time, and cuts the incoming stream
// back into packets for its owner (the read handler). In raw mode it does neither.
//
//   send ─► take the caller's storage, hand back a recycled buffer ─► prefix ─► queue
//        ─► one write in flight at a time ─► drained: owner's tcp_send_queue_drained
//   receive slot ─► chunk ─► PacketStream ─► owner's tcp_read_handler, per packet
//
// The owner provides tcp_read_handler (true to keep receiving), tcp_eof_handler,
// tcp_error_handler(name) and tcp_send_queue_drained. Every completion holds a reference
// to the link and checks halt first; the owner's handlers stop the link when they stop
// the transport, which ends delivery at once.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/rc.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/packet_stream.hpp"

namespace quor::TCPTransport {

// One receive slot, reused for every receive.
struct PacketFrom
{
    BufferAllocated buf;
};

// A first-in first-out queue of buffers on a ring that only grows: unlike a deque, it
// allocates nothing in steady state.
class BufferRing
{
  public:
    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    BufferPtr& front() noexcept { return slots_[head_]; }
    void pop_front() noexcept
    {
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    void push_back(BufferPtr buf)
    {
        if (count_ == slots_.size())
            grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(buf);
        ++count_;
    }

  private:
    void grow()
    {
        std::vector<BufferPtr> bigger(slots_.empty() ? 8 : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<BufferPtr> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

template <typename ReadHandler>
class Link : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<Link>;

    Link(asio::ip::tcp::socket& socket, ReadHandler* read_handler, std::size_t send_queue_max,
         std::size_t free_list_max, const Frame::Context& frame_context, SessionStats::Ptr stats)
        : socket_(socket), read_handler_(read_handler), frame_context_(frame_context), stats_(std::move(stats)),
          send_queue_max_(send_queue_max), free_list_max_(free_list_max), slot_(std::make_unique<PacketFrom>())
    {
        set_raw_mode(false);
    }

    // Queues the first receive.
    void start()
    {
        if (!halt_)
            queue_recv();
    }
    // The owner closes the socket; completions that come back after this do nothing.
    void stop() noexcept { halt_ = true; }
    bool halted() const noexcept { return halt_; }

    void set_raw_mode(bool mode) noexcept { raw_mode_read_ = raw_mode_write_ = mode; }
    void set_raw_mode_read(bool mode) noexcept { raw_mode_read_ = mode; }
    void set_raw_mode_write(bool mode) noexcept { raw_mode_write_ = mode; }

    // Framed reads start 2 bytes earlier, so the packet after the prefix stays aligned.
    void reset_align_adjust(std::size_t align_adjust)
    {
        frame_context_.set_alignment_offset(align_adjust
                                            + (raw_mode_read_ && raw_mode_write_ ? 0 : PacketStream::PREFIX_SIZE));
    }
    const Frame::Context& frame_context() const noexcept { return frame_context_; }

    unsigned int send_queue_size() const noexcept { return static_cast<unsigned int>(queue_.size()); }
    bool send_queue_empty() const noexcept { return queue_.empty(); }

    // Queues buf, taking its storage; buf is left holding recycled empty storage.
    bool send(BufferAllocated& buf)
    {
        if (halt_)
            return false;
        if (send_queue_max_ && queue_.size() >= send_queue_max_)
        {
            stats_->error(Error::TCP_OVERFLOW);
            read_handler_->tcp_error_handler("TCP_OVERFLOW");
            stop();
            return false;
        }
        // The prefix cannot state an empty or longer packet.
        if (!raw_mode_write_ && (buf.empty() || buf.size() > PacketStream::MAX_PACKET))
            return false;

        BufferPtr pkt;
        if (free_list_.empty())
            pkt.reset(new BufferAllocated());
        else
        {
            pkt = std::move(free_list_.front());
            free_list_.pop_front();
        }
        pkt->swap(buf);
        if (!raw_mode_write_)
        {
            make_headroom(*pkt);
            PacketStream::prepend_size(pkt->size(), *pkt);
        }
        queue_.push_back(std::move(pkt));
        if (queue_.size() == 1)
            queue_send();
        return true;
    }

    // Bytes that arrived before this link existed (after a proxy's reply), processed as
    // one framed chunk.
    // They may be more than one receive buffer holds, so they go in receive-sized pieces,
    // as the socket would have delivered them.
    void inject(const Buffer& buf)
    {
        std::size_t pos = 0;
        while (pos < buf.size() && !halt_)
        {
            BufferAllocated chunk;
            std::size_t n = 0;
            try
            {
                frame_context_.prepare(chunk);
                const std::size_t room = chunk.remaining() > frame_context_.tailroom()
                                             ? chunk.remaining() - frame_context_.tailroom()
                                             : chunk.remaining();
                n = std::min(room, buf.size() - pos);
                if (n == 0)
                    throw std::length_error("receive buffer without room");
                chunk.write(buf.c_data() + pos, n);
            }
            catch (const std::exception& e)
            {
                extract_error(e);
                return;
            }
            pos += n;
            process_recv_buffer(chunk);
        }
    }

  private:
    // Senders normally leave the frame's head room; a buffer without it is moved, never
    // cut.
    static void make_headroom(BufferAllocated& pkt)
    {
        if (pkt.offset() >= PacketStream::PREFIX_SIZE)
            return;
        if (pkt.capacity() - pkt.size() >= PacketStream::PREFIX_SIZE)
        {
            pkt.realign(PacketStream::PREFIX_SIZE);
            return;
        }
        BufferAllocated bigger(pkt.size() + PacketStream::PREFIX_SIZE, pkt.flags());
        bigger.init_headroom(PacketStream::PREFIX_SIZE);
        bigger.write(pkt.c_data(), pkt.size());
        pkt.swap(bigger);
    }

    void queue_send()
    {
        BufferAllocated& front = *queue_.front();
        socket_.async_write_some(
            asio::buffer(front.c_data(), front.size()),
            [self = Ptr(this)](const std::error_code& error, std::size_t bytes) { self->handle_send(error, bytes); });
    }

    void handle_send(const std::error_code& error, std::size_t bytes)
    {
        if (halt_)
            return;
        if (error)
        {
            QUOR_LOG("TLS-TCP send error: " << error.message());
            stats_->error(Error::NETWORK_SEND_ERROR);
            read_handler_->tcp_error_handler("NETWORK_SEND_ERROR");
            stop();
            return;
        }
        stats_->inc_stat(SessionStats::BYTES_OUT, bytes);
        stats_->inc_stat(SessionStats::PACKETS_OUT, 1);
        BufferAllocated& front = *queue_.front();
        if (bytes == front.size())
        {
            BufferPtr done = std::move(queue_.front());
            queue_.pop_front();
            if (free_list_.size() < free_list_max_)
            {
                done->clear();
                free_list_.push_back(std::move(done));
            }
        }
        else if (bytes < front.size())
            front.advance(bytes);
        else
        {
            stats_->error(Error::TCP_OVERFLOW);
            read_handler_->tcp_error_handler("TCP_INTERNAL_ERROR");
            stop();
            return;
        }
        if (!queue_.empty())
            queue_send();
        else
            read_handler_->tcp_send_queue_drained();
    }

    void queue_recv()
    {
        PacketFrom& slot = *slot_;
        frame_context_.prepare(slot.buf);
        socket_.async_read_some(
            asio::buffer(slot.buf.data(), frame_context_.payload()),
            [self = Ptr(this)](const std::error_code& error, std::size_t bytes) { self->handle_recv(error, bytes); });
    }

    void handle_recv(const std::error_code& error, std::size_t bytes)
    {
        if (halt_)
            return;
        try
        {
            if (!error)
            {
                slot_->buf.set_size(bytes);
                const bool requeue = process_recv_buffer(slot_->buf);
                if (!halt_ && requeue)
                    queue_recv();
            }
            else if (error == asio::error::eof)
            {
                QUOR_LOG("TCP recv EOF");
                read_handler_->tcp_eof_handler();
            }
            else
            {
                QUOR_LOG("TCP recv error: " << error.message());
                stats_->error(Error::NETWORK_RECV_ERROR);
                read_handler_->tcp_error_handler("NETWORK_RECV_ERROR");
                stop();
            }
        }
        catch (const std::exception& e)
        {
            const auto* coded = dynamic_cast<const ExceptionCode*>(&e);
            const bool has_code = coded && coded->code_defined();
            QUOR_LOG("TCP packet extract exception: " << e.what());
            stats_->error(has_code ? coded->code() : Error::TCP_SIZE_ERROR);
            read_handler_->tcp_error_handler(has_code ? e.what() : "TCP_SIZE_ERROR");
            stop();
        }
    }

    // Returns whether to keep receiving.
    bool process_recv_buffer(BufferAllocated& chunk)
    {
        if (raw_mode_read_)
            return read_handler_->tcp_read_handler(chunk);
        try
        {
            stats_->inc_stat(SessionStats::BYTES_IN, chunk.size());
            stats_->inc_stat(SessionStats::PACKETS_IN, 1);
            bool requeue = true;
            // A handler that stops the transport ends delivery at once: the rest of the
            // chunk belongs to a connection that no longer exists.
            while (!chunk.empty() && !halt_)
            {
                pktstream_.put(chunk, frame_context_);
                if (pktstream_.ready())
                {
                    pktstream_.get(packet_);
                    requeue = read_handler_->tcp_read_handler(packet_);
                }
            }
            // Keep storage in the slot so the next receive need not allocate.
            if (!chunk.c_data_raw() && packet_.c_data_raw())
                chunk.move(packet_);
            return requeue;
        }
        catch (const std::exception& e)
        {
            extract_error(e);
            return false;
        }
    }

    void extract_error(const std::exception& e)
    {
        QUOR_LOG("TLS-TCP packet extract error: " << e.what());
        stats_->error(Error::TCP_SIZE_ERROR);
        read_handler_->tcp_error_handler("TCP_SIZE_ERROR");
        stop();
    }

    asio::ip::tcp::socket& socket_;
    bool halt_ = false;
    ReadHandler* read_handler_;
    Frame::Context frame_context_;
    SessionStats::Ptr stats_;
    std::size_t send_queue_max_; // 0: unbounded; the session bounds its own queue
    std::size_t free_list_max_;
    BufferRing queue_;     // front is the one write in flight; unbounded here, the session bounds it
    BufferRing free_list_; // emptied buffers kept for reuse, at most free_list_max_
    PacketStream pktstream_;
    BufferAllocated packet_; // the packet being handed over, and its storage afterwards
    std::unique_ptr<PacketFrom> slot_;
    bool raw_mode_read_ = false;
    bool raw_mode_write_ = false;
};

} // namespace quor::TCPTransport
