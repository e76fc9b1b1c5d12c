// UDP transport: the shared connect steps, then datagrams on several receive slots at once.
#include "core/transport/udp_transport.hpp"

#include "core/foundation/log.hpp"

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
    : ConnectingClient(io_context, config, parent, Error::UDP_CONNECT_ERROR)
{}

Client::~Client()
{
    stop();
}

void Client::transport_start()
{
    if (!impl_)
        start_lookup_or_connect(nullptr);
}

void Client::reset_align_adjust(std::size_t align_adjust)
{
    if (impl_)
        impl_->reset_align_adjust(align_adjust);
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

void Client::link_up()
{
    impl_.reset(new Link(socket_, this, (*config_->frame)[Frame::CTX_UDP_READ], config_->stats));
    impl_->start(config_->parallel_reads);
    parent_->transport_connecting();
}

void Client::halt_link()
{
    if (impl_)
        impl_->stop();
}

void Client::udp_read_handler(PacketFrom& slot)
{
    if (config_->accept_any_source || slot.sender == server_endpoint_)
        parent_->transport_recv(slot.buf);
    else
        config_->stats->error(Error::BAD_SRC_ADDR);
}

} // namespace quor::UDPTransport
