// The UDP transport: one VPN packet per datagram on a connected socket. Several receives
// stay outstanding so that bursts are absorbed without waiting for a re-arm; sends are
// single synchronous system calls, neither copied nor queued.
//
//   receive slot ─► datagram ─► larger than the receive window? count, drop
//                             ─► from the server (or "float")? parent's transport_recv
//                             ─► re-arm the same slot unless halted
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "core/foundation/frame.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/async_resolve.hpp"
#include "core/transport/remote_list.hpp"
#include "core/transport/transport_client.hpp"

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

    void start(int parallel_reads);
    void stop() noexcept { halt_ = true; }
    bool halted() const noexcept { return halt_; }
    void reset_align_adjust(std::size_t align_adjust) { frame_context_.set_alignment_offset(align_adjust); }
    const Frame::Context& frame_context() const noexcept { return frame_context_; }

    // 0 when the whole buffer went out; -1 halted; -2 partial send; else the system error.
    int do_send(const Buffer& buf, const asio::ip::udp::endpoint* endpoint);

  private:
    void queue_read(PacketFrom& slot);
    void handle_read(PacketFrom& slot, const std::error_code& error, std::size_t bytes);

    asio::ip::udp::socket& socket_;
    bool halt_ = false;
    Client* read_handler_;
    Frame::Context frame_context_;
    SessionStats::Ptr stats_;
    std::vector<std::unique_ptr<PacketFrom>> slots_;
};

class Client : public TransportClient, private AsyncResolvable<asio::ip::udp::resolver>
{
  public:
    using Ptr = RCPtr<Client>;

    Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent);
    ~Client() override;

    void transport_start() override;
    void stop() override;
    bool transport_send_const(const Buffer& buf) override { return send(buf); }
    bool transport_send(BufferAllocated& buf) override { return send(buf); }
    bool transport_send_queue_empty() override { return false; }
    bool transport_has_send_queue() override { return false; }
    void transport_stop_requeueing() override {}
    unsigned int transport_send_queue_size() override { return 0; }
    void reset_align_adjust(std::size_t align_adjust) override;
    IP::Addr server_endpoint_addr() const override;
    void server_endpoint_info(std::string& host, std::string& port, std::string& proto,
                              std::string& ip_addr) const override;
    Protocol transport_protocol() const override;
    void transport_reparent(TransportClientParent* parent) override { parent_ = parent; }

    // The link's delivery of one datagram.
    void udp_read_handler(PacketFrom& slot);

  private:
    bool send(const Buffer& buf) { return impl_ && impl_->do_send(buf, nullptr) == 0; }
    void resolve_callback(const std::error_code& error, results_type results) override;
    void start_connect_();
    void start_impl_(const std::error_code& error);
    void fail(Error::Type counted, const std::string& text);

    std::string server_host_;
    std::string server_port_;
    asio::ip::udp::socket socket_;
    ClientConfig::Ptr config_;
    TransportClientParent* parent_;
    Link::Ptr impl_;
    asio::ip::udp::endpoint server_endpoint_;
    bool halt_ = false;
};

} // namespace quor::UDPTransport
