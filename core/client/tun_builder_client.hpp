// The tunnel client of one connection attempt over a platform tunnel builder: it has the
// builder make the interface from the pushed options (or reuses the kept one), reads
// packets from the descriptor the builder returns and hands them to the session, and
// writes the packets the session gives it.
#pragma once

#include <memory>
#include <string>

#include "core/client/tun_builder.hpp"
#include "core/client/tun_client.hpp"
#include "core/client/tun_io.hpp"
#include "core/client/tun_persist.hpp"
#include "core/client/tun_prop.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/frame.hpp"
#include "core/protocol/session_stats.hpp"

namespace quor::TunBuilderClient {

QUOR_EXCEPTION(tun_builder_error);

// The read slot: its buffer is prepared again and reused for every read.
struct PacketFrom
{
    BufferAllocated buf;
};

class Client;

class Tun : public TunIO<Client, PacketFrom>
{
  public:
    using Ptr = RCPtr<Tun>;
    using TunIO::TunIO;
};

class ClientConfig : public TunClientFactory
{
  public:
    using Ptr = RCPtr<ClientConfig>;

    TunClient::Ptr new_tun_client_obj(asio::io_context& io_context, TunClientParent& parent,
                                      TransportClient* transport) override;
    // With true the connection-wide record is let go, so the tunnel goes with the last
    // client that still holds it.
    void finalize(bool disconnected) override;

    TunProp::Config tun_prop;
    bool tun_prefix = true;
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    TunPersistTemplate::Ptr tun_persist; // set only when tunnel persistence is on
    TunBuilderBase* builder = nullptr;   // the platform's, not owned
};

class Client : public TunClient
{
  public:
    using Ptr = RCPtr<Client>;

    Client(asio::io_context& io_context, ClientConfig* config, TunClientParent& parent);
    ~Client() override;

    void tun_start(const OptionList& opt, TransportClient& transport, CryptoDCSettings& dc_settings) override;
    void stop() override;
    void set_disconnect() override;
    bool tun_send(BufferAllocated& buf) override;
    void tun_hold_writes() override;
    void tun_release_writes() override;

    std::string tun_name() const override;
    std::string vpn_ip4() const override;
    std::string vpn_ip6() const override;
    std::string vpn_gw4() const override;
    std::string vpn_gw6() const override;

    // From the I/O object: one packet read, framing removed.
    void tun_read_handler(BufferAllocated& buf) { parent_.tun_recv(buf); }
    void tun_read_burst_begin() { parent_.tun_recv_burst_begin(); }
    void tun_read_burst_end() { parent_.tun_recv_burst_end(); }

  private:
    void start_tunnel(const OptionList& opt, TransportClient& transport);

    asio::io_context& io_context_;
    TunPersistTemplate::Ptr tun_persist_;
    ClientConfig::Ptr config_;
    TunClientParent& parent_;
    Tun::Ptr impl_;
    bool halt_ = false;
    TunProp::State::Ptr state_;
};

} // namespace quor::TunBuilderClient
