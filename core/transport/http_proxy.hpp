// TCP through an HTTP proxy: connect to the proxy, ask it with CONNECT for a tunnel to
// the server, answer one authentication demand (Basic, Digest, or NTLM's two rounds),
// and once the proxy answers 200 run the ordinary TCP framing on the same connection.
//
//   start ─► proxy lookup (unless cached) ─► connect ─► link in raw mode ─► CONNECT
//   reply header ─► 200: tunnel up, framed from the next byte
//                ─► 407 on the first connection: pick NTLM, Digest or Basic ─► retry
//                ─► NTLM challenge: skip its body ─► type-3 on the same connection
//                ─► anything else: one proxy_error
#pragma once

#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/crypto/digest_api.hpp"
#include "core/crypto/random_api.hpp"
#include "core/foundation/buffer_collection.hpp"
#include "core/foundation/frame.hpp"
#include "core/protocol/session_stats.hpp"
#include "core/transport/async_resolve.hpp"
#include "core/transport/http_proxy_options.hpp"
#include "core/transport/http_reply.hpp"
#include "core/transport/proxy_auth.hpp"
#include "core/transport/remote_list.hpp"
#include "core/transport/tcp_link.hpp"
#include "core/transport/transport_client.hpp"

namespace quor::HTTPProxyTransport {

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
    Options::Ptr proxy_options;
    RandomAPI::Ptr crypto_random;
    DigestFactory::Ptr digest_factory;
    BaseSocketProtect* socket_protect = nullptr; // not owned
};

class Client : public TransportClient, private AsyncResolvable<asio::ip::tcp::resolver>
{
  public:
    using Ptr = RCPtr<Client>;
    using LinkImpl = TCPTransport::Link<Client>;

    // What the proxy may send before the tunnel is up, on one connection.
    static constexpr unsigned long MAX_RESPONSE_LINES = 1024;
    static constexpr unsigned long MAX_RESPONSE_BYTES = 65536;
    // Why an attempt ends before it contacts the proxy.
    static constexpr const char* CREDENTIALS_LINE_BREAK = "HTTP proxy user name or password contains CR or LF";

    class ProxyResponseLimit : public BufferLimit<unsigned long>
    {
      public:
        ProxyResponseLimit() : BufferLimit(MAX_RESPONSE_LINES, MAX_RESPONSE_BYTES) {}

      protected:
        void bytes_exceeded() override;
        void lines_exceeded() override;
    };

    Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent);
    ~Client() override;

    void transport_start() override;
    void stop() override;
    bool transport_send_const(const Buffer& buf) override;
    bool transport_send(BufferAllocated& buf) override;
    bool transport_send_queue_empty() override { return impl_ ? impl_->send_queue_empty() : false; }
    bool transport_has_send_queue() override { return true; }
    void transport_stop_requeueing() override {}
    unsigned int transport_send_queue_size() override { return impl_ ? impl_->send_queue_size() : 0; }
    void reset_align_adjust(std::size_t align_adjust) override;
    IP::Addr server_endpoint_addr() const override;
    void server_endpoint_info(std::string& host, std::string& port, std::string& proto,
                              std::string& ip_addr) const override;
    Protocol transport_protocol() const override;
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
    void send_connect_request();
    // Fails a connection-level step the one way: count, stop, report once.
    void fail(Error::Type counted, const std::string& text);
    void proxy_error(Error::Type code, const std::string& text);

    void proxy_read_handler(BufferAllocated& buf);
    void proxy_eof_handler();
    void proxy_connected(BufferAllocated& buf, bool notify);
    // Acts on a complete reply other than 200: an error, or a retry with credentials.
    void proxy_reply_complete();
    void reset_reply_state();
    // Stops, and connects to the same proxy address again with the method's header lines.
    void retry_connect(const std::string& method_lines, bool expect_ntlm_challenge);

    // --- authentication
    HTTPProxy::ProxyAuthenticate::Ptr get_proxy_authenticate_header(const char* scheme) const;
    HTTPProxy::ProxyAuthenticate::Ptr get_digest_header() const;
    void choose_auth();
    void log_method(const char* method, const HTTPProxy::ProxyAuthenticate& header) const;
    void basic_auth(HTTPProxy::ProxyAuthenticate& header);
    void digest_auth(HTTPProxy::ProxyAuthenticate& header);
    void ntlm_auth_phase_1(HTTPProxy::ProxyAuthenticate& header);
    void ntlm_auth_phase_2_pre();
    void ntlm_auth_phase_2();
    void ntlm_auth_phase_3(const std::string& challenge);

    std::string proxy_host_;
    std::string proxy_port_;
    std::string server_host_;
    std::string server_port_;
    asio::ip::tcp::socket socket_;
    ClientConfig::Ptr config_;
    TransportClientParent* parent_;
    LinkImpl::Ptr impl_;
    asio::ip::tcp::endpoint proxy_endpoint_;
    bool halt_ = false;
    unsigned int transactions_ = 0;
    ProxyResponseLimit response_limit_;
    bool tunnel_up_ = false;
    HTTP::ReplyParser::Status reply_status_ = HTTP::ReplyParser::PARSE_PENDING;
    HTTP::Reply reply_;
    HTTP::ReplyParser parser_;
    std::string next_request_headers_;
    bool ntlm_challenge_expected_ = false;
    std::size_t body_to_skip_ = 0;
};

} // namespace quor::HTTPProxyTransport
