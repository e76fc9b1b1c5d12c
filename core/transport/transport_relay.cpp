// The relay factory and its stand-ins.
#include "core/transport/transport_relay.hpp"

#include "core/foundation/exception.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/teardown.hpp"

namespace quor {

// Moves a live transport from one session to the next by changing its parent. The constructor
// parks it under a silent parent, new_transport_client_obj gives it the next session's parent, and
// the destructor stops it if that call never came. The snapshot client copies the old transport's
// endpoint details once, in its constructor, and answers from those copies afterwards.
void TransportRelayFactory::NullParent::transport_error(Error::Type fatal_err, const std::string& err_text)
{
    QUOR_LOG("TransportRelayFactory: Transport Error in null parent: " << Error::name(fatal_err) << " : " << err_text);
}

void TransportRelayFactory::NullParent::proxy_error(Error::Type fatal_err, const std::string& err_text)
{
    QUOR_LOG("TransportRelayFactory: Proxy Error in null parent: " << Error::name(fatal_err) << " : " << err_text);
}

TransportRelayFactory::TransportClientNull::TransportClientNull(const TransportClient& old)
    : endpoint_addr_(old.server_endpoint_addr()), protocol_(old.transport_protocol())
{
    old.server_endpoint_info(host_, port_, proto_, ip_addr_);
}

void TransportRelayFactory::TransportClientNull::server_endpoint_info(std::string& host, std::string& port,
                                                                      std::string& proto, std::string& ip_addr) const
{
    host = host_;
    port = port_;
    proto = proto_;
    ip_addr = ip_addr_;
}

// old_parent must not be null. It is asked one question here and not kept. By the time the body
// runs, the transport parameter has been moved from, so the member is used.
TransportRelayFactory::TransportRelayFactory(asio::io_context& io_context, TransportClient::Ptr transport,
                                             TransportClientParent* old_parent)
    : io_context_(io_context), transport_(std::move(transport)),
      null_parent_(std::make_unique<NullParent>(old_parent->transport_is_vpn_protocol()))
{
    transport_->transport_reparent(null_parent_.get());
}

TransportRelayFactory::~TransportRelayFactory()
{
    if (!taken_)
        run_without_throwing("TransportRelayFactory: stop of the untaken transport", [this] { transport_->stop(); });
    // The parent goes first, then the transport: the transport outlives this factory
    // only when a session took it, and then it has been reparented.
    null_parent_.reset();
    transport_.reset();
}

TransportClient::Ptr TransportRelayFactory::new_transport_client_obj(asio::io_context& io_context,
                                                                     TransportClientParent* parent)
{
    // Checked before anything changes: a refused call leaves the transport with its present parent
    // and still marked untaken.
    if (&io_context != &io_context_)
        throw Exception("TransportRelayFactory: inconsistent io_context");
    transport_->transport_reparent(parent);
    // The factory keeps its own reference as well, so this flag is what tells the destructor to
    // leave the transport running.
    taken_ = true;
    return transport_;
}

} // namespace quor
