// The packet-tunnel provider that runs the VPN. The system starts it with the containing
// app's provider configuration ("ovpn": the profile, "AppGroup", "credentials": a keyed
// archive of {"username", "password"}, optionally "openvpnTimeout"); it drives one adapter
// over the system's packet flow, applies the network settings the adapter asks for,
// completes the start when the connection is up, reacts to the adapter's errors and
// events, answers the app's messages (pause, resume, status) and ends the process on stop.
//
// Three threads meet here: the system's calls, the adapter's connection queue and the
// main queue (automatic resume). The start and stop handlers, the status word and the
// tunnel's run state are kept under one lock; a handler is taken out under it and called
// outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/Foundation/ns_value.hpp"
#include "platform/Log/log.hpp"
#include "platform/NetworkExtension/ne_provider.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_reachability.hpp"
#include "Sources/QuorSDKTunnel/ne_packet_tunnel_flow_conformance.hpp"
#include "Sources/QuorSDKTunnel/vpn_state_manager.hpp"

namespace quor {

// Provider configuration keys the containing app saves.
inline constexpr const char* ProviderConfigurationProfileKey = "ovpn";
inline constexpr const char* ProviderConfigurationAppGroupKey = "AppGroup";
inline constexpr const char* ProviderConfigurationCredentialsKey = "credentials";
inline constexpr const char* ProviderConfigurationTimeoutKey = "openvpnTimeout";
inline constexpr const char* CredentialsUsernameKey = "username";
inline constexpr const char* CredentialsPasswordKey = "password";

class QuorPacketTunnelProvider : public platform::NEPacketTunnelProvider,
                                 public VPNAdapterDelegate,
                                 public VPNStateManagerDelegate
{
  public:
    using ResumeCompletion = std::function<void(const std::optional<platform::NSDictionary>& result)>;

    static constexpr const char* logSubsystem = "com.quorsdktunnel";
    static constexpr const char* logCategory = "Logging";
    static constexpr std::int64_t defaultConnectionTimeout = 30;
    static constexpr std::uint64_t clockTickMilliseconds = 1000;
    // Pauses are refused above this (a week): a longer one is a mistake, and the bound
    // keeps the resume deadline representable.
    static constexpr double maximumPauseSeconds = VPNStateManager::maximumPauseInterval;
    // How long a stop waits for the connection to end before the process ends anyway.
    static constexpr std::chrono::milliseconds defaultStopTimeout = std::chrono::seconds(10);

    // The provider must be shared (the adapter and the state manager hold it weakly).
    static std::shared_ptr<QuorPacketTunnelProvider> make();
    QuorPacketTunnelProvider();
    ~QuorPacketTunnelProvider() override;

    // --- calls the system makes
    void startTunnelWithOptions(const std::optional<platform::NSDictionary>& options,
                                StartCompletion completionHandler) override;
    void stopTunnelWithReason(platform::NEProviderStopReason reason, std::function<void()> completionHandler) override;
    void handleAppMessage(const platform::NSData& messageData, AppMessageCompletion completionHandler) override;
    void sleepWithCompletionHandler(std::function<void()> completionHandler) override;
    void wake() override;

    // --- VPNAdapterDelegate (the adapter's connection queue)
    void vpnAdapterConfigureTunnelWithNetworkSettingsCompletionHandler(
        VPNAdapter& adapter, platform::NEPacketTunnelNetworkSettingsPtr networkSettings,
        SettingsCompletion completionHandler) override;
    void vpnAdapterHandleError(VPNAdapter& adapter, platform::NSErrorPtr error) override;
    void vpnAdapterHandleEvent(VPNAdapter& adapter, VPNAdapterEvent event,
                               const std::optional<std::string>& message) override;
    void vpnAdapterDidReceiveClockTick(VPNAdapter& adapter) override;
    void vpnAdapterHandleLogMessage(VPNAdapter& adapter, const std::string& logMessage) override;

    // --- VPNStateManagerDelegate (the main queue)
    void didTriggerAutoResume() override;

    // --- what the provider holds
    std::shared_ptr<VPNStateManager> vpnStateManager();
    VPNAdapterPtr vpnAdapter();
    const std::shared_ptr<VPNReachability>& vpnReachability() const { return vpnReachability_; }
    std::string vpnStatusString() const;
    // Whether a connection handed to the adapter has not ended yet.
    bool tunnelRunning() const;
    const platform::OSLog& log() const { return log_; }

    // The configuration the last start handed to the adapter (nullptr before).
    std::shared_ptr<const VPNConfiguration> lastConfiguration() const;

    // Test hook: a shorter bound for the stop's wait.
    void setStopTimeoutForTesting(std::chrono::milliseconds timeout);

  protected:
    // The status word, as the events and the pause/resume operations set it.
    void setVpnStatusString(std::string word);

  private:
    // The pause and resume behind the app messages.
    void pauseVPN(std::optional<double> interval);
    // With manualResume the caller has not claimed the resume yet (it is claimed here);
    // an automatic resume was claimed by the state manager before it called.
    void resumeVPN(bool manualResume, ResumeCompletion completionHandler);
    void handleResumeCompletion(bool manualResume, const std::optional<std::string>& error,
                                platform::NSDictionary dictToSend, const ResumeCompletion& completionHandler);

    // The start's configuration check: the profile and credentials, or nothing. The
    // password is wiped when the settings go.
    struct StartSettings
    {
        StartSettings() = default;
        StartSettings(StartSettings&&) = default;
        StartSettings& operator=(StartSettings&&) = default;
        StartSettings(const StartSettings&) = delete;
        StartSettings& operator=(const StartSettings&) = delete;
        ~StartSettings();

        platform::NSData profile;
        std::string username;
        std::string password;
        std::int64_t connectionTimeout = defaultConnectionTimeout;
    };
    std::optional<StartSettings> readProviderConfiguration();
    void stopReachabilityTracking();
    void connectionEnded();
    // Takes a start or stop handler out under the lock, leaving none behind: whoever
    // takes it is the only one to call it.
    template <typename Handler>
    Handler takeHandler(Handler& slot)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(slot, nullptr);
    }

    platform::OSLog log_;
    std::shared_ptr<VPNReachability> vpnReachability_;

    mutable std::mutex mutex_;
    std::condition_variable connectionEndedCondition_;
    std::shared_ptr<VPNStateManager> vpnStateManager_;
    VPNAdapterPtr vpnAdapter_;
    std::shared_ptr<NEPacketTunnelFlowConformance> packetFlow_;
    std::shared_ptr<const VPNConfiguration> lastConfiguration_;
    StartCompletion startHandler_;
    std::function<void()> stopHandler_;
    std::string vpnStatusString_;
    // From the start that handed the connection to the adapter until the connection ended
    // (the DISCONNECTED event, or the adapter's report that connect failed).
    bool tunnelRunning_ = false;
    std::chrono::milliseconds stopTimeout_ = defaultStopTimeout;
};

using QuorPacketTunnelProviderPtr = std::shared_ptr<QuorPacketTunnelProvider>;

} // namespace quor
