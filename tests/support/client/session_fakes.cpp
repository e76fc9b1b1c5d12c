// The fakes around a client session.
#include "tests/support/client/session_fakes.hpp"

#include <asio/post.hpp>

#include "core/foundation/exception.hpp"

namespace quor::test {

// ---- FakeTransport

FakeTransport::FakeTransport(asio::io_context& io, TransportClientParent* parent, const TransportScript& script,
                             std::function<void(const Buffer&)> to_server, Journal* journal)
    : io_(io), parent_(parent), script_(script), to_server_(std::move(to_server)), journal_(journal)
{}

void FakeTransport::transport_start()
{
    // Starting twice, or starting after stop(), does nothing, so at most one run of the callbacks
    // is ever posted.
    if (started_ || stopped_)
        return;
    started_ = true;
    // The handler holds its own reference, so the transport outlives the wait in the event loop
    // even if its owner lets go of it first.
    Ptr self(this);
    asio::post(io_, [self] {
        FakeTransport& t = *self;
        if (t.stopped_)
            return;
        if (t.script_.pre_resolve)
            t.parent_->transport_pre_resolve();
        // Each callback can lead the owner to call stop(), so the flag is checked again before the
        // next one. Without this, a stopped transport would go on reporting progress.
        if (t.stopped_)
            return;
        if (t.script_.wait_proxy)
            t.parent_->transport_wait_proxy();
        if (t.stopped_)
            return;
        t.parent_->transport_wait();
        if (t.stopped_)
            return;
        if (t.script_.fail_start)
        {
            // A failing transport stops itself before it tells its owner.
            t.stop();
            if (t.script_.fail_through_proxy)
                t.parent_->proxy_error(t.script_.fail_start->first, t.script_.fail_start->second);
            else
                t.parent_->transport_error(t.script_.fail_start->first, t.script_.fail_start->second);
            return;
        }
        t.parent_->transport_connecting();
    });
}

void FakeTransport::stop()
{
    if (stopped_)
        return;
    // Set before the journal line and the throw: a second stop() then returns quietly, and the
    // journal holds a single "transport:stop" even when the first call threw.
    stopped_ = true;
    if (journal_)
        journal_->add("transport:stop");
    if (script_.throw_on_stop)
        throw Exception("transport stop failed");
}

bool FakeTransport::send(const Buffer& buf)
{
    if (stopped_)
        return false;
    // Counts packets accepted while running, even when no to_server_ is wired up. In that case the
    // packet is dropped but the caller still sees success.
    ++sent;
    if (to_server_)
        to_server_(buf);
    return true;
}

bool FakeTransport::transport_send_const(const Buffer& buf)
{
    return send(buf);
}

bool FakeTransport::transport_send(BufferAllocated& buf)
{
    return send(buf);
}

IP::Addr FakeTransport::server_endpoint_addr() const
{
    return IP::Addr::from_string(script_.addr);
}

void FakeTransport::server_endpoint_info(std::string& host, std::string& port, std::string& proto,
                                         std::string& ip_addr) const
{
    host = script_.host;
    port = script_.port;
    proto = script_.proto;
    ip_addr = script_.addr;
}

void FakeTransport::deliver(BufferAllocated& packet)
{
    // The parent can be null after transport_reparent(), and the packet is then discarded.
    if (!stopped_ && parent_)
        parent_->transport_recv(packet);
}

TransportClient::Ptr FakeTransportFactory::new_transport_client_obj(asio::io_context& io_context,
                                                                    TransportClientParent* parent)
{
    ++made;
    // The transport copies the script as it is now. Later changes to the factory's script reach
    // the next transport; a running one is changed through its own script(). The reference in last
    // keeps the newest transport available to the test after the session drops it.
    last.reset(new FakeTransport(io_context, parent, script, to_server_, journal_));
    return last;
}

// ---- FakeTun

void FakeTun::tun_start(const OptionList& opt, TransportClient&, CryptoDCSettings&)
{
    if (started_)
        return;
    started_ = true;
    options = opt.render(Option::RENDER_BRACKETS);
    // Unlike the fake transport, these callbacks run inside tun_start itself, so the parent hears
    // of the connection or the error before the call returns.
    parent_.tun_pre_tun_config();
    if (script_.report_route_config)
        parent_.tun_pre_route_config();
    if (script_.fail)
    {
        // Stopping comes before the report, so "tun:stop" precedes whatever the parent's error
        // handling writes to the journal. If throw_on_stop is set too, the exception leaves here
        // and tun_error is not called.
        stop();
        parent_.tun_error(script_.fail->first, script_.fail->second);
        return;
    }
    parent_.tun_connected();
}

void FakeTun::stop()
{
    if (stopped)
        return;
    // As in the transport, the flag goes up before the throw, so a repeated stop() neither throws
    // nor adds a line.
    stopped = true;
    if (journal_)
        journal_->add("tun:stop");
    if (script_.throw_on_stop)
        throw Exception("tunnel teardown failed");
}

void FakeTun::set_disconnect()
{
    disconnect = true;
    if (journal_)
        journal_->add("tun:set_disconnect");
}

bool FakeTun::tun_send(BufferAllocated& buf)
{
    if (stopped)
        return false;
    // The bytes are copied, so the record stays valid when the caller reuses its buffer.
    written.emplace_back(buf.c_data(), buf.c_data() + buf.size());
    if (stats_)
    {
        stats_->inc_stat(SessionStats::TUN_BYTES_OUT, buf.size());
        stats_->inc_stat(SessionStats::TUN_PACKETS_OUT, 1);
    }
    return true;
}

void FakeTun::inject(const std::vector<unsigned char>& packet)
{
    if (stopped)
        return;
    BufferAllocated buf;
    (*frame_)[Frame::CTX_TUN_READ].prepare(buf);
    buf.write(packet.data(), packet.size());
    // The statistics are updated before the packet is handed on, so a parent that reads them in
    // tun_recv finds this packet counted.
    if (stats_)
    {
        stats_->inc_stat(SessionStats::TUN_BYTES_IN, packet.size());
        stats_->inc_stat(SessionStats::TUN_PACKETS_IN, 1);
    }
    parent_.tun_recv(buf);
}

TunClient::Ptr FakeTunFactory::new_tun_client_obj(asio::io_context&, TunClientParent& parent, TransportClient*)
{
    // The tunnel client keeps a reference to the parent, not ownership, so the parent must still
    // exist whenever the test calls inject().
    last.reset(new FakeTun(parent, script, frame_, stats_, journal_));
    return last;
}

// ---- events and owner

void RecordingEvents::add_event(ClientEvent::Base::Ptr event)
{
    // The name is read before the event is moved into the list, since the pointer must not be used
    // after that.
    if (journal_)
        journal_->add(std::string("event:") + event->name());
    events.push_back(std::move(event));
}

std::vector<std::string> RecordingEvents::names() const
{
    std::vector<std::string> out;
    for (const ClientEvent::Base::Ptr& e : events)
        out.emplace_back(e->name());
    return out;
}

std::string RecordingEvents::text_of(const std::string& name) const
{
    // Events are searched in arrival order and the first match wins; count() shows whether the
    // same name came again.
    for (const ClientEvent::Base::Ptr& e : events)
        if (name == e->name())
            return e->render();
    return "<none>";
}

std::size_t RecordingEvents::count(const std::string& name) const
{
    std::size_t n = 0;
    for (const ClientEvent::Base::Ptr& e : events)
        n += name == e->name() ? 1 : 0;
    return n;
}

void RecordingNotify::client_proto_terminate()
{
    ++terminated;
    if (journal_)
        journal_->add("notify:terminate");
    // Runs last, so the hook already sees the raised count and the journal line.
    if (on_terminate)
        on_terminate();
}

void RecordingNotify::client_proto_connected()
{
    ++connected;
    if (journal_)
        journal_->add("notify:connected");
}

void RecordingNotify::client_proto_auth_pending_timeout(int timeout)
{
    auth_pending_timeouts.push_back(timeout);
    if (journal_)
        journal_->add("notify:auth_pending_timeout " + std::to_string(timeout));
}

} // namespace quor::test
