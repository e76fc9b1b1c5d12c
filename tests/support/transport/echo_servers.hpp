// Loopback servers for transport tests and benchmarks. They bind to a loopback address
// (127.0.0.1 or ::1) on a free port and run on the event loop they are given; the tests
// reach them only through that address.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace quor::test {

// Sends every datagram back to its sender; remembers the last sender.
class UdpEchoServer
{
  public:
    UdpEchoServer(asio::io_context& io_context, const std::string& loopback_address);
    ~UdpEchoServer();

    unsigned short port() const { return socket_.local_endpoint().port(); }
    asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    asio::ip::udp::endpoint last_sender() const { return sender_; }
    std::size_t datagrams() const { return datagrams_; }
    bool echo = true;

  private:
    void receive();

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint sender_;
    std::vector<unsigned char> buf_;
    std::size_t datagrams_ = 0;
};

// Accepts connections and sends every byte back on each; the accepted sockets stay
// reachable so a test can also write its own bytes or close them.
class TcpEchoServer
{
  public:
    TcpEchoServer(asio::io_context& io_context, const std::string& loopback_address);
    ~TcpEchoServer();

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::size_t connections() const { return sessions_.size(); }
    // The accepted socket of connection i.
    asio::ip::tcp::socket& socket(std::size_t i);
    // Writes bytes on connection i, blocking (small test payloads only).
    void write(std::size_t i, const std::string& bytes);
    std::size_t bytes_received() const;
    bool echo = true;

    struct Session;

  private:
    void accept();

    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Session>> sessions_;
};

} // namespace quor::test
