// The TCP transport: the current remote from the remote list, a lookup when no address
// is cached, a protected socket with Nagle off, then a stream link that frames every
// packet with its 2-byte length (or carries raw bytes for an owner that does not speak
// the VPN protocol).
#pragma once

#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/foundation/frame.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/async_resolve.hpp"
#include "core/transport/remote_list.hpp"
#include "core/transport/tcp_link.hpp"
#include "core/transport/transport_client.hpp"

namespace quor::TCPTransport {

class Client;

class ClientConfig : public TransportClientFactory
{
  public:
    using Ptr = RCPtr<ClientConfig>;

    static Ptr new_obj() { return Ptr(new ClientConfig()); }

    TransportClient::Ptr new_transport_client_obj(asio::io_context& io_context, TransportClientParent* parent) override;

    RemoteList::Ptr remote_list;
    std::size_t free_list_max = 8;
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    BaseSocketProtect* socket_protect = nullptr; // not owned
};

class Client : public TransportClient, private AsyncResolvable<asio::ip::tcp::resolver>
{
  public:
    using Ptr = RCPtr<Client>;
    using LinkImpl = Link<Client>;

    Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent);
    ~Client() override;

    void transport_start() override;
    void stop() override;
    bool transport_send_const(const Buffer& buf) override;
    bool transport_send(BufferAllocated& buf) override;
    bool transport_send_queue_empty() override { return impl_ ? impl_->send_queue_empty() : false; }
    bool transport_has_send_queue() override { return true; }
    void transport_stop_requeueing() override { stop_requeueing_ = true; }
    unsigned int transport_send_queue_size() override { return impl_ ? impl_->send_queue_size() : 0; }
    void reset_align_adjust(std::size_t align_adjust) override;
    IP::Addr server_endpoint_addr() const override;
    void server_endpoint_info(std::string& host, std::string& port, std::string& proto,
                              std::string& ip_addr) const override;
    Protocol transport_protocol() const override { return server_protocol_; }
    void transport_reparent(TransportClientParent* parent) override { parent_ = parent; }

    // --- the link's read handler
    bool tcp_read_handler(BufferAllocated& buf);
    void tcp_eof_handler();
    void tcp_error_handler(const char* name);
    void tcp_send_queue_drained();

  private:
    void resolve_callback(const std::error_code& error, results_type results) override;
    void start_connect_();
    void start_impl_(const std::error_code& error);
    // Fails the attempt the one way: count, stop, report once.
    void fail(Error::Type counted, const std::string& text);

    std::string server_host_;
    std::string server_port_;
    Protocol server_protocol_;
    asio::ip::tcp::socket socket_;
    ClientConfig::Ptr config_;
    TransportClientParent* parent_;
    LinkImpl::Ptr impl_;
    asio::ip::tcp::endpoint server_endpoint_;
    bool halt_ = false;
    bool stop_requeueing_ = false;
};

} // namespace quor::TCPTransport
