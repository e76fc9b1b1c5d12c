// TCP transport: the shared connect steps, then every byte through the stream link.
#include "core/transport/tcp_transport.hpp"

namespace quor::TCPTransport {

TransportClient::Ptr ClientConfig::new_transport_client_obj(asio::io_context& io_context, TransportClientParent* parent)
{
    return TransportClient::Ptr(new Client(io_context, this, parent));
}

Client::Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent)
    : ConnectingClient(io_context, config, parent, Error::TCP_CONNECT_ERROR)
{}

Client::~Client()
{
    stop();
}

void Client::transport_start()
{
    if (!impl_)
        start_lookup_or_connect(&server_protocol_);
}

bool Client::transport_send_const(const Buffer& buf)
{
    if (!impl_)
        return false;
    BufferAllocated copy(buf.capacity(), 0);
    copy.init_headroom(buf.offset());
    copy.write(buf.c_data(), buf.size());
    return impl_->send(copy);
}

void Client::reset_align_adjust(std::size_t align_adjust)
{
    if (impl_)
        impl_->reset_align_adjust(align_adjust);
}

void Client::server_endpoint_info(std::string& host, std::string& port, std::string& proto, std::string& ip_addr) const
{
    host = server_host_;
    port = server_port_;
    proto = server_protocol_.text();
    ip_addr = server_endpoint_addr().to_string();
}

void Client::configure_socket()
{
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

void Client::link_up()
{
    impl_.reset(
        new LinkImpl(socket_, this, 0, config_->free_list_max, (*config_->frame)[Frame::CTX_TCP_READ], config_->stats));
    impl_->start();
    if (!parent_->transport_is_vpn_protocol())
        impl_->set_raw_mode(true);
    parent_->transport_connecting();
}

void Client::halt_link()
{
    if (impl_)
        impl_->stop();
}

bool Client::tcp_read_handler(BufferAllocated& buf)
{
    parent_->transport_recv(buf);
    return !stop_requeueing_;
}

void Client::tcp_eof_handler()
{
    config_->stats->error(Error::NETWORK_EOF_ERROR);
    tcp_error_handler("NETWORK_EOF_ERROR");
}

void Client::tcp_error_handler(const char* name)
{
    // No closing quote after the host: the text others match on is exactly this.
    const std::string text = "Transport error on '" + server_host_ + ": " + name;
    stop();
    parent_->transport_error(Error::TRANSPORT_ERROR, text);
}

void Client::tcp_send_queue_drained()
{
    parent_->transport_needs_send();
}

} // namespace quor::TCPTransport
