// The loopback echo servers.
#include "tests/support/transport/echo_servers.hpp"

#include <asio/write.hpp>

namespace quor::test {

namespace {
// Echo servers that run wholly on the caller's event loop: each handler does its work and then
// starts the next operation, so one receive is pending per socket. Echoes are blocking writes made
// before the next read starts, which lets a single buffer be reused. The destructors close the
// sockets, and the handlers still pending then end on the error they are given.
constexpr std::size_t MAX_DATAGRAM = 65536;
constexpr std::size_t TCP_CHUNK = 16384;
} // namespace

// Port 0 lets the system pick a free port. The buffer exceeds the largest UDP payload, so no
// datagram is cut short.
UdpEchoServer::UdpEchoServer(asio::io_context& io_context, const std::string& loopback_address)
    : socket_(io_context, asio::ip::udp::endpoint(asio::ip::make_address(loopback_address), 0)), buf_(MAX_DATAGRAM)
{
    receive();
}

UdpEchoServer::~UdpEchoServer()
{
    std::error_code ignored;
    socket_.close(ignored);
}

void UdpEchoServer::receive()
{
    socket_.async_receive_from(asio::buffer(buf_), sender_, [this](const std::error_code& error, std::size_t n) {
        // After the destructor this may be gone, so an aborted receive returns before any member
        // is touched. Other errors just start a new receive.
        if (error == asio::error::operation_aborted)
            return;
        if (!error)
        {
            ++datagrams_;
            if (echo)
            {
                std::error_code ignored;
                socket_.send_to(asio::buffer(buf_.data(), n), sender_, 0, ignored);
            }
        }
        receive();
    });
}

struct TcpEchoServer::Session : std::enable_shared_from_this<Session>
{
    explicit Session(asio::ip::tcp::socket s, TcpEchoServer& server) : socket(std::move(s)), owner(server) {}

    void read()
    {
        // The captured shared pointer keeps the session and its buffer alive while a read is
        // pending. An error, including end of stream, stops the chain.
        socket.async_read_some(asio::buffer(buf),
                               [self = shared_from_this()](const std::error_code& error, std::size_t n) {
                                   if (error)
                                       return;
                                   self->received += n;
                                   if (self->owner.echo)
                                   {
                                       std::error_code ignored;
                                       asio::write(self->socket, asio::buffer(self->buf.data(), n), ignored);
                                   }
                                   self->read();
                               });
    }

    asio::ip::tcp::socket socket;
    TcpEchoServer& owner;
    std::vector<unsigned char> buf = std::vector<unsigned char>(TCP_CHUNK);
    std::size_t received = 0;
};

TcpEchoServer::TcpEchoServer(asio::io_context& io_context, const std::string& loopback_address)
    : acceptor_(io_context, asio::ip::tcp::endpoint(asio::ip::make_address(loopback_address), 0))
{
    accept();
}

TcpEchoServer::~TcpEchoServer()
{
    std::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& s : sessions_)
        s->socket.close(ignored);
}

void TcpEchoServer::accept()
{
    acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
        if (error)
            return;
        socket.set_option(asio::ip::tcp::no_delay(true));
        // Sessions are not removed when a connection ends, so index i stays the order of
        // acceptance and bytes_received still counts closed ones.
        sessions_.push_back(std::make_shared<Session>(std::move(socket), *this));
        sessions_.back()->read();
        accept();
    });
}

asio::ip::tcp::socket& TcpEchoServer::socket(std::size_t i)
{
    // at throws std::out_of_range when connection i has not been accepted yet.
    return sessions_.at(i)->socket;
}

void TcpEchoServer::write(std::size_t i, const std::string& bytes)
{
    asio::write(socket(i), asio::buffer(bytes));
}

std::size_t TcpEchoServer::bytes_received() const
{
    std::size_t n = 0;
    for (const auto& s : sessions_)
        n += s->received;
    return n;
}

} // namespace quor::test
