// The UDP transport: one VPN packet per datagram on a connected socket.
//
// Receiving: one wait for readability; when it ends, the socket is read until it has
// nothing more, several datagrams per system call where the platform allows, but at most
// RECEIVE_TURN_LIMIT datagrams before the other work of the event loop (the tunnel, the
// timers) gets its turn again. Where the kernel can coalesce a sender's datagrams, one
// receive into a buffer large enough for any of them replaces the slots' batch; each
// datagram is then copied into a slot, so that what the session gets is the same.
//
//   slots ─► datagrams ─► larger than the receive window? count, drop
//                       ─► from the server (or "float")? parent's transport_recv
//                       ─► socket empty: wait again; limit reached: continue later
//
// Sending: a synchronous call per packet, except between hold_sends() and
// release_sends(), where packets are copied aside and leave together (a burst read from
// the tunnel), as segmented sends where the kernel offers them; they still leave in the
// order they were given.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "core/foundation/frame.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/connecting_client.hpp"
#include "core/transport/remote_list.hpp"
#include "core/transport/transport_client.hpp"
#include "core/transport/udp_batch_io.hpp"

namespace quor::UDPTransport {

class Client;

class ClientConfig : public TransportClientFactory
{
  public:
    using Ptr = RCPtr<ClientConfig>;

    static Ptr new_obj() { return Ptr(new ClientConfig()); }

    TransportClient::Ptr new_transport_client_obj(asio::io_context& io_context, TransportClientParent* parent) override;

    RemoteList::Ptr remote_list;
    bool accept_any_source = false; // the profile's "float"
    int parallel_reads = 8;
    // Take datagrams the kernel coalesced in one receive where it offers that; off, every
    // receive goes into the parallel_reads slots.
    bool coalesced_reads = true;
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    BaseSocketProtect* socket_protect = nullptr; // not owned
};

// One receive slot: the datagram and where it came from. Reused for every receive.
struct PacketFrom
{
    BufferAllocated buf;
    asio::ip::udp::endpoint sender;
};

class Link : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<Link>;

    Link(asio::ip::udp::socket& socket, Client* read_handler, const Frame::Context& frame_context,
         SessionStats::Ptr stats);

    // Datagrams read in one turn before the event loop's other work runs again.
    static constexpr int RECEIVE_TURN_LIMIT = 64;
    // Packets held back before they are sent anyway. Well under a burst: the first part
    // is on its way, and the peer at work on it, while the rest is still being made; a
    // whole burst held back has the two ends taking turns instead of working together.
    // With a run leaving in one segmented send, 8 already costs little more per packet
    // than 16 and keeps both ends busier (measured with the end-to-end benchmark).
    static constexpr std::size_t HOLD_LIMIT = 8;

    // receive_width: slots, and so datagrams asked for in one system call; coalesce: a
    // coalesced receive instead, where the kernel offers it.
    void start(int receive_width, bool coalesce);
    // Held packets still leave; nothing is received or sent afterwards.
    void stop() noexcept;
    bool halted() const noexcept { return halt_; }
    void reset_align_adjust(std::size_t align_adjust) { frame_context_.set_alignment_offset(align_adjust); }
    const Frame::Context& frame_context() const noexcept { return frame_context_; }

    // 0 when the whole buffer went out (or was held to go out); -1 halted; -2 partial
    // send; else the system error.
    int do_send(const Buffer& buf, const asio::ip::udp::endpoint* endpoint);
    // The same, but a packet held back takes buf's storage with it instead of a copy, and
    // buf is left empty with the storage of a packet sent earlier.
    int send_taking(BufferAllocated& buf);
    void hold_sends() noexcept { holding_ = !halt_; }
    // Sends what was held and sends at once again.
    void release_sends() noexcept;
    std::size_t held_count() const noexcept { return held_count_; }

  private:
    void wait_readable();
    void receive_turn();
    void deliver(PacketFrom& slot, std::size_t bytes, std::size_t from_size);
    // The datagrams of one coalesced receive, each copied into the first slot in turn;
    // how many there were.
    int deliver_coalesced(const UdpBatchIO::Inbound& in);
    void send_held() noexcept;
    // The next free held slot, after sending what is held when they are all taken.
    BufferAllocated& next_held() noexcept;
    void count_send_error(int err) noexcept;

    asio::ip::udp::socket& socket_;
    bool halt_ = false;
    bool holding_ = false;
    // Held packets of one size leave as one segmented send while the path takes them.
    bool segmenting_ = false;
    Client* read_handler_;
    Frame::Context frame_context_;
    SessionStats::Ptr stats_;
    std::vector<std::unique_ptr<PacketFrom>> slots_;
    // Only where the kernel coalesces: left uninitialised, so that only the pages
    // datagrams reach are ever backed by memory.
    std::unique_ptr<unsigned char[]> coalesced_;
    // Held packets in the first held_count_ slots; a slot's storage goes back and forth
    // with the sender's buffers, so holding costs no allocation once warm.
    std::array<BufferAllocated, HOLD_LIMIT> held_;
    std::size_t held_count_ = 0;
};

class Client : public ConnectingClient<asio::ip::udp, ClientConfig>
{
  public:
    using Ptr = RCPtr<Client>;

    Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent);
    ~Client() override;

    void transport_start() override;
    bool transport_send_const(const Buffer& buf) override { return send(buf); }
    bool transport_send(BufferAllocated& buf) override { return impl_ && impl_->send_taking(buf) == 0; }
    bool transport_send_queue_empty() override { return false; }
    bool transport_has_send_queue() override { return false; }
    void transport_stop_requeueing() override {}
    void transport_hold_sends() override
    {
        if (impl_)
            impl_->hold_sends();
    }
    void transport_release_sends() override
    {
        if (impl_)
            impl_->release_sends();
    }
    unsigned int transport_send_queue_size() override { return 0; }
    // From the link: where each turn's datagrams begin and end.
    void udp_read_burst_begin() { parent_->transport_recv_burst_begin(); }
    void udp_read_burst_end() { parent_->transport_recv_burst_end(); }
    void reset_align_adjust(std::size_t align_adjust) override;
    void server_endpoint_info(std::string& host, std::string& port, std::string& proto,
                              std::string& ip_addr) const override;
    Protocol transport_protocol() const override;

    // The link's delivery of one datagram.
    void udp_read_handler(PacketFrom& slot);

  private:
    bool send(const Buffer& buf) { return impl_ && impl_->do_send(buf, nullptr) == 0; }
    std::string proto_name() const override { return "UDP"; }
    void link_up() override;
    void halt_link() override;

    Link::Ptr impl_;
};

} // namespace quor::UDPTransport
