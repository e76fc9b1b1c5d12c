// A scripted HTTP proxy on 127.0.0.1 for what real proxies will not do on demand:
// oversized or malformed replies, 407s with bodies on kept-alive connections, NTLM
// challenges of any shape, proxies that answer slowly or not at all.
//
// Each connection reads a request header (up to the empty line), records it, and plays
// the next exchange of the script: its reply, in one write or in small pieces, then what
// the exchange says: close, wait for another request on the same connection, echo
// everything (the tunnel is up), or hold the connection open in silence.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/transport/threaded_server.hpp"

namespace quor::test {

class FakeProxy : public ThreadedServer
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

    FakeProxy() { start(); }
    ~FakeProxy() override { shutdown(); }

    void script(Exchange exchange);
    void script(std::string reply, Then then = Then::CLOSE, std::size_t piece = 0)
    {
        script(Exchange{std::move(reply), then, piece});
    }

    // The request headers received so far, in order.
    std::vector<std::string> requests() const;

  private:
    void serve(int fd) override;
    bool read_request(int fd, std::string& pending, std::string& request);
    bool next_exchange(Exchange& exchange);

    mutable std::mutex mutex_;
    std::deque<Exchange> script_;
    std::vector<std::string> requests_;
};

// Common replies.
std::string http_reply(int status, const std::string& reason, const std::string& headers = "",
                       const std::string& body = "");

} // namespace quor::test
