// One HTTP proxy transport on a test event loop, pointed at a proxy on 127.0.0.1 and
// at the server "server-a" 443 (a name only the proxy would ever look up, so nothing
// but the proxy is contacted), with a recording parent and counting statistics.
#pragma once

#include <string>

#include <asio/io_context.hpp>

#include "core/transport/http_proxy.hpp"
#include "tests/support/transport/auth_fixtures.hpp"
#include "tests/support/transport/loop_helpers.hpp"
#include "tests/support/transport/recording_parent.hpp"
#include "tests/support/transport/transport_fixture.hpp"

namespace quor::test {

class HttpProxyRig
{
  public:
    HttpProxyRig(std::uint16_t proxy_port, const std::string& server_host = "server-a", std::uint16_t server_port = 443)
        : server_host(server_host), server_port(server_port)
    {
        options->set_proxy_server("127.0.0.1", std::to_string(proxy_port));
        config->remote_list = one_remote(server_host, server_port, Protocol::TCPv4);
        config->frame = frame;
        config->stats = stats;
        config->proxy_options = options;
        config->crypto_random = RandomAPI::Ptr(new RepeatingRandom(0x11));
        config->digest_factory = make_digest_factory();
    }

    ~HttpProxyRig()
    {
        if (transport)
            transport->stop();
    }

    void start(bool vpn_protocol = true)
    {
        parent.is_vpn_protocol = vpn_protocol;
        transport = config->new_transport_client_obj(loop, &parent);
        transport->transport_start();
    }

    bool run_until_failed(std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
    {
        return run_until(
            loop, [&] { return parent.failures > 0; }, bound);
    }

    bool run_until_connected(std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
    {
        return run_until(
                   loop, [&] { return parent.settled(); }, bound)
               && parent.connected;
    }

    bool send(const std::string& bytes)
    {
        BufferAllocated buf = packet_of(*frame, bytes);
        return transport->transport_send(buf);
    }

    // The last event, which for a failed attempt is its one error report.
    std::string last_event() const { return parent.events.empty() ? std::string() : parent.events.back(); }

    std::string proxy_prefix() const { return "on 127.0.0.1:" + options->proxy_list->get_item(0).port + ": "; }

    std::string server_host;
    std::uint16_t server_port;
    asio::io_context loop;
    RecordingParent parent;
    Frame::Ptr frame = test_frame();
    TransportStats::Ptr stats{new TransportStats()};
    HTTPProxyTransport::Options::Ptr options{new HTTPProxyTransport::Options()};
    HTTPProxyTransport::ClientConfig::Ptr config = HTTPProxyTransport::ClientConfig::new_obj();
    TransportClient::Ptr transport;
};

} // namespace quor::test
