// Our stand-in for NetworkExtension's provider classes: the packet-tunnel provider base
// that the system instantiates and calls (start, stop, app messages, sleep, wake), its
// protocol configuration with the containing app's provider configuration, its packet
// flow, and the system-extension start-up. What the system does on the other side (apply
// settings, cancel the tunnel, deliver the calls) is played by a host object that tests
// and the stand-in host program steer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/ns_error.hpp"
#include "platform/Foundation/ns_value.hpp"
#include "platform/NetworkExtension/ne_packet_flow.hpp"
#include "platform/NetworkExtension/ne_settings.hpp"

namespace platform {

class NEVPNProtocol
{
  public:
    virtual ~NEVPNProtocol() = default;
    std::string serverAddress;
};

class NETunnelProviderProtocol : public NEVPNProtocol
{
  public:
    // The containing app's own keys and values; nullopt when it saved none.
    std::optional<NSDictionary> providerConfiguration;
    std::string providerBundleIdentifier;
};

enum class NEProviderStopReason
{
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superceded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
};

class NEProvider
{
  public:
    virtual ~NEProvider() = default;

    // Hands the process over to the system as a system extension. In the stand-in this
    // records that the mode was entered (the host then delivers calls on the main queue).
    static void startSystemExtensionMode();
    static bool systemExtensionModeStarted();

    virtual void sleepWithCompletionHandler(std::function<void()> completionHandler) { completionHandler(); }
    virtual void wake() {}
};

class NEPacketTunnelProvider;

// The system's side of one provider: what it does when the provider applies settings or
// cancels its tunnel. Tests and the stand-in host implement it.
class NEPacketTunnelProviderHost
{
  public:
    virtual ~NEPacketTunnelProviderHost() = default;
    // Apply (settings) or remove (nullptr) the tunnel's network settings; the host calls
    // the completion once, now, later, or never.
    virtual void setTunnelNetworkSettings(NEPacketTunnelProvider& provider,
                                          NEPacketTunnelNetworkSettingsPtr settings,
                                          std::function<void(NSErrorPtr)> completion) = 0;
    virtual void cancelTunnelWithError(NEPacketTunnelProvider& provider, NSErrorPtr error) = 0;
};

class NEPacketTunnelProvider : public NEProvider, public std::enable_shared_from_this<NEPacketTunnelProvider>
{
  public:
    using StartCompletion = std::function<void(NSErrorPtr)>;
    using AppMessageCompletion = std::function<void(std::optional<NSData>)>;

    NEPacketTunnelProvider();
    ~NEPacketTunnelProvider() override;

    // --- calls the system makes
    virtual void startTunnelWithOptions(const std::optional<NSDictionary>& options, StartCompletion completionHandler) = 0;
    virtual void stopTunnelWithReason(NEProviderStopReason reason, std::function<void()> completionHandler) = 0;
    // An empty completion means the app asked for no reply.
    virtual void handleAppMessage(const NSData& messageData, AppMessageCompletion completionHandler)
    {
        (void)messageData;
        if (completionHandler)
            completionHandler(std::nullopt);
    }

    // --- what the provider reads and calls
    std::shared_ptr<const NEVPNProtocol> protocolConfiguration() const;
    NEPacketTunnelFlowPtr packetFlow() const;
    void setTunnelNetworkSettings(NEPacketTunnelNetworkSettingsPtr settings, std::function<void(NSErrorPtr)> completionHandler);
    void cancelTunnelWithError(NSErrorPtr error);
    bool reasserting() const;
    void setReasserting(bool reasserting);

    // --- what the host sets up before the first call
    void setProtocolConfiguration(std::shared_ptr<const NEVPNProtocol> configuration);
    void setPacketFlow(NEPacketTunnelFlowPtr flow);
    void setHost(std::shared_ptr<NEPacketTunnelProviderHost> host);

    // --- the object runtime's dispatch of the settings setter
    // On the platform a module may add an instance method to this class at run time and
    // exchange its implementation with the setter's, so that every message to the setter
    // runs the module's code first. Here each of the two selectors involved dispatches
    // through one process-wide implementation slot: setTunnelNetworkSettings() runs what
    // the "setTunnelNetworkSettings:completionHandler:" slot holds, which is
    // platformSetTunnelNetworkSettings() until an exchange; the
    // "swizzled_setTunnelNetworkSettings:completionHandler:" slot is empty until a module
    // adds its method.
    using SetTunnelNetworkSettingsIMP = void (*)(NEPacketTunnelProvider& self,
                                                 NEPacketTunnelNetworkSettingsPtr settings,
                                                 std::function<void(NSErrorPtr)> completionHandler);
    enum class SettingsSelector
    {
        setTunnelNetworkSettings,
        swizzled_setTunnelNetworkSettings,
    };
    // The implementation bound to a selector now, or nullptr when the class has no such
    // method.
    static SetTunnelNetworkSettingsIMP instanceMethod(SettingsSelector selector);
    // Adds a method for a selector the class does not have yet; false (and no change) when
    // it has one.
    static bool addInstanceMethod(SettingsSelector selector, SetTunnelNetworkSettingsIMP implementation);
    // Swaps the implementations of the two selectors; false (and no change) unless both
    // methods exist.
    static bool exchangeImplementations();
    // Sends the message: runs the implementation bound to the selector (nothing when the
    // class has no such method).
    void sendSetTunnelNetworkSettings(SettingsSelector selector,
                                      NEPacketTunnelNetworkSettingsPtr settings,
                                      std::function<void(NSErrorPtr)> completionHandler);
    // The platform's own setter: hands the settings to the host.
    void platformSetTunnelNetworkSettings(NEPacketTunnelNetworkSettingsPtr settings,
                                          std::function<void(NSErrorPtr)> completionHandler);
    // Test hook: the slots as the process started (no added method, no exchange).
    static void resetInstanceMethodsForTesting();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

using NEPacketTunnelProviderPtr = std::shared_ptr<NEPacketTunnelProvider>;

} // namespace platform
