// The provider base: what the host set up, and the calls a provider makes that the host
// answers (applying settings, cancelling the tunnel).

#include "platform/NetworkExtension/ne_provider.hpp"

#include "platform/NetworkExtension/ne_extension_host.hpp"

#include <atomic>
#include <mutex>

namespace platform {

namespace {

std::atomic<bool> g_system_extension_mode{false};

} // namespace

void NEProvider::startSystemExtensionMode()
{
    if (g_system_extension_mode.exchange(true))
        return;
    // The system's side, when one is configured to run here.
    NEExtensionHost::attachFromEnvironment();
}

bool NEProvider::systemExtensionModeStarted()
{
    return g_system_extension_mode.load();
}

struct NEPacketTunnelProvider::Impl
{
    mutable std::mutex mutex;
    std::shared_ptr<const NEVPNProtocol> configuration;
    // The platform always gives a provider a flow; a host may replace it.
    NEPacketTunnelFlowPtr flow = NEPacketTunnelFlow::make();
    std::shared_ptr<NEPacketTunnelProviderHost> host;
    std::atomic<bool> reasserting{false};

    std::shared_ptr<NEPacketTunnelProviderHost> current_host() const
    {
        std::lock_guard lock(mutex);
        return host;
    }
};

NEPacketTunnelProvider::NEPacketTunnelProvider() : impl_(std::make_unique<Impl>())
{
}

NEPacketTunnelProvider::~NEPacketTunnelProvider() = default;

std::shared_ptr<const NEVPNProtocol> NEPacketTunnelProvider::protocolConfiguration() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->configuration;
}

NEPacketTunnelFlowPtr NEPacketTunnelProvider::packetFlow() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->flow;
}

void NEPacketTunnelProvider::platformSetTunnelNetworkSettings(NEPacketTunnelNetworkSettingsPtr settings,
                                                      std::function<void(NSErrorPtr)> completionHandler)
{
    // The host is told with no lock held: it may call back into the provider at once.
    const std::shared_ptr<NEPacketTunnelProviderHost> host = impl_->current_host();
    if (!completionHandler)
        completionHandler = [](NSErrorPtr) {};
    if (!host)
    {
        completionHandler(nullptr); // no system side: nothing to apply, nothing failed
        return;
    }
    host->setTunnelNetworkSettings(*this, std::move(settings), std::move(completionHandler));
}

void NEPacketTunnelProvider::cancelTunnelWithError(NSErrorPtr error)
{
    if (const std::shared_ptr<NEPacketTunnelProviderHost> host = impl_->current_host())
        host->cancelTunnelWithError(*this, std::move(error));
}

bool NEPacketTunnelProvider::reasserting() const
{
    return impl_->reasserting.load();
}

void NEPacketTunnelProvider::setReasserting(bool reasserting)
{
    impl_->reasserting.store(reasserting);
}

void NEPacketTunnelProvider::setProtocolConfiguration(std::shared_ptr<const NEVPNProtocol> configuration)
{
    std::lock_guard lock(impl_->mutex);
    impl_->configuration = std::move(configuration);
}

void NEPacketTunnelProvider::setPacketFlow(NEPacketTunnelFlowPtr flow)
{
    std::lock_guard lock(impl_->mutex);
    impl_->flow = std::move(flow);
}

void NEPacketTunnelProvider::setHost(std::shared_ptr<NEPacketTunnelProviderHost> host)
{
    std::lock_guard lock(impl_->mutex);
    impl_->host = std::move(host);
}

} // namespace platform
