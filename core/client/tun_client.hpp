// The three classes through which a client session and its tunnel meet: the tunnel
// itself, the session's callbacks, and the factory that makes one tunnel client per
// connection attempt. The tunnel carries bare IP packets; whatever framing the
// descriptor needs stays inside the tunnel client.
#pragma once

#include <string>

#include <asio/io_context.hpp>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/option_list.hpp"
#include "core/foundation/rc.hpp"
#include "core/protocol/crypto_dc.hpp"
#include "core/transport/transport_client.hpp"

namespace quor {

class TunClient : public virtual RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TunClient>;

    // Brings the tunnel up from the pushed options; ends in exactly one of the parent's
    // tun_connected and tun_error. A started client ignores a second call.
    virtual void tun_start(const OptionList& opt, TransportClient& transport, CryptoDCSettings& dc_settings) = 0;
    // Halts for good: no packet reaches the parent afterwards.
    virtual void stop() = 0;
    // The teardown that follows ends the connection rather than one attempt.
    virtual void set_disconnect() = 0;
    // Writes one packet to the tunnel; false when it was not written.
    virtual bool tun_send(BufferAllocated& buf) = 0;
    // Between these two, packets sent may wait and leave together at the release, in order.
    virtual void tun_hold_writes() {}
    virtual void tun_release_writes() {}

    virtual std::string tun_name() const = 0;
    virtual std::string vpn_ip4() const = 0;
    virtual std::string vpn_ip6() const = 0;
    virtual std::string vpn_gw4() const { return {}; }
    virtual std::string vpn_gw6() const { return {}; }
};

// Implemented by the tunnel's owner (the client session). Every callback runs on the
// connection's event-loop thread.
class TunClientParent
{
  public:
    virtual ~TunClientParent() = default;

    // One packet read from the tunnel, framing removed. The parent may change the
    // contents; the storage is prepared again and reused for the next read afterwards.
    virtual void tun_recv(BufferAllocated& buf) = 0;
    // The packets read in one turn come between these two; what they cause may be passed
    // on together at the end. After begin, end follows unless the tunnel was stopped.
    virtual void tun_recv_burst_begin() {}
    virtual void tun_recv_burst_end() {}
    virtual void tun_error(Error::Type fatal_err, const std::string& err_text) = 0;
    // A new tunnel is about to be configured (not called when a kept tunnel is reused).
    virtual void tun_pre_tun_config() = 0;
    virtual void tun_pre_route_config() = 0;
    virtual void tun_connected() = 0;
};

class TunClientFactory : public virtual RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TunClientFactory>;

    // A new tunnel client, not yet started, bound to io_context and parent.
    virtual TunClient::Ptr new_tun_client_obj(asio::io_context& io_context, TunClientParent& parent,
                                              TransportClient* transport) = 0;
    virtual bool layer_2_supported() const { return false; }
    // After every attempt with false; with true at the connection's final stop.
    virtual void finalize(bool /*disconnected*/) {}
};

} // namespace quor
