// UDP transport: look up, connect, then receive datagrams on several slots at once.
#include "core/transport/udp_transport.hpp"

#include "core/foundation/log.hpp"
#include "core/transport/endpoint_text.hpp"

namespace quor::UDPTransport {

TransportClient::Ptr ClientConfig::new_transport_client_obj(asio::io_context& io_context, TransportClientParent* parent)
{
    return TransportClient::Ptr(new Client(io_context, this, parent));
}

// ---- link

Link::Link(asio::ip::udp::socket& socket, Client* read_handler, const Frame::Context& frame_context,
           SessionStats::Ptr stats)
    : socket_(socket), read_handler_(read_handler), frame_context_(frame_context), stats_(std::move(stats))
{}

void Link::start(int parallel_reads)
{
    for (int i = 0; i < parallel_reads && !halt_; ++i)
    {
        slots_.push_back(std::make_unique<PacketFrom>());
        queue_read(*slots_.back());
    }
}

void Link::queue_read(PacketFrom& slot)
{
    frame_context_.prepare(slot.buf);
    // One byte more than a packet may hold, when the buffer has it: a datagram that
    // fills it is too large and is dropped whole rather than delivered cut short.
    const std::size_t payload = frame_context_.payload();
    const std::size_t window = std::min(payload + 1, slot.buf.remaining());
    socket_.async_receive_from(asio::buffer(slot.buf.data(), window), slot.sender,
                               [self = Ptr(this), &slot](const std::error_code& error, std::size_t bytes) {
                                   self->handle_read(slot, error, bytes);
                               });
}

void Link::handle_read(PacketFrom& slot, const std::error_code& error, std::size_t bytes)
{
    if (halt_)
        return;
    if (bytes && !error)
    {
        if (bytes > frame_context_.payload())
            stats_->error(Error::BUFFER_ERROR);
        else
        {
            slot.buf.set_size(bytes);
            stats_->inc_stat(SessionStats::BYTES_IN, bytes);
            stats_->inc_stat(SessionStats::PACKETS_IN, 1);
            read_handler_->udp_read_handler(slot);
        }
    }
    if (!halt_)
        queue_read(slot);
}

int Link::do_send(const Buffer& buf, const asio::ip::udp::endpoint* endpoint)
{
    if (halt_)
        return -1;
    std::error_code error;
    const auto bytes = asio::buffer(buf.c_data(), buf.size());
    const std::size_t wrote = endpoint ? socket_.send_to(bytes, *endpoint, 0, error) : socket_.send(bytes, 0, error);
    if (error)
    {
        QUOR_LOG("UDP send exception: " << error.message());
        stats_->error(Error::NETWORK_SEND_ERROR);
        return error.value();
    }
    stats_->inc_stat(SessionStats::BYTES_OUT, wrote);
    stats_->inc_stat(SessionStats::PACKETS_OUT, 1);
    if (wrote != buf.size())
    {
        QUOR_LOG("UDP partial send error");
        stats_->error(Error::NETWORK_SEND_ERROR);
        return -2;
    }
    return 0;
}

// ---- client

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
    halt_ = false;
    if (config_->remote_list->endpoint_available(&server_host_, &server_port_, nullptr))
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
    if (impl_)
        impl_->stop();
    std::error_code ignored;
    socket_.close(ignored);
    async_resolve_cancel();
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
    const IP::Addr addr = server_endpoint_addr();
    host = server_host_;
    port = server_port_;
    proto = std::string("UDP") + IP::Addr::version_string_static(addr.version());
    ip_addr = addr.to_string();
}

Protocol Client::transport_protocol() const
{
    return Protocol(server_endpoint_.address().is_v4() ? Protocol::UDPv4 : Protocol::UDPv6);
}

void Client::resolve_callback(const std::error_code& error, results_type results)
{
    if (halt_)
        return;
    if (error)
    {
        fail(Error::RESOLVE_ERROR, "DNS resolve error on '" + server_host_ + "' for UDP session: " + error.message());
        return;
    }
    RemoteList& list = *config_->remote_list;
    list.current_item().set_endpoint_range(results, list.random_source());
    list.set_address_index(0);
    // Nobody on the event loop would catch a failure to make the endpoint.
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
    QUOR_LOG("Contacting " << endpoint_text(server_endpoint_) << " via UDP");
    parent_->transport_wait();

    std::error_code error;
    socket_.open(server_endpoint_.protocol(), error);
    if (error)
    {
        start_impl_(error); // no socket for this family: a connect error like any other
        return;
    }
    if (config_->socket_protect
        && !config_->socket_protect->socket_protect(socket_.native_handle(), server_endpoint_addr()))
    {
        fail(Error::SOCKET_PROTECT_ERROR, "socket_protect error (UDP)");
        return;
    }
    socket_.async_connect(server_endpoint_,
                          [self = Ptr(this)](const std::error_code& error) { self->start_impl_(error); });
}

void Client::start_impl_(const std::error_code& error)
{
    if (halt_)
        return;
    if (error)
    {
        fail(Error::UDP_CONNECT_ERROR, "UDP connect error on '" + server_host_ + ":" + server_port_ + "' ("
                                           + endpoint_text(server_endpoint_) + "): " + error.message());
        return;
    }
    impl_.reset(new Link(socket_, this, (*config_->frame)[Frame::CTX_UDP_READ], config_->stats));
    impl_->start(config_->parallel_reads);
    parent_->transport_connecting();
}

void Client::fail(Error::Type counted, const std::string& text)
{
    config_->stats->error(counted);
    stop();
    parent_->transport_error(Error::SUCCESS, text);
}

void Client::udp_read_handler(PacketFrom& slot)
{
    if (config_->accept_any_source || slot.sender == server_endpoint_)
        parent_->transport_recv(slot.buf);
    else
        config_->stats->error(Error::BAD_SRC_ADDR);
}

} // namespace quor::UDPTransport
