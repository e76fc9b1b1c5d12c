// Handing a live transport from a finished session to the next one: the old session
// keeps a TransportClientNull (a snapshot of what it showed) in place of its transport,
// and the relay factory holds the live transport, parented to a NullParent, until the
// next session takes it.
#pragma once

#include <memory>
#include <string>

#include "core/transport/transport_client.hpp"

namespace quor {

class TransportRelayFactory : public TransportClientFactory
{
  public:
    using Ptr = RCPtr<TransportRelayFactory>;

    // Stands in as the transport's parent while it waits: drops packets, ignores progress
    // and only logs errors.
    class NullParent : public TransportClientParent
    {
      public:
        explicit NullParent(bool is_vpn_protocol) : is_vpn_protocol_(is_vpn_protocol) {}

        void transport_recv(BufferAllocated&) override {}
        void transport_needs_send() override {}
        void transport_error(Error::Type fatal_err, const std::string& err_text) override;
        void proxy_error(Error::Type fatal_err, const std::string& err_text) override;
        bool transport_is_vpn_protocol() override { return is_vpn_protocol_; }
        void transport_pre_resolve() override {}
        void transport_wait_proxy() override {}
        void transport_wait() override {}
        void transport_connecting() override {}
        bool is_keepalive_enabled() const override { return false; }
        void disable_keepalive(unsigned int& keepalive_ping, unsigned int& keepalive_timeout) override
        {
            keepalive_ping = 0;
            keepalive_timeout = 0;
        }

      private:
        bool is_vpn_protocol_;
    };

    // Takes over the old session's place: answers with a snapshot, sends nothing.
    class TransportClientNull : public TransportClient
    {
      public:
        explicit TransportClientNull(const TransportClient& old);

        void transport_start() override {}
        void stop() override {}
        bool transport_send_const(const Buffer&) override { return false; }
        bool transport_send(BufferAllocated&) override { return false; }
        bool transport_send_queue_empty() override { return false; }
        bool transport_has_send_queue() override { return false; }
        void transport_stop_requeueing() override {}
        unsigned int transport_send_queue_size() override { return 0; }
        void reset_align_adjust(std::size_t) override {}
        IP::Addr server_endpoint_addr() const override { return endpoint_addr_; }
        void server_endpoint_info(std::string& host, std::string& port, std::string& proto,
                                  std::string& ip_addr) const override;
        Protocol transport_protocol() const override { return protocol_; }
        void transport_reparent(TransportClientParent*) override {}

      private:
        IP::Addr endpoint_addr_;
        Protocol protocol_;
        std::string host_;
        std::string port_;
        std::string proto_;
        std::string ip_addr_;
    };

    // Asks old_parent whether it speaks the VPN protocol and reparents the transport to a
    // NullParent that remembers the answer.
    TransportRelayFactory(asio::io_context& io_context, TransportClient::Ptr transport,
                          TransportClientParent* old_parent);
    // A transport that no session took is stopped: its receives would otherwise keep the
    // event loop running with nobody left to end them.
    ~TransportRelayFactory() override;

    // The held transport, reparented to parent; only on the event loop it runs on.
    TransportClient::Ptr new_transport_client_obj(asio::io_context& io_context, TransportClientParent* parent) override;
    bool is_relay() override { return true; }

  private:
    asio::io_context& io_context_;
    TransportClient::Ptr transport_;
    std::unique_ptr<NullParent> null_parent_;
    bool taken_ = false;
};

} // namespace quor
