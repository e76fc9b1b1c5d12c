// The client side of the loopback server tests: our engine over our real UDP or TCP
// transport, doing what the client session does around them (unscramble and classify
// what arrives, ask for the pushed options once active, call housekeeping when due)
// and keeping what it is given: control messages, decrypted IP packets, transport errors.
// Runs on the test's own event loop; drive() turns it in short slices.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "core/protocol/proto_context.hpp"
#include "core/protocol/scramble.hpp"
#include "core/transport/tcp_transport.hpp"
#include "core/transport/udp_transport.hpp"
#include "tests/protocol/counting_stats.hpp"
#include "tests/support/protocol/peer_session.hpp"
#include "tests/support/server/loopback_server.hpp"

namespace quor::test {

// The client's clock, made before the engine that reads it from its first moment.
struct EngineClock
{
    Time clock_now = Time::now();
};

class EngineClient : public EngineClock, public ProtoContext, public TransportClientParent
{
  public:
    EngineClient(asio::io_context& io_context, const ProtoContext::Config::Ptr& config,
                 const RCPtr<CountingStats>& stats, unsigned short port, bool tcp)
        : EngineClock(), ProtoContext(with_clock(config, &clock_now), stats), io_context_(io_context), stats_(stats)
    {
        const Protocol proto(tcp ? Protocol::TCPv4 : Protocol::UDPv4);
        RemoteList::Ptr remotes(new RemoteList("127.0.0.1", std::to_string(port), proto, "test"));
        if (tcp)
        {
            auto f = TCPTransport::ClientConfig::new_obj();
            f->remote_list = remotes;
            f->frame = config->frame;
            f->stats = stats;
            factory_ = f;
        }
        else
        {
            auto f = UDPTransport::ClientConfig::new_obj();
            f->remote_list = remotes;
            f->frame = config->frame;
            f->stats = stats;
            factory_ = f;
        }
    }

    ~EngineClient() override { stop(); }

    void connect()
    {
        clock_now = Time::now();
        reset();
        transport_ = factory_->new_transport_client_obj(io_context_, this);
        transport_->transport_start();
    }

    void stop()
    {
        if (transport_)
            transport_->stop();
    }

    // An IP packet into the tunnel; false when the engine emptied it or the send failed.
    bool send_ip(const std::vector<unsigned char>& ip)
    {
        clock_now = Time::now();
        BufferAllocated buf;
        conf().frame->operator[](Frame::CTX_TUN_READ).prepare(buf);
        buf.write(ip.data(), ip.size());
        data_encrypt(buf);
        if (buf.empty())
            return false;
        scrambleBuffer(buf, conf().scramble, false);
        const bool sent = transport_ && transport_->transport_send(buf);
        flush(false);
        return sent;
    }

    // Turns the event loop in short slices, calling housekeeping when it is due, until
    // done() or the bound; returns done().
    bool drive(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::milliseconds(3000))
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < end)
        {
            io_context_.restart();
            io_context_.run_for(std::chrono::milliseconds(2));
            tick();
        }
        return done();
    }

    void tick()
    {
        clock_now = Time::now();
        if (!error.empty() || invalidated() || !connected)
            return;
        try
        {
            if (next_housekeeping() <= clock_now)
                housekeeping();
        }
        catch (const std::exception& e)
        {
            error = e.what();
        }
    }

    bool has_message(const std::string& prefix) const
    {
        for (const std::string& m : messages)
            if (m.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    bool connected = false;
    bool request_push = true;
    int actives = 0;
    std::string username; // sent in key method 2
    std::string password;
    std::vector<std::string> messages;
    std::vector<std::vector<unsigned char>> tun;
    std::string error;           // thrown by the engine
    std::string transport_fault; // reported by the transport

  protected:
    // ---- the engine's operations
    void control_net_send(const Buffer& packet) override
    {
        if (transport_)
            transport_->transport_send_const(packet);
    }
    void control_recv(BufferPtr&& message) override { messages.push_back(read_control_string(*message)); }
    void client_auth(Buffer& out) override
    {
        write_auth_string(username, out);
        write_auth_string(password, out);
    }
    void active() override
    {
        ++actives;
        if (request_push && actives == 1)
        {
            write_control_string("PUSH_REQUEST");
            flush(true);
        }
    }

    // ---- the transport's parent
    void transport_recv(BufferAllocated& packet) override
    {
        clock_now = Time::now();
        if (!error.empty())
            return;
        try
        {
            scrambleBuffer(packet, conf().scramble, true);
            ProtoContext::PacketType type(packet, *this);
            if (type.is_control())
            {
                control_net_recv(type, std::move(packet));
                flush(true);
            }
            else if (type.is_data())
            {
                data_decrypt(type, packet);
                if (!packet.empty())
                    tun.emplace_back(packet.c_data(), packet.c_data() + packet.size());
                flush(false);
            }
            else
                stats_->error(Error::KEY_STATE_ERROR);
        }
        catch (const std::exception& e)
        {
            error = e.what();
        }
    }
    void transport_needs_send() override {}
    void transport_error(Error::Type, const std::string& text) override { transport_fault = text; }
    void proxy_error(Error::Type, const std::string& text) override { transport_fault = text; }
    bool transport_is_vpn_protocol() override { return true; }
    void transport_pre_resolve() override {}
    void transport_wait_proxy() override {}
    void transport_wait() override {}
    void transport_connecting() override
    {
        clock_now = Time::now();
        connected = true;
        try
        {
            set_protocol(transport_->transport_protocol());
            start();
            flush(true);
        }
        catch (const std::exception& e)
        {
            error = e.what();
        }
    }
    bool is_keepalive_enabled() const override { return false; }
    void disable_keepalive(unsigned int& ping, unsigned int& timeout) override { ping = timeout = 0; }

  private:
    static const ProtoContext::Config::Ptr& with_clock(const ProtoContext::Config::Ptr& config, Time* clock)
    {
        config->clock = clock;
        return config;
    }

    asio::io_context& io_context_;
    RCPtr<CountingStats> stats_;
    TransportClientFactory::Ptr factory_;
    TransportClient::Ptr transport_;
};

// A client engine configuration and a server configuration that agree (wrapping keys,
// cipher, scramble, the test PKI), taken from the in-memory session set-up.
struct MatchedConfigs
{
    ProtoContext::Config::Ptr client;
    LoopbackServerConfig server;
};

inline MatchedConfigs matched_configs(SessionSetup setup, bool tcp)
{
    setup.protocol = Protocol(tcp ? Protocol::TCPv4 : Protocol::UDPv4);
    PeerSession session(setup);
    MatchedConfigs m;
    m.client = session.client_config;
    m.client->clock = nullptr; // the client sets its own
    m.server = LoopbackServerConfig::standard();
    m.server.peer = session.peer_config;
    m.server.peer.keepalive_ping = Time::Duration::infinite();
    return m;
}

} // namespace quor::test
