// A scripted HTTP proxy on 127.0.0.1 for what real proxies will not do on demand:
// oversized or malformed replies, 407s with bodies on kept-alive connections, NTLM
// challenges of any shape, proxies that answer slowly or not at all.
//
// Each connection reads a request header (up to the empty line), records it, and plays
// the next exchange of the script: its reply, in one write or in small pieces, then what
// the exchange says: close, wait for another request on the same connection, echo
// everything (the tunnel is up), or hold the connection open in silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::test {

class FakeProxy
{
  public:
    enum class Then
    {
        CLOSE,
        AWAIT_REQUEST,
        TUNNEL,
        HOLD,
    };

    struct Exchange
    {
        std::string reply;
        Then then = Then::CLOSE;
        // Bytes per write; 0 sends the reply in one write.
        std::size_t piece = 0;
    };

    FakeProxy();
    ~FakeProxy();
    FakeProxy(const FakeProxy&) = delete;
    FakeProxy& operator=(const FakeProxy&) = delete;

    void script(Exchange exchange);
    void script(std::string reply, Then then = Then::CLOSE, std::size_t piece = 0)
    {
        script(Exchange{std::move(reply), then, piece});
    }

    std::uint16_t port() const { return port_; }
    unsigned int connections() const { return connections_; }
    // The request headers received so far, in order.
    std::vector<std::string> requests() const;

  private:
    void accept_loop();
    void serve(int fd);
    bool read_request(int fd, std::string& pending, std::string& request);
    bool next_exchange(Exchange& exchange);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::deque<Exchange> script_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
};

// Common replies.
std::string http_reply(int status, const std::string& reason, const std::string& headers = "",
                       const std::string& body = "");

} // namespace quor::test
