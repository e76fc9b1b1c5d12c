// Bringing a tunnel up through the builder, and the client's side of the packet path.
#include "core/client/tun_builder_client.hpp"

#include <exception>

#include "core/foundation/log.hpp"

namespace quor::TunBuilderClient {

namespace {

// Runs the tunnel of one connection attempt. tun_start() obtains a descriptor, from the kept
// tunnel if it still fits or else from the platform builder, wraps it in the packet I/O object and
// reports to the parent. Sending and write holding are then passed on to that object, and have no
// effect while there is none. The address getters read the state left by the configuration or by
// the kept tunnel, giving an empty string for an unset address.
std::string printed_if_specified(const IP::Addr& addr)
{
    return addr.specified() ? addr.to_string() : std::string();
}

} // namespace

TunClient::Ptr ClientConfig::new_tun_client_obj(asio::io_context& io_context, TunClientParent& parent, TransportClient*)
{
    return TunClient::Ptr(new Client(io_context, this, parent));
}

void ClientConfig::finalize(bool disconnected)
{
    // After false the record stays here, so the next attempt's client can find the kept tunnel.
    if (disconnected)
        tun_persist.reset();
}

Client::Client(asio::io_context& io_context, ClientConfig* config, TunClientParent& parent)
    : io_context_(io_context), config_(config), parent_(parent), state_(new TunProp::State())
{}

Client::~Client()
{
    // Pending waits can keep the I/O object alive longer than this client, to which it has a bare
    // pointer; halting it keeps them from calling a destroyed client.
    stop();
}

void Client::tun_start(const OptionList& opt, TransportClient& transport, CryptoDCSettings&)
{
    // stop() leaves impl_ set, so a client that once ran cannot be started again.
    if (impl_)
        return;
    halt_ = false;
    try
    {
        start_tunnel(opt, transport);
    }
    catch (const std::exception& e)
    {
        // Has to precede stop(), which drops this pointer; the record may be the shared one, which
        // lives on into the next attempt.
        if (tun_persist_)
        {
            tun_persist_->close_local();
            tun_persist_->forget_descriptor();
        }
        stop();
        parent_.tun_error(Error::TUN_SETUP_FAILED, e.what());
    }
}

void Client::start_tunnel(const OptionList& opt, TransportClient& transport)
{
    if (config_->tun_persist)
        tun_persist_ = config_->tun_persist;
    else
        tun_persist_.reset(new TunPersistTemplate(false, config_->builder));

    // Through an HTTP proxy this is the proxy's address: the one the tunnel must not swallow.
    const IP::Addr server_addr = transport.server_endpoint_addr();

    int fd;
    if (tun_persist_->use_persisted_tun(server_addr, config_->tun_prop, opt))
    {
        // tun_builder_new() and the configuration are skipped on this path, so without the kept
        // state the address getters would have nothing to report.
        if (tun_persist_->state())
            state_ = tun_persist_->state();
        fd = tun_persist_->tun_fd();
        QUOR_LOG("TunPersist: reused tun context");
        if (config_->builder)
            config_->builder->tun_builder_establish_lite();
    }
    else
    {
        TunBuilderBase* builder = config_->builder;
        if (!builder || !builder->tun_builder_new())
            throw tun_builder_error("tun_builder_new failed");
        parent_.tun_pre_tun_config();
        TunProp::configure_builder(builder, state_.get(), config_->stats.get(), server_addr, config_->tun_prop, opt,
                                   nullptr, false);
        fd = builder->tun_builder_establish();
    }

    // Returns rather than throws: an exception would reach tun_start(), which would report a
    // second error to the parent.
    if (fd < 0)
    {
        parent_.tun_error(Error::TUN_IFACE_CREATE, "cannot acquire tun interface socket");
        return;
    }

    if (tun_persist_->persist_tun_state(fd, state_))
        QUOR_LOG("TunPersist: saving tun context:\n" << tun_persist_->options());

    impl_.reset(new Tun(io_context_, fd, "tun", config_->tun_prefix, this, config_->frame,
                        (*config_->frame)[Frame::CTX_TUN_READ], config_->stats));
    // The wait completes from the event loop, not inside this call, so no packet reaches the
    // parent before tun_connected() below.
    impl_->start_reading();

    parent_.tun_connected();
}

void Client::stop()
{
    if (halt_)
        return;
    halt_ = true;
    if (impl_)
        impl_->stop();
    // Comes after the I/O object has released the descriptor, and gives up just this client's
    // reference; a record also held by the config survives.
    tun_persist_.reset();
}

void Client::set_disconnect()
{
    // Works only before stop(), which clears the pointer.
    if (tun_persist_)
        tun_persist_->set_disconnect();
}

bool Client::tun_send(BufferAllocated& buf)
{
    return impl_ ? impl_->write(buf) : false;
}

void Client::tun_hold_writes()
{
    if (impl_)
        impl_->hold_writes();
}

void Client::tun_release_writes()
{
    if (impl_)
        impl_->release_writes();
}

std::string Client::tun_name() const
{
    return impl_ ? impl_->name() : "UNDEF_TUN";
}

std::string Client::vpn_ip4() const
{
    return printed_if_specified(state_->vpn_ip4_addr);
}

std::string Client::vpn_ip6() const
{
    return printed_if_specified(state_->vpn_ip6_addr);
}

std::string Client::vpn_gw4() const
{
    return printed_if_specified(state_->vpn_ip4_gw);
}

std::string Client::vpn_gw6() const
{
    return printed_if_specified(state_->vpn_ip6_gw);
}

} // namespace quor::TunBuilderClient
