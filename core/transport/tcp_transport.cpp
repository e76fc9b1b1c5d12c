// TCP transport: look up, connect, then hand every byte to the stream link.
#include "core/transport/tcp_transport.hpp"

#include "core/foundation/log.hpp"
#include "core/transport/endpoint_text.hpp"

namespace quor::TCPTransport {

// Carries one connection attempt from a remote list entry to a live stream link. transport_start()
// connects directly when an address is cached and otherwise goes through a lookup; both paths meet
// in start_connect_(), and start_impl_() then creates the link that sends and receives. Until that
// link exists, sends return false. The lookup and connect completions check halt_ first, and
// failures stop the client before the parent hears of them.
TransportClient::Ptr ClientConfig::new_transport_client_obj(asio::io_context& io_context, TransportClientParent* parent)
{
    return TransportClient::Ptr(new Client(io_context, this, parent));
}

Client::Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent)
    : AsyncResolvable(io_context), socket_(io_context), config_(config), parent_(parent)
{}

Client::~Client()
{
    stop();
}

void Client::transport_start()
{
    if (impl_)
        return;
    // Undoes an earlier stop(), so a client stopped before it had a link can start again.
    halt_ = false;
    if (config_->remote_list->endpoint_available(&server_host_, &server_port_, &server_protocol_))
        start_connect_();
    else
    {
        parent_->transport_pre_resolve();
        async_resolve_name(server_host_, server_port_);
    }
}

void Client::stop()
{
    if (halt_)
        return;
    halt_ = true;
    // The link uses this client's socket by reference, so it is halted first and ignores the
    // completions that closing the socket brings.
    if (impl_)
        impl_->stop();
    std::error_code ignored;
    socket_.close(ignored);
    async_resolve_cancel();
}

bool Client::transport_send_const(const Buffer& buf)
{
    if (!impl_)
        return false;
    // Keeps the original's capacity and headroom: with an offset of 2 or more, the link can write
    // its length prefix in place instead of moving the packet.
    BufferAllocated copy(buf.capacity(), 0);
    copy.init_headroom(buf.offset());
    copy.write(buf.c_data(), buf.size());
    return impl_->send(copy);
}

bool Client::transport_send(BufferAllocated& buf)
{
    return impl_ ? impl_->send(buf) : false;
}

void Client::reset_align_adjust(std::size_t align_adjust)
{
    if (impl_)
        impl_->reset_align_adjust(align_adjust);
}

IP::Addr Client::server_endpoint_addr() const
{
    return IP::Addr::from_asio(server_endpoint_.address());
}

void Client::server_endpoint_info(std::string& host, std::string& port, std::string& proto, std::string& ip_addr) const
{
    host = server_host_;
    port = server_port_;
    proto = server_protocol_.text();
    ip_addr = server_endpoint_addr().to_string();
}

void Client::resolve_callback(const std::error_code& error, results_type results)
{
    if (halt_)
        return;
    if (error)
    {
        fail(Error::RESOLVE_ERROR, "DNS resolve error on '" + server_host_ + "' for " + server_protocol_.text()
                                       + " session: " + error.message());
        return;
    }
    RemoteList& list = *config_->remote_list;
    list.current_item().set_endpoint_range(results, list.random_source());
    list.set_address_index(0);
    // This runs from the event loop, where nobody would catch a failure to make the
    // endpoint: it fails the attempt instead.
    try
    {
        start_connect_();
    }
    catch (const std::exception& e)
    {
        stop();
        parent_->transport_error(Error::SUCCESS, e.what());
    }
}

void Client::start_connect_()
{
    config_->remote_list->get_endpoint(server_endpoint_);
    const std::string proto = server_protocol_.text();
    QUOR_LOG("Contacting " << endpoint_text(server_endpoint_) << " via " << proto);
    parent_->transport_wait();

    std::error_code error;
    // Opened explicitly because the protect hook needs a native handle before the connect begins.
    socket_.open(server_endpoint_.protocol(), error);
    if (error)
    {
        start_impl_(error); // no socket for this family: a connect error like any other
        return;
    }
    if (config_->socket_protect
        && !config_->socket_protect->socket_protect(socket_.native_handle(), server_endpoint_addr()))
    {
        fail(Error::SOCKET_PROTECT_ERROR, "socket_protect error (" + proto + ")");
        return;
    }
    // The result is not checked: without this option the connection still works, though small
    // packets may wait.
    socket_.set_option(asio::ip::tcp::no_delay(true), error);
    socket_.async_connect(server_endpoint_,
                          [self = Ptr(this)](const std::error_code& error) { self->start_impl_(error); });
}

void Client::start_impl_(const std::error_code& error)
{
    // Closing the socket in stop() ends a pending connect with an error, which must not be
    // reported as a failed attempt.
    if (halt_)
        return;
    if (error)
    {
        fail(Error::TCP_CONNECT_ERROR, std::string(server_protocol_.text()) + " connect error on '" + server_host_ + ":"
                                           + server_port_ + "' (" + endpoint_text(server_endpoint_)
                                           + "): " + error.message());
        return;
    }
    impl_.reset(
        new LinkImpl(socket_, this, 0, config_->free_list_max, (*config_->frame)[Frame::CTX_TCP_READ], config_->stats));
    // Arming the receive before choosing raw mode works because its completion cannot run inside
    // this call, and the mode is read only when data arrives.
    impl_->start();
    if (!parent_->transport_is_vpn_protocol())
        impl_->set_raw_mode(true);
    // Comes last because the parent may send at once, which needs impl_ in its final mode.
    parent_->transport_connecting();
}

// The specific error goes only to the statistics; the parent gets code 0 and the text.
void Client::fail(Error::Type counted, const std::string& text)
{
    config_->stats->error(counted);
    stop();
    parent_->transport_error(Error::SUCCESS, text);
}

bool Client::tcp_read_handler(BufferAllocated& buf)
{
    parent_->transport_recv(buf);
    // False only keeps the link from arming another receive; packets left in the current chunk are
    // still delivered.
    return !stop_requeueing_;
}

// The link does not stop itself at end of stream, so the stop comes from tcp_error_handler().
void Client::tcp_eof_handler()
{
    config_->stats->error(Error::NETWORK_EOF_ERROR);
    tcp_error_handler("NETWORK_EOF_ERROR");
}

void Client::tcp_error_handler(const char* name)
{
    // No closing quote after the host: the text others match on is exactly this.
    const std::string text = "Transport error on '" + server_host_ + ": " + name;
    // Halts the link too, so when this is called from inside its delivery loop, the rest of the
    // chunk is dropped.
    stop();
    parent_->transport_error(Error::TRANSPORT_ERROR, text);
}

void Client::tcp_send_queue_drained()
{
    parent_->transport_needs_send();
}

} // namespace quor::TCPTransport
