/*
 * Pauses a packet tunnel by giving its provider empty network settings, and resumes it by applying
 * settings remembered from an earlier call. The remembering is done by a replacement settings
 * setter, which attaches them to the provider object itself. Around this, VPNStateManager guards a
 * paused flag, a pause counter and one delayed work item, and a manual or timed resume claims the
 * pause by clearing the flag. A timed resume only claims it here and leaves the reapplying to the
 * delegate.
 */
#include "Sources/QuorSDKTunnel/vpn_state_manager.hpp"

#include <chrono>
#include <cmath>

#include "platform/Log/log.hpp"
#include "platform/ObjC/objc_runtime.hpp"

namespace quor {

namespace {

// The address of this byte is the key of the stored settings among a provider's
// associated objects.
const char tunnelNetworkSettingsKey = 0;

constexpr const char* stateQueueLabel = "com.vpnmanager.stateQueue";
constexpr const char* emptySettingsRemoteAddress = "0.0.0.0";

// Whether the setters are exchanged at present; read and written only with exchangeMutex() held.
bool& exchanged()
{
    static bool value = false;
    return value;
}

std::mutex& exchangeMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

void swizzled_setTunnelNetworkSettings(platform::NEPacketTunnelProvider& self,
                                       platform::NEPacketTunnelNetworkSettingsPtr settings,
                                       std::function<void(platform::NSErrorPtr)> completionHandler)
{
    // Storing has to come first because the call below moves the settings away. The platform's
    // verdict is not known yet, so settings it goes on to refuse are remembered too.
    if (settings && settings->dnsSettings)
        platform::objc_setAssociatedObject(self.weak_from_this(), &tunnelNetworkSettingsKey, settings,
                                           platform::objc_AssociationPolicy::OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    // After the exchange this selector runs the platform's own setter.
    self.sendSetTunnelNetworkSettings(
        platform::NEPacketTunnelProvider::SettingsSelector::swizzled_setTunnelNetworkSettings, std::move(settings),
        std::move(completionHandler));
}

platform::NEPacketTunnelNetworkSettingsPtr getStoredTunnelNetworkSettings(const platform::NEPacketTunnelProvider& self)
{
    // Associated objects are untyped and const, so the casts restore the type under which the
    // setter stored them. With nothing stored the result is null.
    return std::static_pointer_cast<platform::NEPacketTunnelNetworkSettings>(std::const_pointer_cast<void>(
        platform::objc_getAssociatedObject(self.weak_from_this(), &tunnelNetworkSettingsKey)));
}

bool exchangeTunnelNetworkSettingsSetter()
{
    const std::lock_guard<std::mutex> lock(exchangeMutex());
    if (!exchanged())
    {
        using P = platform::NEPacketTunnelProvider;
        // The selector must be on the class before the lookups below, which would otherwise find
        // no method and skip the exchange.
        P::addInstanceMethod(P::SettingsSelector::swizzled_setTunnelNetworkSettings,
                             &swizzled_setTunnelNetworkSettings);
        // Both methods must exist; an exchange made once stays (a second would undo it).
        if (P::instanceMethod(P::SettingsSelector::setTunnelNetworkSettings) != nullptr
            && P::instanceMethod(P::SettingsSelector::swizzled_setTunnelNetworkSettings) != nullptr)
            exchanged() = P::exchangeImplementations();
    }
    return exchanged();
}

void resetTunnelNetworkSettingsExchangeForTesting()
{
    const std::lock_guard<std::mutex> lock(exchangeMutex());
    // Only the flag changes. Unless the slots are reset as well, the next exchange would swap the
    // platform's setter back in.
    exchanged() = false;
}

std::shared_ptr<VPNStateManager> VPNStateManager::make(std::weak_ptr<platform::NEPacketTunnelProvider> tunnelProvider)
{
    return std::make_shared<VPNStateManager>(std::move(tunnelProvider));
}

VPNStateManager::VPNStateManager(std::weak_ptr<platform::NEPacketTunnelProvider> tunnelProvider)
    : stateQueue_(platform::DispatchQueue::make(stateQueueLabel, platform::DispatchQueue::Attributes::concurrent)),
      tunnelProvider_(std::move(tunnelProvider))
{}

VPNStateManager::~VPNStateManager()
{
    // A pending automatic resume would find the manager gone and do nothing; cancelling
    // it lets the main queue drop it at once.
    if (autoResumeTask_)
        autoResumeTask_->cancel();
}

std::shared_ptr<VPNStateManagerDelegate> VPNStateManager::delegate() const
{
    const std::lock_guard<std::mutex> lock(delegateMutex_);
    // The caller gets a strong reference, so the delegate stays alive while in use; null when none
    // is set or it is gone.
    return delegate_.lock();
}

void VPNStateManager::setDelegate(std::weak_ptr<VPNStateManagerDelegate> delegate)
{
    const std::lock_guard<std::mutex> lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

bool VPNStateManager::paused() const
{
    bool value = false;
    // sync returns only after the block has run, so capturing the local by reference is sound.
    // Calling this from inside a barrier block of the same queue would deadlock.
    stateQueue_->sync([&] { value = isPaused_; });
    return value;
}

bool VPNStateManager::canPause() const
{
    // A snapshot that may be stale when the caller acts on it. pauseVPN does not test again: a
    // second pause replaces the first.
    return !paused();
}

bool VPNStateManager::canResume() const
{
    return paused();
}

void VPNStateManager::pauseVPN(double interval, std::function<void()> completion)
{
    // NaN, infinite and negative intervals become 0, making the automatic resume due at once. A
    // value of 700000 is cut below to 604800, seven days in seconds.
    if (!std::isfinite(interval) || interval < 0)
        interval = 0;
    if (interval > maximumPauseInterval)
        interval = maximumPauseInterval;

    std::shared_ptr<platform::DispatchWorkItem> replaced;
    std::shared_ptr<platform::DispatchWorkItem> item;
    const std::weak_ptr<VPNStateManager> weakSelf = weak_from_this();
    stateQueue_->syncBarrier([&] {
        isPaused_ = true;
        const std::uint64_t generation = ++pauseGeneration_;
        replaced = std::move(autoResumeTask_);
        // The item holds the manager weakly: the manager owns the item, so a strong capture would
        // form a cycle and keep the manager alive until the deadline.
        item = std::make_shared<platform::DispatchWorkItem>([weakSelf, generation] {
            const auto self = weakSelf.lock();
            if (!self)
                return;
            // Without a delegate nobody would put the settings back: the pause stays.
            const auto delegate = self->delegate();
            if (!delegate || !self->claimAutoResume(generation))
                return;
            delegate->didTriggerAutoResume();
        });
        // Set in the same barrier step as the flag and the counter, so a resume that finds the
        // manager paused also finds the item to cancel.
        autoResumeTask_ = item;
    });
    if (replaced)
        replaced->cancel();

    auto empty = std::make_shared<platform::NEPacketTunnelNetworkSettings>(emptySettingsRemoteAddress);
    if (const auto provider = tunnelProvider_.lock())
        provider->setTunnelNetworkSettings(empty, [](platform::NSErrorPtr error) {
            // The outcome is only logged: after a failure the manager still counts as paused and
            // the automatic resume stays scheduled.
            if (!error)
                platform::os_log_info(platform::OSLog::defaultLog(), "VPN paused successfully");
            else
                platform::os_log_error(platform::OSLog::defaultLog(),
                                       "Failed to pause VPN: " + error->localizedDescription());
        });

    const auto delay =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval));
    // Scheduled after the empty settings are handed over, so even with an interval of 0 the
    // automatic resume asks for the stored settings second. If a manual resume got in before this
    // line, the item is already cancelled and will not run its block.
    platform::DispatchQueue::main()->asyncAfter(std::chrono::steady_clock::now() + delay, item);
    if (completion)
        completion();
}

void VPNStateManager::resumeVPN(std::function<void(std::optional<std::string> error)> completion)
{
    claimResume();
    reapplyStoredSettings(std::move(completion));
}

bool VPNStateManager::claimResume()
{
    bool wasPaused = false;
    std::shared_ptr<platform::DispatchWorkItem> dropped;
    // Barrier blocks run one at a time: of two simultaneous calls the first returns true, and the
    // second finds the flag cleared and no task left.
    stateQueue_->syncBarrier([&] {
        wasPaused = isPaused_;
        isPaused_ = false;
        dropped = std::move(autoResumeTask_);
    });
    if (dropped)
        dropped->cancel();
    return wasPaused;
}

bool VPNStateManager::claimAutoResume(std::uint64_t generation)
{
    bool claimed = false;
    stateQueue_->syncBarrier([&] {
        // Say pause 1 made its item with generation 1, and pause 2 raises the counter to 2 while
        // that item is already running, too late to cancel. The item then compares 1 with 2,
        // claims nothing, and the second pause stands.
        if (isPaused_ && generation == pauseGeneration_)
        {
            isPaused_ = false;
            // With matching generations this is the item running now, so it is released without a
            // cancel.
            autoResumeTask_.reset();
            claimed = true;
        }
    });
    return claimed;
}

void VPNStateManager::reapplyStoredSettings(std::function<void(std::optional<std::string> error)> completion)
{
    const auto provider = tunnelProvider_.lock();
    if (!provider)
        return;
    // With the exchange in force this call passes through the storing step too, which just stores
    // the same object again.
    provider->setTunnelNetworkSettings(
        getStoredTunnelNetworkSettings(*provider), [completion = std::move(completion)](platform::NSErrorPtr error) {
            if (!error)
            {
                platform::os_log_info(platform::OSLog::defaultLog(), "VPN resumed successfully");
                if (completion)
                    completion(std::nullopt);
                return;
            }
            const std::string text = "Failed to resume VPN with error: " + error->localizedDescription();
            platform::os_log_error(platform::OSLog::defaultLog(), text);
            if (completion)
                completion(text);
        });
}

} // namespace quor
