// The adapter: the one object through which the packet-tunnel provider drives the client
// core. The provider applies a configuration and credentials, then asks it to connect over
// a packet flow; the connection runs on a serial queue of its own, and everything the core
// does comes back through the delegate: network settings to apply, errors, events, log
// lines and clock ticks, all on that connection queue.
//
// While the core sets a tunnel up the adapter collects the settings in a network settings
// builder; when the core asks for the tunnel it has the delegate apply them, waits for the
// answer (bounded), and lends the core one end of the packet bridge's socket pair.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Foundation/ns_error.hpp"
#include "platform/NetworkExtension/ne_settings.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_error.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter_packet_flow.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_client.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_configuration.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_configuration_evaluation.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_credentials.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_network_settings_builder.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_packet_flow_bridge.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_statistics.hpp"

namespace quor {

class VPNAdapter;

// What the adapter's user implements. Every call comes on the adapter's connection queue.
class VPNAdapterDelegate
{
  public:
    using SettingsCompletion = std::function<void(platform::NSErrorPtr error)>;

    virtual ~VPNAdapterDelegate() = default;

    // Apply these settings to the virtual interface (nullptr: remove the current ones),
    // then call the completion once, with nullptr on success or the error, from any
    // thread, before or after returning. The adapter waits for it for a bounded time.
    virtual void vpnAdapterConfigureTunnelWithNetworkSettingsCompletionHandler(
        VPNAdapter& adapter, platform::NEPacketTunnelNetworkSettingsPtr networkSettings,
        SettingsCompletion completionHandler) = 0;
    // An error of VPNAdapterErrorDomain, with the fatal flag in its user information.
    virtual void vpnAdapterHandleError(VPNAdapter& adapter, platform::NSErrorPtr error) = 0;
    virtual void vpnAdapterHandleEvent(VPNAdapter& adapter, VPNAdapterEvent event,
                                       const std::optional<std::string>& message) = 0;
    // Optional: every log line of the core.
    virtual void vpnAdapterHandleLogMessage(VPNAdapter& adapter, const std::string& logMessage)
    {
        (void)adapter;
        (void)logMessage;
    }
    // Optional: every clock tick of the core.
    virtual void vpnAdapterDidReceiveClockTick(VPNAdapter& adapter) { (void)adapter; }
};

class VPNAdapter : public VPNClientDelegate, public std::enable_shared_from_this<VPNAdapter>
{
  public:
    // How long the connection waits for the delegate to apply or remove settings.
    static constexpr std::chrono::milliseconds SETTINGS_WAIT = std::chrono::seconds(30);
    // Label of the serial queue each connect runs on.
    static constexpr const char* CONNECTION_QUEUE_LABEL = "com.quorvpntunnel.adapter.connection";

    static constexpr const char* EVALUATE_FAILED = "Failed to evaluate VPN configuration.";
    static constexpr const char* APPLY_FAILED = "Failed to apply VPN configuration.";
    static constexpr const char* CREDENTIALS_FAILED = "Failed to provide VPN credentials.";
    static constexpr const char* CONNECT_FAILED = "Failed to establish connection with VPN server.";
    static constexpr const char* FATAL_ERROR_OCCURED = "VPN fatal error occured";
    static constexpr const char* ERROR_OCCURED = "VPN error occured";
    static constexpr const char* CONFIGURE_TUNNEL_FAILED =
        "Failed to configure tunnel using provided settings. Check underlying error for more details.";
    static constexpr const char* RESET_TUNNEL_FAILED = "Failed to reset tunnel. Check underlying error for more details.";
    static constexpr const char* DELEGATE_MISSING =
        "delegate property shouldn't be nil, set it before trying to establish connection.";

    // init: the adapter with its core client and packet bridge, and no delegate.
    static std::shared_ptr<VPNAdapter> make();
    ~VPNAdapter() override;
    VPNAdapter(const VPNAdapter&) = delete;
    VPNAdapter& operator=(const VPNAdapter&) = delete;

    // --- without an adapter
    // Evaluates a profile without a client object; nullptr and a code-1 error on failure.
    static std::shared_ptr<VPNConfigurationEvaluation>
    evaluateConfigurationError(const std::shared_ptr<const VPNConfiguration>& configuration,
                               ::platform::NSErrorPtr* error);
    static std::string copyright();

    // --- the provider's thread
    std::shared_ptr<VPNAdapterDelegate> delegate() const;
    void setDelegate(const std::weak_ptr<VPNAdapterDelegate>& delegate);
    // The name the core announced for the tunnel being set up; nil when none.
    std::optional<std::string> sessionName() const;

    std::shared_ptr<VPNConfigurationEvaluation> applyConfigurationError(
        const std::shared_ptr<const VPNConfiguration>& configuration, ::platform::NSErrorPtr* error);
    bool provideCredentialsError(const std::shared_ptr<const VPNCredentials>& credentials,
                                 ::platform::NSErrorPtr* error);
    // Returns at once; the connection runs on a new serial queue and reports through the
    // delegate. Without a delegate nothing starts.
    void connectUsingPacketFlow(const std::shared_ptr<VPNAdapterPacketFlow>& packetFlow);

    // --- any thread
    void disconnect();
    void pauseWithReason(const std::optional<std::string>& reason);
    void resume();
    // After reconnectDelaySeconds(timeInterval) seconds.
    void reconnectAfterTimeInterval(double timeInterval);
    // A time interval as the core's whole seconds: truncated toward zero, kept inside an
    // int, and 0 for a value that is no number.
    static int reconnectDelaySeconds(double timeInterval);
    // Nil before the first connection was established.
    std::shared_ptr<VPNConnectionInfo> connectionInformation() const;
    std::shared_ptr<VPNInterfaceStats> interfaceStatistics() const;
    // Nil when the core has no session token.
    std::shared_ptr<VPNSessionToken> sessionToken() const;
    std::shared_ptr<VPNTransportStats> transportStatistics() const;

    // Test hook: a shorter wait for the delegate's settings answer.
    void setSettingsWaitForTesting(std::chrono::milliseconds wait) { settingsWait_.store(wait.count()); }

    // --- VPNClientDelegate: called by the core client on the connection queue
    bool setRemoteAddress(const std::string& address) override;
    bool addIPV4AddressSubnetMaskGateway(const std::string& address, const std::string& subnetMask,
                                         const std::optional<std::string>& gateway) override;
    bool addIPV6AddressPrefixLengthGateway(const std::string& address, std::int64_t prefixLength,
                                           const std::optional<std::string>& gateway) override;
    bool addIPV4Route(const ::platform::NEIPv4RoutePtr& route) override;
    bool addIPV6Route(const ::platform::NEIPv6RoutePtr& route) override;
    bool excludeIPV4Route(const ::platform::NEIPv4RoutePtr& route) override;
    bool excludeIPV6Route(const ::platform::NEIPv6RoutePtr& route) override;
    bool addDNS(const std::string& dns) override;
    bool addSearchDomain(const std::string& domain) override;
    bool setMTU(std::int64_t mtu) override;
    bool setSessionName(const std::string& name) override;
    bool addProxyBypassHost(const std::string& bypassHost) override;
    bool setProxyAutoConfigurationURL(const ::platform::NSURL& url) override;
    bool setProxyServerProtocol(const ::platform::NEProxyServer& server, VPNProxyServerProtocol protocol) override;
    bool establishTunnel() override;
    std::int32_t socketHandle() override;
    void clientEventNameMessage(const std::string& eventName, const std::optional<std::string>& message) override;
    void clientErrorNameFatalMessage(const std::string& errorName, bool fatal,
                                     const std::optional<std::string>& message) override;
    void clientLogMessage(const std::string& logMessage) override;
    void tick() override;
    void resetSettings() override;
    void resetTun() override;

    // The platform description of the core. Declared last: inside this class the name
    // hides the platform namespace, which the declarations above spell out as ::platform.
    static std::string platform();

  private:
    VPNAdapter();

    struct SettingsRequest;
    // Hands settings (or nullptr) to the delegate and waits, bounded, for its answer.
    // Nothing when no answer came in time (or there is no delegate), else the answer.
    std::optional<::platform::NSErrorPtr> requestSettings(::platform::NEPacketTunnelNetworkSettingsPtr settings);
    void reportError(const ::platform::NSErrorPtr& error);
    void reportSettingsFailure(const char* description, const ::platform::NSErrorPtr& underlying);
    void handleConnectionStatus(const ClientAPI::Status& status);
    VPNNetworkSettingsBuilder& networkSettingsBuilder();

    mutable std::mutex mutex_; // guards delegate_ and sessionName_, which other threads read
    std::weak_ptr<VPNAdapterDelegate> delegate_;
    std::optional<std::string> sessionName_;
    std::unique_ptr<VPNClient> vpnClient_;
    VPNPacketFlowBridgePtr packetFlowBridge_;
    // Touched only on the connection queue.
    std::unique_ptr<VPNNetworkSettingsBuilder> networkSettingsBuilder_;
    std::atomic<std::int64_t> settingsWait_{SETTINGS_WAIT.count()};
};

using VPNAdapterPtr = std::shared_ptr<VPNAdapter>;

} // namespace quor
