// The three classes through which a client session and its transport meet: the
// transport itself, the owner's callbacks, and the factory that makes one transport per
// connection attempt; plus the hook every transport offers its new socket to before
// connecting. Transports carry opaque packets: they never scramble, encrypt or read them.
#pragma once

#include <string>

#include <asio/io_context.hpp>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/ip_addr.hpp"
#include "core/foundation/protocol.hpp"
#include "core/foundation/rc.hpp"

namespace quor {

class TransportClientParent;

class TransportClient : public virtual RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TransportClient>;

    // Begins the attempt (lookup if needed, then connect); nothing once a link is live.
    virtual void transport_start() = 0;
    // Halts for good: later completions find the transport halted and do nothing.
    virtual void stop() = 0;
    // Sends a packet the caller keeps; the transport works on a copy.
    virtual bool transport_send_const(const Buffer& buf) = 0;
    // Sends a packet; a queuing transport takes the storage and hands back recycled storage.
    virtual bool transport_send(BufferAllocated& buf) = 0;
    virtual bool transport_send_queue_empty() = 0;
    // Whether sends are queued (stream transports) rather than written at once.
    virtual bool transport_has_send_queue() = 0;
    // After the receive in progress, arm no further receive.
    virtual void transport_stop_requeueing() = 0;
    virtual unsigned int transport_send_queue_size() = 0;
    // Packets sent from hold to release may be held back and leave together, in order;
    // a transport that cannot batch sends each at once. Stopping sends what was held.
    virtual void transport_hold_sends() {}
    virtual void transport_release_sends() {}
    virtual void reset_align_adjust(std::size_t align_adjust) = 0;
    virtual IP::Addr server_endpoint_addr() const = 0;
    // The server as the user knows it, for display and events.
    virtual void server_endpoint_info(std::string& host, std::string& port, std::string& proto,
                                      std::string& ip_addr) const = 0;
    virtual Protocol transport_protocol() const = 0;
    virtual void transport_reparent(TransportClientParent* parent) = 0;
};

// Implemented by the transport's owner (the client session). Every callback runs on the
// connection's event-loop thread.
class TransportClientParent
{
  public:
    virtual ~TransportClientParent() = default;

    // One datagram, reassembled packet or raw chunk; the parent may take the storage.
    virtual void transport_recv(BufferAllocated& buf) = 0;
    // The packets received in one turn come between these two; what they cause may be
    // passed on together at the end. After begin, end follows unless the transport was
    // stopped.
    virtual void transport_recv_burst_begin() {}
    virtual void transport_recv_burst_end() {}
    // The send queue has just drained.
    virtual void transport_needs_send() = 0;
    // The transport has failed and stopped; code 0 means the failure has no code of its own.
    virtual void transport_error(Error::Type fatal_err, const std::string& err_text) = 0;
    // The HTTP proxy exchange has failed and the transport has stopped.
    virtual void proxy_error(Error::Type fatal_err, const std::string& err_text) = 0;
    // False makes stream transports run without length framing.
    virtual bool transport_is_vpn_protocol() = 0;
    // A name lookup is about to start.
    virtual void transport_pre_resolve() = 0;
    // About to connect to the HTTP proxy.
    virtual void transport_wait_proxy() = 0;
    // About to connect to the server (or, through a proxy, to ask it for the tunnel).
    virtual void transport_wait() = 0;
    // The path to the server is open: the owner may start the protocol.
    virtual void transport_connecting() = 0;
    virtual bool is_keepalive_enabled() const = 0;
    // Hands back the owner's keepalive settings and switches keepalive off.
    virtual void disable_keepalive(unsigned int& keepalive_ping, unsigned int& keepalive_timeout) = 0;
};

class TransportClientFactory : public virtual RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<TransportClientFactory>;

    // A new transport, not yet started, bound to io_context and parent.
    virtual TransportClient::Ptr new_transport_client_obj(asio::io_context& io_context,
                                                          TransportClientParent* parent) = 0;
    virtual bool is_relay() { return false; }
};

// Offered each new socket before it connects (for example to keep it out of the tunnel's
// routes). Held by plain pointer and never deleted through this base.
class BaseSocketProtect
{
  public:
    // False fails the attempt.
    virtual bool socket_protect(int socket, IP::Addr endpoint) = 0;

  protected:
    ~BaseSocketProtect() = default;
};

} // namespace quor
