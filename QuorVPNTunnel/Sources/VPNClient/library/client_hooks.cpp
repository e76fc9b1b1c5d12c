// The hook objects between the core and the client API object.
#include "QuorVPNTunnel/Sources/VPNClient/library/client_hooks.hpp"

#include "core/foundation/host_port.hpp"
#include "core/foundation/protocol.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli.hpp"

namespace quor::ClientAPI {

// Counts an error by its code and ignores the text. Codes from N_ERRORS up are dropped, as they
// would index past the array. Relaxed order is enough because each counter stands alone and orders
// no other data.
void MySessionStats::error(std::size_t code, const std::string*) noexcept
{
    if (code < Error::N_ERRORS)
        errors_[code].fetch_add(1, std::memory_order_relaxed);
}

// Translates a core event for the application. The internal state is brought up to date first and
// the callback comes last, so a handler that asks for the connection info during CONNECTED already
// gets the new data.
void MyClientEvents::add_event(ClientEvent::Base::Ptr event)
{
    if (!parent_ || !event)
        return;
    Event ev;
    ev.name = event->name();
    ev.info = event->render();
    ev.error = event->is_error();
    ev.fatal = event->is_fatal();

    if (event->id() == ClientEvent::CONNECTED)
    {
        if (auto* connected = dynamic_cast<ClientEvent::Connected*>(event.get()))
        {
            // The lock ends with this block, before the callback below; a handler that leads back
            // into get_connection_info would otherwise block on it.
            const std::lock_guard<std::mutex> lock(last_connected_mutex_);
            last_connected_.reset(connected);
        }
    }
    else if (event->id() == ClientEvent::DISCONNECTED)
    {
        parent_->on_disconnected();
    }
    parent_->event(ev);
}

void MyClientEvents::get_connection_info(ConnectionInfo& ci) const
{
    RCPtr<ClientEvent::Connected> connected;
    {
        const std::lock_guard<std::mutex> lock(last_connected_mutex_);
        connected = last_connected_;
    }
    // The event's strings are never changed after it was reported, so the copy may be
    // read without the lock.
    if (!connected)
    {
        // Overwrites the whole record, so values the caller left in it from an earlier connection
        // do not remain.
        ci = ConnectionInfo();
        return;
    }
    ci.defined = true;
    ci.user = connected->user;
    ci.serverHost = connected->server_host;
    ci.serverPort = connected->server_port;
    ci.serverProto = connected->server_proto;
    ci.serverIP = connected->server_ip;
    ci.vpnIPv4 = connected->vpn_ip4;
    ci.vpnIPv6 = connected->vpn_ip6;
    ci.gatewayIPv4 = connected->vpn_gw4;
    ci.gatewayIPv6 = connected->vpn_gw6;
    ci.clientIP = connected->client_ip;
    ci.tunName = connected->tun_name;
}

bool MySocketProtect::socket_protect(int socket, IP::Addr endpoint)
{
    // With no parent to ask, the socket is accepted and the connection goes on.
    if (!parent_)
        return true;
    return parent_->socket_protect(socket, endpoint.to_string(), endpoint.is_ipv6());
}

bool MyReconnectNotify::pause_on_connection_timeout()
{
    return parent_ ? parent_->pause_on_connection_timeout() : false;
}

// Asks the application for a server to use. Returns a null pointer without a parent, and throws
// when the application reports an error or its answer is not valid.
RemoteList::Item::Ptr MyRemoteOverride::get()
{
    if (!parent_)
        return RemoteList::Item::Ptr();
    const std::string title = "remote-override";
    ClientAPI::RemoteOverride ro;
    try
    {
        parent_->remote_override(ro);
    }
    catch (const std::exception& e)
    {
        // An exception from the application is turned into error text, so both ways of failing end
        // in the one throw below.
        ro.error = e.what();
    }
    if (!ro.error.empty())
        throw Exception("remote override exception: " + ro.error);

    RemoteList::Item::Ptr item(new RemoteList::Item());
    if (!ro.ip.empty())
        item->set_ip_addr(IP::Addr::from_string(ro.ip, title));
    // An answer with only an IP uses that text as host too. With only a host, the item's address
    // stays unset.
    if (ro.host.empty())
        ro.host = ro.ip;
    HostPort::validate_host(ro.host, title);
    HostPort::validate_port(ro.port, title);
    item->host = ro.host;
    item->port = ro.port;
    item->protocol = Protocol::parse(ro.proto, Protocol::SUFFIX_CLIENT, title.c_str());
    return item;
}

MyClockTick::MyClockTick(asio::io_context& io_context, VPNClient* parent, unsigned int period_ms)
    : timer_(io_context), parent_(parent), period_(Time::Duration::milliseconds(period_ms))
{}

void MyClockTick::schedule()
{
    timer_.expires_after(ClientProto::Clock::duration(period_.raw()));
    // Each wait carries its own number, which tick compares with the latest one.
    const std::uint64_t serial = ++serial_;
    timer_.async_wait([this, serial](const std::error_code& error) { tick(serial, error); });
}

void MyClockTick::cancel()
{
    // Cancelling the timer cannot recall a handler that is already queued, which then runs without
    // an error. Raising the number catches it: a wait started as 5 finds 6 and returns.
    ++serial_;
    timer_.cancel();
}

void MyClockTick::tick(std::uint64_t serial, const std::error_code& error)
{
    // Look at the error first: after a cancel by our destructor, this is gone.
    if (error || serial != serial_ || !parent_)
        return;
    try
    {
        parent_->clock_tick();
    }
    catch (...)
    {
        // The application's tick must not end the connection.
    }
    // Armed again only after the tick has finished, so ticks do not overlap and the period runs
    // from the end of one to the next. This is reached after an exception too.
    schedule();
}

} // namespace quor::ClientAPI
