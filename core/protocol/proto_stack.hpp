// The reliable control channel of one key: TLS session, send and receive windows,
// pending acknowledgements, and the queues that feed them. The key context derives from
// it and supplies the engine-side steps (outer header, session ids, the send step).
//
//   send:    reset_queue / TLS ciphertext -> send window slot (id, retransmit time)
//            -> message id, ack block, outer header -> engine send step
//            leftover acks -> standalone ACK packet -> engine send step
//   receive: (key context: outer header, checks, acks, receive window)
//            -> up_sequenced: head of the receive window in id order
//            -> reset packets to raw_recv, CONTROL records into TLS
//            -> TLS cleartext -> app_recv
//
// PARENT (the key context, by CRTP) provides:
//   void prepend_dest_psid(Buffer&)           echoed peer session id, throws if unknown
//   void gen_head(unsigned int op, BufferAllocated&)   outer header of the wrapping
//   void net_send(const PACKET&)               the engine's send step
//   void raw_recv(PACKET&&)                    a reset packet delivered in order
//   void app_recv(BufferPtr&&)                 a piece of TLS cleartext
//   void invalidate_callback()                 a context just became invalid
// PACKET provides opcode, buf, defined(), reset() and frame_prepare(frame, context).
#pragma once

#include <deque>
#include <sys/types.h>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/time.hpp"
#include "core/tls/ssl_api.hpp"
#include "core/protocol/reliable.hpp"
#include "core/protocol/session_stats.hpp"

namespace quor {

template <typename PACKET, typename PARENT>
class ProtoStackBase
{
  public:
    using id_t = reliable::id_t;
    using Duration = Time::Duration;
    using ReliableSend = ReliableSendTemplate<PACKET>;
    using ReliableRecv = ReliableRecvTemplate<PACKET>;

    QUOR_SIMPLE_EXCEPTION(unknown_status_from_ssl_layer);

    // Opcode of the CONTROL packets that carry TLS records.
    static constexpr unsigned int CONTROL_OPCODE = 4;
    // Opcode of standalone acknowledgements.
    static constexpr unsigned int ACK_OPCODE = 5;

    ProtoStackBase(SSLFactoryAPI& factory, Time* now, Duration tls_timeout, const Frame::Ptr& frame,
                   const SessionStats::Ptr& stats, unsigned int reliable_window, std::size_t max_ack_list)
        : tls_session(factory.ssl()), frame(frame), stats(stats), now(now), retransmit_interval(tls_timeout),
          recv_window(reliable_window), send_window(reliable_window), pending_acks(max_ack_list)
    {}

    ProtoStackBase(const ProtoStackBase&) = delete;
    ProtoStackBase& operator=(const ProtoStackBase&) = delete;
    virtual ~ProtoStackBase() = default;

    // Control text to write into TLS at the next flush. The caller checks the size.
    void app_send(BufferPtr&& buf)
    {
        if (!invalid_)
            cleartext_queue.push_back(std::move(buf));
    }

    // A packet sent outside TLS (a reset), numbered and sent at the next flush.
    void raw_send(PACKET&& pkt)
    {
        if (!invalid_)
            reset_queue.push_back(std::move(pkt));
    }

    // Send processing: queued resets, cleartext into TLS, TLS records into the window.
    void flush()
    {
        if (invalid_ || receive_depth > 0)
            return;
        while (!reset_queue.empty() && send_window.ready())
        {
            PACKET pkt = std::move(reset_queue.front());
            reset_queue.pop_front();
            send_new(std::move(pkt));
        }
        if (tls_started)
        {
            write_cleartext_queue();
            while (!invalid_ && send_window.ready() && tls_session->read_ciphertext_ready())
            {
                PACKET pkt;
                pkt.opcode = CONTROL_OPCODE;
                pkt.buf = tls_session->read_ciphertext();
                send_new(std::move(pkt));
            }
        }
        update_retransmit();
    }

    // Resends every held message that is due. Over a stream transport delivery is the
    // transport's job: the timer is re-armed but nothing is resent.
    void retransmit()
    {
        if (invalid_ || *now < retransmit_due)
            return;
        for (auto& m : send_window)
        {
            if (!m.ready_retransmit(*now))
                continue;
            if (!is_reliable)
                parent().net_send(m.packet);
            m.reset_retransmit(*now, retransmit_interval);
        }
        update_retransmit();
    }

    // Acknowledgements that no outgoing message carried go out in ACK packets.
    void send_pending_acks()
    {
        if (invalid_)
            return;
        while (!pending_acks.empty())
        {
            ack_packet.opcode = ACK_OPCODE;
            ack_packet.frame_prepare(*frame, Frame::CTX_ACK_SEND);
            parent().prepend_dest_psid(*ack_packet.buf);
            pending_acks.prepend(*ack_packet.buf);
            parent().gen_head(ACK_OPCODE, *ack_packet.buf);
            parent().net_send(ack_packet);
        }
    }

    Duration until_retransmit(const Time& t) const noexcept { return send_window.until_retransmit(t); }
    std::size_t n_unacked() const noexcept { return send_window.n_unacked(); }
    reliable::id_t send_first_id() const noexcept { return send_window.first_id(); }

    Time next_retransmit() const noexcept { return invalid_ ? Time::infinite() : retransmit_due; }

    // Counts the code and kills the context; the first reason is kept.
    void error(Error::Type reason)
    {
        if (stats)
            stats->error(reason);
        invalidate(reason);
    }

    // Kills the context without a count: it sends, receives and schedules nothing more.
    void invalidate(Error::Type reason)
    {
        if (invalid_)
            return;
        invalid_ = true;
        invalid_reason_ = reason;
        reset_queue.clear();
        cleartext_queue.clear();
        parent().invalidate_callback();
    }

    bool invalidated() const noexcept { return invalid_; }
    Error::Type invalidation_reason() const noexcept { return invalid_reason_; }

    const SSLAPI::Ptr& tls() const noexcept { return tls_session; }

  protected:
    // Starts the TLS handshake and feeds it what arrived before.
    void start_tls()
    {
        if (invalid_)
            return;
        tls_session->start_handshake();
        tls_started = true;
        up_sequenced();
    }

    // Delivers the receive window's head in id order, then TLS cleartext.
    void up_sequenced()
    {
        while (!invalid_ && recv_window.ready())
        {
            auto& m = recv_window.next_sequenced();
            if (m.packet.opcode != CONTROL_OPCODE)
            {
                PACKET pkt = std::move(m.packet);
                recv_window.advance();
                parent().raw_recv(std::move(pkt));
            }
            else
            {
                // TLS records wait in the window until the handshake has started.
                if (!tls_started)
                    break;
                tls_call([&] { tls_session->write_ciphertext(m.packet.buf); });
                recv_window.advance();
            }
        }
        if (!tls_started)
            return;
        while (!invalid_ && tls_session->read_cleartext_ready())
        {
            BufferPtr buf = (*frame)[Frame::CTX_CONTROL_RECV].alloc();
            ssize_t n = 0;
            tls_call([&] { n = tls_session->read_cleartext(buf->data(), buf->remaining()); });
            if (n == SSLConst::RETRY_LATER)
                break;
            if (n == SSLConst::PEER_CLOSED)
            {
                error(Error::SSL_ERROR);
                throw ErrorCode(Error::CLIENT_HALT, true, "SSL Close Notify received");
            }
            if (n < 0)
                ssl_failure();
            buf->set_size(static_cast<std::size_t>(n));
            parent().app_recv(std::move(buf));
        }
    }

    // The receive-processing depth: a flush waits until the outermost receive ends.
    struct ReceiveScope
    {
        explicit ReceiveScope(ProtoStackBase& s) : s_(s) { ++s_.receive_depth; }
        ~ReceiveScope() { --s_.receive_depth; }
        ProtoStackBase& s_;
    };

    SSLAPI::Ptr tls_session;
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    Time* now;
    Duration retransmit_interval;
    int receive_depth = 0;
    bool tls_started = false;
    bool is_reliable = false;
    Time retransmit_due = Time::infinite();
    PACKET ack_packet;
    std::deque<BufferPtr> cleartext_queue;
    std::deque<PACKET> reset_queue;
    ReliableRecv recv_window;
    ReliableSend send_window;
    ReliableAck pending_acks;

  private:
    PARENT& parent() { return *static_cast<PARENT*>(this); }

    void update_retransmit() { retransmit_due = *now + send_window.until_retransmit(*now); }

    // Numbers a packet, keeps it for retransmission and sends it.
    void send_new(PACKET&& pkt)
    {
        auto& m = send_window.send(*now, retransmit_interval);
        m.packet = std::move(pkt);
        try
        {
            reliable::prepend_id(*m.packet.buf, m.id());
            if (!pending_acks.empty())
                parent().prepend_dest_psid(*m.packet.buf);
            pending_acks.prepend(*m.packet.buf);
            parent().gen_head(m.packet.opcode, *m.packet.buf);
        }
        catch (...)
        {
            error(Error::ENCAPSULATION_ERROR);
            throw;
        }
        parent().net_send(m.packet);
    }

    void write_cleartext_queue()
    {
        while (!invalid_ && !cleartext_queue.empty())
        {
            BufferAllocated& buf = *cleartext_queue.front();
            ssize_t n = 0;
            tls_call([&] { n = tls_session->write_cleartext_unbuffered(buf.c_data(), buf.size()); });
            if (n == SSLConst::RETRY_LATER)
                return;
            if (n < 0)
                ssl_failure();
            if (static_cast<std::size_t>(n) == buf.size())
            {
                cleartext_queue.pop_front();
                continue;
            }
            buf.advance(static_cast<std::size_t>(n));
            return;
        }
    }

    [[noreturn]] void ssl_failure()
    {
        error(Error::SSL_ERROR);
        throw unknown_status_from_ssl_layer();
    }

    // A TLS failure counts SSL_ERROR and kills the context before it goes on up.
    template <typename F>
    void tls_call(F&& f)
    {
        try
        {
            f();
        }
        catch (...)
        {
            error(Error::SSL_ERROR);
            throw;
        }
    }

    bool invalid_ = false;
    Error::Type invalid_reason_ = Error::SUCCESS;
};

} // namespace quor
