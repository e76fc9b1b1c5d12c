// The provider's life: start from the provider configuration, the adapter's reports, and
// the stop. App messages, pause and resume are in quor_packet_tunnel_provider_messages.cpp.
#include "Sources/QuorSDKTunnel/quor_packet_tunnel_provider.hpp"

#include <syslog.h>

#include "core/foundation/buffer.hpp"
#include "platform/Darwin/process_exit.hpp"
#include "platform/Foundation/ns_keyed_archiver.hpp"
#include "platform/ObjC/objc_runtime.hpp"

namespace quor {

namespace {

constexpr const char* alreadyStartedDescription = "The tunnel is already started.";
constexpr const char* verbSettingKey = "verb";
constexpr const char* verbSettingValue = "5";

// The error of an unusable provider configuration: code 1 and nothing else.
platform::NSErrorPtr configurationError()
{
    return platform::NSError::make(VPNAdapterErrorDomain, VPNAdapterErrorConfigurationFailure);
}

bool isFatal(const platform::NSError& error)
{
    const platform::NSValue* fatal = platform::lookup(error.userInfo(), VPNAdapterErrorFatalKey);
    const platform::NSNumber* number = fatal != nullptr ? fatal->number() : nullptr;
    return number != nullptr && number->isBool() && number->boolValue();
}

std::optional<std::string> descriptionOf(const platform::NSError& error)
{
    const platform::NSValue* d = platform::lookup(error.userInfo(), platform::NSLocalizedDescriptionKey);
    if (d != nullptr && d->string() != nullptr)
        return *d->string();
    return std::nullopt;
}

} // namespace

std::shared_ptr<QuorPacketTunnelProvider> QuorPacketTunnelProvider::make()
{
    return std::make_shared<QuorPacketTunnelProvider>();
}

QuorPacketTunnelProvider::QuorPacketTunnelProvider()
    : log_(logSubsystem, logCategory), vpnReachability_(VPNReachability::make())
{}

QuorPacketTunnelProvider::~QuorPacketTunnelProvider()
{
    // What the runtime does when an object goes: its associations (the stored network
    // settings) go with it.
    platform::objc_removeAssociatedObjects(static_cast<const platform::NEPacketTunnelProvider*>(this));
}

std::shared_ptr<VPNStateManager> QuorPacketTunnelProvider::vpnStateManager()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    // Made on first use rather than in the constructor: it needs the provider's shared
    // reference, which a constructor does not have yet.
    if (!vpnStateManager_)
    {
        vpnStateManager_ = VPNStateManager::make(std::weak_ptr<platform::NEPacketTunnelProvider>(
            std::static_pointer_cast<platform::NEPacketTunnelProvider>(shared_from_this())));
        // The start sets it again; a provider paused before any start resumes too.
        vpnStateManager_->setDelegate(
            std::shared_ptr<VPNStateManagerDelegate>(shared_from_this(), static_cast<VPNStateManagerDelegate*>(this)));
    }
    return vpnStateManager_;
}

VPNAdapterPtr QuorPacketTunnelProvider::vpnAdapter()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!vpnAdapter_)
    {
        vpnAdapter_ = VPNAdapter::make();
        const std::shared_ptr<VPNAdapterDelegate> self(shared_from_this(), static_cast<VPNAdapterDelegate*>(this));
        vpnAdapter_->setDelegate(self);
    }
    return vpnAdapter_;
}

std::string QuorPacketTunnelProvider::vpnStatusString() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return vpnStatusString_;
}

bool QuorPacketTunnelProvider::tunnelRunning() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return tunnelRunning_;
}

void QuorPacketTunnelProvider::setVpnStatusString(std::string word)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    vpnStatusString_ = std::move(word);
}

std::shared_ptr<const VPNConfiguration> QuorPacketTunnelProvider::lastConfiguration() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return lastConfiguration_;
}

void QuorPacketTunnelProvider::setStopTimeoutForTesting(std::chrono::milliseconds timeout)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    stopTimeout_ = timeout;
}

// --- start

QuorPacketTunnelProvider::StartSettings::~StartSettings()
{
    secure_wipe(password);
}

std::optional<QuorPacketTunnelProvider::StartSettings> QuorPacketTunnelProvider::readProviderConfiguration()
{
    const auto refuse = [this](const std::string& why) -> std::optional<StartSettings> {
        platform::os_log_error(log_, "Unusable provider configuration: " + why);
        return std::nullopt;
    };
    const auto protocol = std::dynamic_pointer_cast<const platform::NETunnelProviderProtocol>(protocolConfiguration());
    if (!protocol)
        return refuse("the protocol configuration is not a tunnel provider's");
    if (!protocol->providerConfiguration || protocol->providerConfiguration->empty())
        return refuse("no provider configuration");
    const platform::NSDictionary& configuration = *protocol->providerConfiguration;

    const platform::NSValue* profile = platform::lookup(configuration, ProviderConfigurationProfileKey);
    if (profile == nullptr || profile->data() == nullptr)
        return refuse("\"ovpn\" is missing or not data");
    const platform::NSValue* appGroup = platform::lookup(configuration, ProviderConfigurationAppGroupKey);
    if (appGroup == nullptr || appGroup->string() == nullptr)
        return refuse("\"AppGroup\" is missing or not a string");
    const platform::NSValue* credentials = platform::lookup(configuration, ProviderConfigurationCredentialsKey);
    if (credentials == nullptr || credentials->data() == nullptr)
        return refuse("\"credentials\" is missing or not data");

    // The archive comes from another program: only a dictionary of strings is decoded,
    // within the unarchiver's limits.
    platform::NSErrorPtr archiveError;
    std::optional<platform::NSValue> root = platform::NSKeyedUnarchiver::unarchivedObjectOfClasses(
        {platform::NSDictionaryClassName, platform::NSStringClassName}, *credentials->data(), &archiveError);
    if (!root)
        return refuse("\"credentials\": "
                      + (archiveError ? archiveError->localizedDescription() : std::string("unreadable")));
    // The decoded archive holds the password, refused or not: it is wiped when it goes,
    // whichever way this returns.
    const platform::WipeContentsOnExit wipeRoot(*root);
    const platform::NSDictionary* pair = root->dictionary();
    if (pair == nullptr)
        return refuse("\"credentials\" does not hold a dictionary");
    const platform::NSValue* username = platform::lookup(*pair, CredentialsUsernameKey);
    const platform::NSValue* password = platform::lookup(*pair, CredentialsPasswordKey);
    if (username == nullptr || username->string() == nullptr || password == nullptr || password->string() == nullptr)
        return refuse("\"credentials\" lacks a string \"username\" or \"password\"");

    StartSettings settings;
    settings.profile = *profile->data();
    settings.username = *username->string();
    // The decoded archive is this function's alone: the password is moved out of it rather
    // than copied (its dictionary was made as an ordinary object, shared as immutable). A
    // short password is copied by the move all the same; the wipe on return takes what the
    // move leaves.
    settings.password = std::move(const_cast<std::string&>(*password->string()));
    const platform::NSValue* timeout = platform::lookup(configuration, ProviderConfigurationTimeoutKey);
    if (timeout != nullptr && timeout->number() != nullptr && timeout->number()->isInteger())
        settings.connectionTimeout = timeout->number()->integerValue();
    return settings;
}

void QuorPacketTunnelProvider::startTunnelWithOptions(const std::optional<platform::NSDictionary>& options,
                                                      StartCompletion completionHandler)
{
    (void)options;
    const auto complete = [&completionHandler](platform::NSErrorPtr error) {
        if (completionHandler)
            completionHandler(std::move(error));
    };

    // One tunnel per provider: a start while one runs (or is starting) is refused, and
    // the running one is left alone.
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (tunnelRunning_)
        {
            platform::os_log_error(log_, alreadyStartedDescription);
            complete(platform::NSError::make(
                VPNAdapterErrorDomain, VPNAdapterErrorConfigurationFailure,
                {{platform::NSLocalizedDescriptionKey, platform::NSValue(alreadyStartedDescription)}}));
            return;
        }
        tunnelRunning_ = true;
    }
    const auto release = [this] {
        const std::lock_guard<std::mutex> lock(mutex_);
        tunnelRunning_ = false;
    };

    std::optional<StartSettings> settings = readProviderConfiguration();
    if (!settings)
    {
        release();
        complete(configurationError());
        return;
    }

    exchangeTunnelNetworkSettingsSetter();
    const auto stateManager = vpnStateManager();
    stateManager->setDelegate(
        std::shared_ptr<VPNStateManagerDelegate>(shared_from_this(), static_cast<VPNStateManagerDelegate*>(this)));

    auto configuration = VPNConfiguration::make();
    configuration->setFileContent(settings->profile);
    configuration->setClockTick(clockTickMilliseconds);
    configuration->setConnectionTimeout(settings->connectionTimeout);
    configuration->setSettings(VPNStringDictionary{{verbSettingKey, verbSettingValue}});
    configuration->setForceCiphersuitesAESCBC(true);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        lastConfiguration_ = configuration;
    }

    const VPNAdapterPtr adapter = vpnAdapter();
    platform::NSErrorPtr error;
    if (!adapter->applyConfigurationError(configuration, &error))
    {
        release();
        complete(error);
        return;
    }
    auto credentials = VPNCredentials::make();
    credentials->setUsername(settings->username);
    credentials->setPassword(std::move(settings->password));
    if (!adapter->provideCredentialsError(credentials, &error))
    {
        release();
        complete(error);
        return;
    }

    std::shared_ptr<NEPacketTunnelFlowConformance> flow;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        startHandler_ = std::move(completionHandler);
        // The adapter's packet bridge holds the flow weakly: the provider keeps it.
        packetFlow_ = std::make_shared<NEPacketTunnelFlowConformance>(packetFlow());
        flow = packetFlow_;
    }
    adapter->connectUsingPacketFlow(flow);
}

// --- stop, sleep, wake

void QuorPacketTunnelProvider::stopTunnelWithReason(platform::NEProviderStopReason reason,
                                                    std::function<void()> completionHandler)
{
    (void)reason;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopHandler_ = std::move(completionHandler);
    }
    stopReachabilityTracking();
    vpnAdapter()->disconnect();

    // The process ends only after the connection has ended (its DISCONNECTED event calls
    // the stop handler) or the bound has passed, and the system has its stop completion
    // either way.
    std::function<void()> handler;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        connectionEndedCondition_.wait_for(lock, stopTimeout_, [this] { return !tunnelRunning_; });
        handler = std::exchange(stopHandler_, nullptr);
    }
    if (handler)
        handler();
    platform::exit(0);
}

void QuorPacketTunnelProvider::sleepWithCompletionHandler(std::function<void()> completionHandler)
{
    if (completionHandler)
        completionHandler();
}

void QuorPacketTunnelProvider::wake() {}

void QuorPacketTunnelProvider::stopReachabilityTracking()
{
    if (vpnReachability_->isTracking())
        vpnReachability_->stopTracking();
}

void QuorPacketTunnelProvider::connectionEnded()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        tunnelRunning_ = false;
    }
    connectionEndedCondition_.notify_all();
}

// --- the adapter's reports

void QuorPacketTunnelProvider::vpnAdapterConfigureTunnelWithNetworkSettingsCompletionHandler(
    VPNAdapter& adapter, platform::NEPacketTunnelNetworkSettingsPtr networkSettings,
    SettingsCompletion completionHandler)
{
    (void)adapter;
    // Sent through the selector, so that the stored-settings step runs first once it is
    // exchanged in.
    setTunnelNetworkSettings(std::move(networkSettings),
                             [completionHandler = std::move(completionHandler)](platform::NSErrorPtr error) {
                                 if (completionHandler)
                                     completionHandler(std::move(error));
                             });
}

void QuorPacketTunnelProvider::vpnAdapterHandleError(VPNAdapter& adapter, platform::NSErrorPtr error)
{
    (void)adapter;
    if (!error || !isFatal(*error))
        return;
    stopReachabilityTracking();
    // The adapter reports a connect that returned with an error this way, after the
    // connection is over.
    if (descriptionOf(*error) == std::string(VPNAdapter::CONNECT_FAILED))
        connectionEnded();
    if (const auto handler = takeHandler(startHandler_))
        handler(error);
    else
        cancelTunnelWithError(error);
}

void QuorPacketTunnelProvider::vpnAdapterHandleEvent(VPNAdapter& adapter, VPNAdapterEvent event,
                                                     const std::optional<std::string>& message)
{
    (void)adapter;
    (void)message;
    // The steps of a connection that is slow to come up go to the log too, so that whoever
    // watches the extension learns what it waits for (fixed texts: never an event's own).
    const auto step = [this](const char* logged, const char* status) {
        platform::os_log_info(log_, logged);
        setVpnStatusString(status);
    };
    switch (event)
    {
    case VPNAdapterEventDisconnected:
    {
        if (const auto handler = takeHandler(stopHandler_))
        {
            stopReachabilityTracking();
            handler();
            setVpnStatusString("DISCONNECTED");
        }
        // Only now may a waiting stop go on to end the process: the stop handler has run.
        connectionEnded();
        return;
    }
    case VPNAdapterEventConnected:
    {
        if (reasserting())
            setReasserting(false);
        if (const auto handler = takeHandler(startHandler_))
        {
            handler(nullptr);
            setVpnStatusString("CONNECTED");
        }
        return;
    }
    case VPNAdapterEventReconnecting:
        setReasserting(true);
        step("Reconnecting to the server", "RECONNECTING");
        return;
    case VPNAdapterEventResolve: step("Resolving the server's address", "RESOLVE"); return;
    case VPNAdapterEventWait: step("Waiting for the server to answer", "WAIT"); return;
    case VPNAdapterEventConnecting: step("The server answered; connecting", "CONNECTING"); return;
    case VPNAdapterEventGetConfig: setVpnStatusString("GETCONFIG"); return;
    case VPNAdapterEventAssignIP: setVpnStatusString("ASSIGNIP"); return;
    case VPNAdapterEventInfo: setVpnStatusString("INFO"); return;
    case VPNAdapterEventPause: setVpnStatusString("PAUSE"); return;
    case VPNAdapterEventResume: setVpnStatusString("RESUME"); return;
    default: setVpnStatusString("DEFAULT"); return;
    }
}

void QuorPacketTunnelProvider::vpnAdapterDidReceiveClockTick(VPNAdapter& adapter)
{
    (void)adapter;
}

void QuorPacketTunnelProvider::vpnAdapterHandleLogMessage(VPNAdapter& adapter, const std::string& logMessage)
{
    (void)adapter;
    // Text, never a format: the line goes out as it is.
    platform::syslog_line(LOG_NOTICE, "VPN " + logMessage);
}

} // namespace quor
