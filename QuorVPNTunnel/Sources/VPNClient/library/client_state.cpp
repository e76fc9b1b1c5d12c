// The client API object's state: attach, the stop relay and the order of teardown.
#include "QuorVPNTunnel/Sources/VPNClient/library/client_state.hpp"

#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli.hpp"

namespace quor::ClientAPI::Private {

ClientState::ClientState() : proto_context_options(new ProtoContextOptions()) {}

ClientState::~ClientState()
{
    stop_scope_local.reset();
    stop_scope_global.reset();

    // Nothing that outlives this point may reach the client object.
    socket_protect.detach_from_parent();
    reconnect_notify.detach_from_parent();
    remote_override.detach_from_parent();
    if (clock_tick)
        clock_tick->detach_from_parent();
    if (stats)
        stats->detach_from_parent();
    if (events)
        events->detach_from_parent();

    session.reset();
    // The tick's timer belongs to the loop and goes first.
    clock_tick.reset();
    if (io_context_owned)
        delete io_context;
    io_context = nullptr;
}

void ClientState::attach(VPNClient* parent, asio::io_context* io_context_arg, Stop* async_stop_global_arg)
{
    if (attach_called)
        throw Exception("ClientState::attach() can only be called once per ClientState instantiation");
    attach_called = true;
    async_stop_global = async_stop_global_arg;
    if (io_context_arg)
    {
        io_context = io_context_arg;
    }
    else
    {
        io_context = new asio::io_context(1); // one thread runs the whole connection
        io_context_owned = true;
    }
    stats.reset(new MySessionStats(parent));
    events.reset(new MyClientEvents(parent));
    socket_protect.set_parent(parent);
    reconnect_notify.set_parent(parent);
    remote_override.set_parent(parent);
}

void ClientState::setup_async_stop_scopes()
{
    // A stop() that came before this point has already been recorded by the relay: the
    // scope made here then runs at once, so the stop is not lost.
    ClientConnect::Ptr connect = session;
    stop_scope_local.reset(
        new AsioStopScope(*io_context, &async_stop_local, [connect]() { connect->graceful_stop(); }));
    stop_scope_global.reset(new AsioStopScope(*io_context, async_stop_global, [this]() { async_stop_local.stop(); }));
}

} // namespace quor::ClientAPI::Private
