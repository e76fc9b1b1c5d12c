// The reliability layer of the control channel: message ids, acknowledgements and
// retransmission over a transport that may lose, repeat or reorder packets.
//
//   send:    message -> ReliableSendTemplate::send (next id, slot held until acked)
//                    -> ReliableAck::prepend (ack block for the peer) -> wire
//   receive: wire -> ack block -> ReliableSendTemplate::ack (slots released)
//                 -> message id -> ReliableRecvTemplate::receive (stored, acked)
//                 -> delivered in id order from the head of the receive window
//
// Both windows hold `span` messages (4 by default): the peer's receive window has the
// same size, so a sender never has more in flight than the peer can store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/foundation/buffer.hpp"
#include "core/foundation/time.hpp"
#include "core/protocol/message_window.hpp"

namespace quor {

namespace reliable {
using id_t = std::uint32_t;
inline constexpr std::size_t ID_SIZE = 4;

inline void prepend_id(Buffer& buf, id_t id)
{
    unsigned char* p = buf.prepend_alloc(ID_SIZE);
    p[0] = static_cast<unsigned char>(id >> 24);
    p[1] = static_cast<unsigned char>(id >> 16);
    p[2] = static_cast<unsigned char>(id >> 8);
    p[3] = static_cast<unsigned char>(id);
}

inline id_t read_id(Buffer& buf)
{
    const unsigned char* p = buf.read_alloc(ID_SIZE);
    return (id_t(p[0]) << 24) | (id_t(p[1]) << 16) | (id_t(p[2]) << 8) | id_t(p[3]);
}
} // namespace reliable

// Messages this side sent and the peer has not acknowledged yet. PACKET needs
// defined() (it holds a buffer) and reset() (releases it).
template <typename PACKET>
class ReliableSendTemplate
{
  public:
    using id_t = reliable::id_t;
    using Duration = Time::Duration;

    class Message
    {
      public:
        bool erased() const noexcept { return erased_; }
        void erase() noexcept
        {
            packet.reset();
            erased_ = true;
        }
        bool held() const noexcept { return !erased_ && packet.defined(); }
        bool ready_retransmit(const Time& now) const noexcept { return held() && now >= retransmit_at_; }
        Duration until_retransmit(const Time& now) const noexcept { return retransmit_at_ - now; }
        void reset_retransmit(const Time& now, const Duration& interval) noexcept { retransmit_at_ = now + interval; }
        id_t id() const noexcept { return id_; }

        PACKET packet;

      private:
        friend class ReliableSendTemplate;
        id_t id_ = 0;
        bool erased_ = false;
        Time retransmit_at_ = Time::infinite();
    };

    ReliableSendTemplate() = default;
    explicit ReliableSendTemplate(id_t span) { init(span); }

    void init(id_t span)
    {
        window_.init(0, span);
        next_id_ = 0;
    }

    // Whether the next message id fits in the window.
    bool ready() const noexcept { return window_.in_window(next_id_); }

    // The slot for the next message, its retransmission armed; call only when ready().
    Message& send(const Time& now, const Duration& interval)
    {
        Message& m = window_.ref_by_id(next_id_);
        m.id_ = next_id_++;
        m.erased_ = false;
        m.reset_retransmit(now, interval);
        return m;
    }

    // Releases the message of an acknowledged id. An id this side never sent, one
    // outside the window or one acknowledged before changes nothing, so made-up
    // acknowledgements cannot move the window past messages still in flight.
    void ack(id_t id)
    {
        if (id >= next_id_)
            return;
        Message* m = window_.find(id);
        if (!m || m->erased())
            return;
        m->erase();
        window_.drop_erased_head();
    }

    // Time until the earliest held message is due, 0 for a due one, infinite for none.
    Duration until_retransmit(const Time& now) const noexcept
    {
        Duration ret = Duration::infinite();
        for (const Message& m : window_)
        {
            if (!m.held())
                continue;
            const Duration d = m.until_retransmit(now);
            if (d < ret)
                ret = d;
        }
        return ret;
    }

    std::size_t n_unacked() const noexcept
    {
        std::size_t n = 0;
        for (const Message& m : window_)
            n += m.held();
        return n;
    }

    id_t first_id() const noexcept { return window_.first_id(); }
    id_t next_id() const noexcept { return next_id_; }

    auto begin() noexcept { return window_.begin(); }
    auto end() noexcept { return window_.end(); }

  private:
    MessageWindow<Message, id_t> window_;
    id_t next_id_ = 0;
};

// Messages received ahead of the one that is due, waiting for in-order delivery.
template <typename PACKET>
class ReliableRecvTemplate
{
  public:
    using id_t = reliable::id_t;

    enum : unsigned int
    {
        RECV_ACK = 1,    // acknowledge this id
        RECV_STORED = 2, // the message was stored in the window
    };

    class Message
    {
      public:
        bool erased() const noexcept { return erased_; }
        void erase() noexcept
        {
            packet.reset();
            erased_ = true;
        }
        bool held() const noexcept { return !erased_ && packet.defined(); }
        id_t id() const noexcept { return id_; }

        PACKET packet;

      private:
        friend class ReliableRecvTemplate;
        id_t id_ = 0;
        bool erased_ = false;
    };

    ReliableRecvTemplate() = default;
    explicit ReliableRecvTemplate(id_t span) { init(span); }

    void init(id_t span) { window_.init(0, span); }

    // Offers a received message. Inside the window it is stored (a repeat replaces
    // the copy held) and acknowledged; below the window it was delivered already and
    // is only acknowledged again; beyond the window it is neither stored nor
    // acknowledged, so the peer sends it again once the window has moved.
    unsigned int receive(PACKET& packet, id_t id)
    {
        if (window_.in_window(id))
        {
            Message& m = window_.ref_by_id(id);
            m.id_ = id;
            m.erased_ = false;
            m.packet = std::move(packet);
            return RECV_ACK | RECV_STORED;
        }
        if (window_.pre_window(id))
            return RECV_ACK;
        return 0;
    }

    // Whether the message of id is held or already delivered: a repeat of it may be
    // acknowledged without being offered again.
    bool has(id_t id) noexcept
    {
        if (window_.pre_window(id))
            return true;
        const Message* m = window_.find(id);
        return m && m->held();
    }

    // The message due for delivery is here.
    bool ready() const noexcept { return window_.head_present() && window_.begin()->packet.defined(); }
    Message& next_sequenced() { return window_.head(); }
    void advance() { window_.rm_head(); }

    id_t first_id() const noexcept { return window_.first_id(); }

  private:
    MessageWindow<Message, id_t> window_;
};

// Message ids waiting to be acknowledged to the peer.
class ReliableAck
{
  public:
    using id_t = reliable::id_t;
    // One byte carries the count.
    static constexpr std::size_t MAX_ACKS_ON_WIRE = 255;

    // max_acks 0 means no limit of our own (the wire's count byte still is one).
    explicit ReliableAck(std::size_t max_acks = 0) { init(max_acks); }

    void init(std::size_t max_acks) noexcept
    {
        max_acks_ = (max_acks == 0 || max_acks > MAX_ACKS_ON_WIRE) ? MAX_ACKS_ON_WIRE : max_acks;
        data_.clear();
    }

    // A peer can make us queue at most one id per packet it sends, and every flush
    // after a received packet empties the queue, so the queue stays small.
    void push_back(id_t id) { data_.push_back(id); }

    bool empty() const noexcept { return data_.empty(); }
    std::size_t size() const noexcept { return data_.size(); }
    std::size_t max_acks() const noexcept { return max_acks_; }

    // Puts the acknowledgement block in front of buf: a count byte n, then the n
    // oldest ids in queue order; the ids written leave the queue. An empty queue gives
    // the single byte 0.
    void prepend(Buffer& buf)
    {
        const std::size_t n = data_.size() < max_acks_ ? data_.size() : max_acks_;
        for (std::size_t i = n; i-- > 0;)
            reliable::prepend_id(buf, data_[i]);
        buf.push_front(static_cast<unsigned char>(n));
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    }

  private:
    std::size_t max_acks_ = MAX_ACKS_ON_WIRE;
    std::deque<id_t> data_;
};

} // namespace quor
