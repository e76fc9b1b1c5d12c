// What the UDP and TCP transports share up to the moment their link exists: take the
// current remote from the remote list, look its name up when no address is cached, open
// the socket, offer it to the socket-protect hook, connect. Every failure on the way is
// counted, stops the transport and reaches the parent exactly once, with code 0.
//
//   transport_start ─► cached? ─no─► pre_resolve, lookup ─► resolve_callback ─┐
//                        └─yes──────────────────────────────────────────────┴► start_connect_
//   start_connect_ ─► wait ─► open ─► protect ─► connect ─► on_connect_ ─► link_up (the transport's own)
#pragma once

#include <string>
#include <system_error>

#include <asio/io_context.hpp>

#include "core/foundation/log.hpp"
#include "core/transport/async_resolve.hpp"
#include "core/transport/endpoint_text.hpp"
#include "core/transport/remote_list.hpp"
#include "core/transport/transport_client.hpp"

namespace quor {

// Proto is asio::ip::udp or asio::ip::tcp; Config is the transport's factory, with at
// least remote_list, stats and socket_protect, read afresh at each use.
template <typename Proto, typename Config>
class ConnectingClient : public TransportClient, protected AsyncResolvable<typename Proto::resolver>
{
  public:
    IP::Addr server_endpoint_addr() const override { return IP::Addr::from_asio(server_endpoint_.address()); }
    void transport_reparent(TransportClientParent* parent) override { parent_ = parent; }

    void stop() override
    {
        if (halt_)
            return;
        halt_ = true;
        halt_link();
        std::error_code ignored;
        socket_.close(ignored);
        this->async_resolve_cancel();
    }

  protected:
    using Resolvable = AsyncResolvable<typename Proto::resolver>;
    using results_type = typename Resolvable::results_type;

    ConnectingClient(asio::io_context& io_context, Config* config, TransportClientParent* parent,
                     Error::Type connect_error)
        : Resolvable(io_context), socket_(io_context), config_(config), parent_(parent), connect_error_(connect_error)
    {}

    // The name this transport goes by in its texts ("UDP", "TCPv4", ...).
    virtual std::string proto_name() const = 0;
    // Socket options set before connecting.
    virtual void configure_socket() {}
    // Connected: make the link and tell the parent.
    virtual void link_up() = 0;
    virtual void halt_link() = 0;

    // protocol (may be null) receives the remote's protocol, re-targeted to the cached
    // address when there is one.
    void start_lookup_or_connect(Protocol* protocol)
    {
        halt_ = false;
        if (config_->remote_list->endpoint_available(&server_host_, &server_port_, protocol))
            start_connect_();
        else
        {
            parent_->transport_pre_resolve();
            this->async_resolve_name(server_host_, server_port_);
        }
    }

    void fail(Error::Type counted, const std::string& text)
    {
        config_->stats->error(counted);
        stop();
        parent_->transport_error(Error::SUCCESS, text);
    }

    std::string server_host_;
    std::string server_port_;
    typename Proto::socket socket_;
    typename Config::Ptr config_;
    TransportClientParent* parent_;
    typename Proto::endpoint server_endpoint_;
    bool halt_ = false;

  private:
    void resolve_callback(const std::error_code& error, results_type results) override
    {
        if (halt_)
            return;
        if (error)
        {
            fail(Error::RESOLVE_ERROR,
                 "DNS resolve error on '" + server_host_ + "' for " + proto_name() + " session: " + error.message());
            return;
        }
        RemoteList& list = *config_->remote_list;
        list.current_item().set_endpoint_range(results, list.random_source());
        list.set_address_index(0);
        // This runs from the event loop, where nobody would catch a failure to make the
        // endpoint (a port override that is no port number): it fails the attempt.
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

    void start_connect_()
    {
        config_->remote_list->get_endpoint(server_endpoint_);
        const std::string proto = proto_name();
        QUOR_LOG("Contacting " << endpoint_text(server_endpoint_) << " via " << proto);
        parent_->transport_wait();

        std::error_code error;
        socket_.open(server_endpoint_.protocol(), error);
        if (error)
        {
            on_connect_(error); // no socket for this address family: a connect error like any other
            return;
        }
        if (config_->socket_protect
            && !config_->socket_protect->socket_protect(socket_.native_handle(), server_endpoint_addr()))
        {
            fail(Error::SOCKET_PROTECT_ERROR, "socket_protect error (" + proto + ")");
            return;
        }
        configure_socket();
        socket_.async_connect(server_endpoint_, [self = RCPtr<ConnectingClient>(this)](const std::error_code& error) {
            self->on_connect_(error);
        });
    }

    void on_connect_(const std::error_code& error)
    {
        if (halt_)
            return;
        if (error)
            fail(connect_error_, proto_name() + " connect error on '" + server_host_ + ":" + server_port_ + "' ("
                                     + endpoint_text(server_endpoint_) + "): " + error.message());
        else
            link_up();
    }

    Error::Type connect_error_;
};

} // namespace quor
