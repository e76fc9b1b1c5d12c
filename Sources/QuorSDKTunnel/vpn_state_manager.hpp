// Pausing and resuming a running tunnel without ending its connection, and the stored
// network settings a resume puts back.
//
//   pause:  paused := true, the pending automatic resume is replaced, empty settings
//           (no addresses, routes or DNS) go to the system, a new automatic resume is
//           scheduled on the main queue after the interval;
//   resume: paused := false, the automatic resume is dropped, the stored settings go
//           back to the system (none stored: every setting is removed).
//
// The stored settings are the last ones applied that carried DNS settings: the settings
// setter of every packet-tunnel provider first runs the stored-settings step below once a
// provider module has exchanged it in (the empty pause settings carry no DNS settings and
// so are never stored).
//
// The paused flag and the pending automatic resume are read with synchronous work and
// written with synchronous barrier work on one concurrent queue: pauses and resumes
// arrive on the system's queue, automatic resumes on the main queue. Claiming a resume
// tests and clears the flag in one barrier step, so that an automatic and a manual resume
// racing each other resume once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Dispatch/dispatch.hpp"
#include "platform/NetworkExtension/ne_provider.hpp"

namespace quor {

class VPNStateManagerDelegate
{
  public:
    virtual ~VPNStateManagerDelegate() = default;
    // The automatic resume is due and has been claimed (the manager is no longer paused).
    virtual void didTriggerAutoResume() = 0;
};

// --- the stored-settings step of the settings setter

// Stores settings that carry DNS settings, then hands the settings on to the platform's
// setter (through the selector's slot, which after the exchange holds the platform's
// implementation).
void swizzled_setTunnelNetworkSettings(platform::NEPacketTunnelProvider& self,
                                       platform::NEPacketTunnelNetworkSettingsPtr settings,
                                       std::function<void(platform::NSErrorPtr)> completionHandler);
platform::NEPacketTunnelNetworkSettingsPtr getStoredTunnelNetworkSettings(const platform::NEPacketTunnelProvider& self);

// Adds the stored-settings step to the provider class and exchanges it with the settings
// setter, at the first call in the process only; later calls change nothing. True when
// the exchange is in force.
bool exchangeTunnelNetworkSettingsSetter();
// Test hook: forgets that the exchange was made (the platform's slots are reset apart).
void resetTunnelNetworkSettingsExchangeForTesting();

class VPNStateManager : public std::enable_shared_from_this<VPNStateManager>
{
  public:
    // Pauses longer than this are cut to it (callers refuse them before; the bound keeps
    // the main queue's deadline arithmetic finite).
    static constexpr double maximumPauseInterval = 7 * 24 * 3600.0;

    static std::shared_ptr<VPNStateManager> make(std::weak_ptr<platform::NEPacketTunnelProvider> tunnelProvider);
    explicit VPNStateManager(std::weak_ptr<platform::NEPacketTunnelProvider> tunnelProvider);
    ~VPNStateManager();

    std::shared_ptr<VPNStateManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<VPNStateManagerDelegate> delegate);

    bool canPause() const;
    bool canResume() const;

    // The completion runs at once, before the empty settings are confirmed.
    void pauseVPN(double interval, std::function<void()> completion);
    // Resumes whether or not the manager was paused. The completion gets nothing on
    // success or the failure text; it is not called when the provider is gone.
    void resumeVPN(std::function<void(std::optional<std::string> error)> completion);

    // Leaves the paused state in one step: true (and the automatic resume dropped) when
    // the manager was paused, false when it was not.
    bool claimResume();
    // The second half of a resume, for a caller that claimed it: re-applies the stored
    // settings as resumeVPN does.
    void reapplyStoredSettings(std::function<void(std::optional<std::string> error)> completion);

  private:
    // The paused flag, read on the state queue.
    bool paused() const;
    bool claimAutoResume(std::uint64_t generation);

    std::shared_ptr<platform::DispatchWorkItem> autoResumeTask_;
    bool isPaused_ = false;
    // Which pause the pending automatic resume belongs to: an automatic resume that was
    // already running when a later pause replaced it must not end that later pause.
    std::uint64_t pauseGeneration_ = 0;
    platform::DispatchQueuePtr stateQueue_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<VPNStateManagerDelegate> delegate_;
    std::weak_ptr<platform::NEPacketTunnelProvider> tunnelProvider_;
};

} // namespace quor
