// The adapter object: connect on a queue of its own, the tunnel settings collected from
// the core's builder calls, the bounded wait for the delegate to apply them, and the
// translation of the core's events, errors and log lines for the delegate.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/Dispatch/dispatch.hpp"
#include "platform/Log/log.hpp"

namespace quor {

namespace {

const ::platform::OSLog& adapter_log()
{
    // Built on the first call; C++ makes the initialization of a local static thread-safe, so any
    // queue may log first.
    static const ::platform::OSLog log("com.quorvpntunnel.adapter", "VPNAdapter");
    return log;
}

// The record of a missing configuration or credentials object: every field empty, zero
// or false.
ClientAPI::Config empty_config()
{
    ClientAPI::Config config;
    config.autologinSessions = false;
    config.defaultKeyDirection = 0;
    return config;
}

// Scans the list from the front and appends only when no element matches, so insertion order is
// kept and the first of two equal items stays. The result tells the caller whether the item was
// added; false means a duplicate, with the list untouched.
template <typename List, typename Same>
bool append_unless_present(List& list, const typename List::value_type& item, Same same)
{
    if (std::any_of(list.begin(), list.end(), [&](const auto& existing) { return same(existing, item); }))
        return false;
    list.push_back(item);
    return true;
}

bool same_ipv4_route(const ::platform::NEIPv4RoutePtr& a, const ::platform::NEIPv4RoutePtr& b)
{
    return a && b && a->destinationAddress == b->destinationAddress
           && a->destinationSubnetMask == b->destinationSubnetMask;
}

bool same_ipv6_route(const ::platform::NEIPv6RoutePtr& a, const ::platform::NEIPv6RoutePtr& b)
{
    return a && b && a->destinationAddress == b->destinationAddress
           && a->destinationNetworkPrefixLength == b->destinationNetworkPrefixLength;
}

bool add_unique_string(std::vector<std::string>& list, const std::string& item)
{
    return append_unless_present(list, item, [](const std::string& a, const std::string& b) { return a == b; });
}

} // namespace

// The answer slot of one settings request. The completion block owns it together with the
// waiting thread, so an answer that comes after the wait has given up lands here, in
// memory that is still alive, and is then ignored.
struct VPNAdapter::SettingsRequest
{
    // Guards the two flags and the error, which the completion may write on one thread while the
    // connection queue reads them on another.
    std::mutex mutex;
    bool answered = false;
    // Set by the waiting side when it gives up. At most one of the two flags ever becomes true, so
    // a request is either answered or abandoned.
    bool abandoned = false;
    ::platform::NSErrorPtr error;
    ::platform::DispatchSemaphore semaphore{0};
};

VPNAdapter::VPNAdapter() = default;

// Construction takes two steps because the client needs a weak pointer to the adapter, and that
// can only be made once a shared_ptr owns it. The pointer is weak so that adapter and client do
// not keep each other alive.
std::shared_ptr<VPNAdapter> VPNAdapter::make()
{
    std::shared_ptr<VPNAdapter> adapter(new VPNAdapter());
    adapter->vpnClient_ = std::make_unique<VPNClient>(std::weak_ptr<VPNClientDelegate>(adapter));
    adapter->packetFlowBridge_ = VPNPacketFlowBridge::make();
    return adapter;
}

VPNAdapter::~VPNAdapter()
{
    // Members are destroyed in reverse order of declaration, which would take the settings builder
    // and the packet bridge away before the client. Resetting the client first means both still
    // exist while it shuts down.
    vpnClient_.reset();
}

// --- class operations

std::shared_ptr<VPNConfigurationEvaluation>
VPNAdapter::evaluateConfigurationError(const std::shared_ptr<const VPNConfiguration>& configuration,
                                       ::platform::NSErrorPtr* error)
{
    const ClientAPI::Config config = configuration ? configuration->config() : empty_config();
    const ClientAPI::EvalConfig eval = ClientAPI::VPNClient::eval_config_static(config);
    if (eval.error)
    {
        // The caller may pass a null error pointer; the failure is then told by the null result
        // alone.
        if (error)
            *error = vpn_errorObjectForAdapterErrorDescriptionMessageFatal(VPNAdapterErrorConfigurationFailure,
                                                                           EVALUATE_FAILED, eval.message, true);
        return nullptr;
    }
    return VPNConfigurationEvaluation::initWithEvalConfig(eval);
}

std::string VPNAdapter::copyright()
{
    return ClientAPI::VPNClient::copyright();
}

std::string VPNAdapter::platform()
{
    return ClientAPI::VPNClient::platform();
}

// --- the provider's side

std::shared_ptr<VPNAdapterDelegate> VPNAdapter::delegate() const
{
    // The weak pointer is turned into a strong one under the lock, and the lock is gone when this
    // returns. Callers therefore invoke the delegate without holding mutex_, so a callback may
    // call sessionName() or setDelegate() without deadlock, and the delegate stays alive for the
    // length of the call.
    const std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}

void VPNAdapter::setDelegate(const std::weak_ptr<VPNAdapterDelegate>& delegate)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}

std::optional<std::string> VPNAdapter::sessionName() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return sessionName_;
}

std::shared_ptr<VPNConfigurationEvaluation>
VPNAdapter::applyConfigurationError(const std::shared_ptr<const VPNConfiguration>& configuration,
                                    ::platform::NSErrorPtr* error)
{
    const ClientAPI::Config config = configuration ? configuration->config() : empty_config();
    // Unlike the static evaluation above, this goes to the adapter's own client, the one that
    // connect() later runs.
    const ClientAPI::EvalConfig eval = vpnClient_->apply_config(config);
    if (eval.error)
    {
        if (error)
            *error = vpn_errorObjectForAdapterErrorDescriptionMessageFatal(VPNAdapterErrorConfigurationFailure,
                                                                           APPLY_FAILED, eval.message, true);
        return nullptr;
    }
    return VPNConfigurationEvaluation::initWithEvalConfig(eval);
}

bool VPNAdapter::provideCredentialsError(const std::shared_ptr<const VPNCredentials>& credentials,
                                         ::platform::NSErrorPtr* error)
{
    // Missing credentials become a default-constructed record, which still goes to the core, so
    // the core's status decides whether that is acceptable.
    ClientAPI::ProvideCreds creds = credentials ? credentials->credentials() : ClientAPI::ProvideCreds();
    // The core keeps credentials of its own: this copy goes as soon as they are made.
    struct WipedCopy
    {
        // A reference, so the destructor wipes the local record itself and not a further copy. The
        // guard is declared after the record and so is destroyed before it, on both returns and
        // also when an exception passes through.
        ClientAPI::ProvideCreds& creds;
        ~WipedCopy() { vpn_wipeCredentials(creds); }
    } const wiped{creds};
    const ClientAPI::Status status = vpnClient_->provide_creds(creds);
    if (status.error)
    {
        if (error)
            *error = vpn_errorObjectForAdapterErrorDescriptionMessageFatal(VPNAdapterErrorCredentialsFailure,
                                                                           CREDENTIALS_FAILED, status.message, true);
        return false;
    }
    return true;
}

void VPNAdapter::connectUsingPacketFlow(const std::shared_ptr<VPNAdapterPacketFlow>& packetFlow)
{
    // This tests only the present moment. The delegate is held weakly and may go away during the
    // connection; later reports are then dropped, and a settings request fails at once.
    if (!delegate())
    {
        ::platform::os_log_error(adapter_log(), DELEGATE_MISSING);
        return;
    }
    // Must come before the task is queued: establishTunnel() uses the bridge on the connection
    // queue, possibly before this method has returned.
    packetFlowBridge_->setPacketFlow(packetFlow);

    // The task holds the adapter until the connection has ended, and its own queue: the
    // queue then goes with the task, on its own thread, without anyone waiting for it.
    auto queue = ::platform::DispatchQueue::make(CONNECTION_QUEUE_LABEL);
    queue->async([self = shared_from_this(), queue]() mutable {
        // Occupies the queue until the connection has ended; the core's callbacks arrive during
        // this call, and its final status is handled after them.
        const ClientAPI::Status status = self->vpnClient_->connect();
        self->handleConnectionStatus(status);
        queue.reset();
    });
}

void VPNAdapter::handleConnectionStatus(const ClientAPI::Status& status)
{
    // A connection that ends without an error produces no report here. Otherwise the status name
    // selects the code, so "AUTH_FAILED" gives 50 and a name missing from the table gives the
    // unknown error; either way the report is fatal.
    if (!status.error)
        return;
    reportError(vpn_errorObjectForAdapterErrorDescriptionMessageFatal(vpn_adapterErrorByName(status.status),
                                                                      CONNECT_FAILED, status.message, true));
}

// --- any thread

void VPNAdapter::disconnect()
{
    vpnClient_->stop();
}

void VPNAdapter::pauseWithReason(const std::optional<std::string>& reason)
{
    // The core takes a plain string, so an absent reason is passed as an empty one.
    vpnClient_->pause(reason.value_or(std::string()));
}

void VPNAdapter::resume()
{
    vpnClient_->resume();
}

void VPNAdapter::reconnectAfterTimeInterval(double timeInterval)
{
    vpnClient_->reconnect(reconnectDelaySeconds(timeInterval));
}

// Converting a double that does not fit an int is undefined, so the range is checked
// before the conversion.
int VPNAdapter::reconnectDelaySeconds(double timeInterval)
{
    // Every ordered comparison with NaN is false, so without this test NaN would slip past both
    // range checks and reach the cast.
    if (std::isnan(timeInterval))
        return 0;
    // Drops the fraction toward zero: 2.9 becomes 2, and -0.5 becomes 0.
    const double t = std::trunc(timeInterval);
    // A double holds both int limits exactly, so these comparisons do not round. An interval of
    // 1e12 gives 2147483647, and the infinities end at the matching limit.
    if (t >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (t <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(t);
}

std::shared_ptr<VPNConnectionInfo> VPNAdapter::connectionInformation() const
{
    const ClientAPI::ConnectionInfo info = vpnClient_->connection_info();
    if (!info.defined)
        return nullptr;
    return std::make_shared<VPNConnectionInfo>(info);
}

std::shared_ptr<VPNInterfaceStats> VPNAdapter::interfaceStatistics() const
{
    return std::make_shared<VPNInterfaceStats>(vpnClient_->tun_stats());
}

std::shared_ptr<VPNSessionToken> VPNAdapter::sessionToken() const
{
    ClientAPI::SessionToken token;
    // The token is filled in through the reference and is used only when the core returns true.
    if (!vpnClient_->session_token(token))
        return nullptr;
    return std::make_shared<VPNSessionToken>(token);
}

std::shared_ptr<VPNTransportStats> VPNAdapter::transportStatistics() const
{
    return std::make_shared<VPNTransportStats>(vpnClient_->transport_stats());
}

// --- what the core client reports, on the connection queue

void VPNAdapter::reportError(const ::platform::NSErrorPtr& error)
{
    if (auto d = delegate())
        d->vpnAdapterHandleError(*this, error);
}

// Creates the builder on first use, so after resetSettings() the next setting starts from a fresh
// one. It takes no lock and must be called only on the connection queue.
VPNNetworkSettingsBuilder& VPNAdapter::networkSettingsBuilder()
{
    if (!networkSettingsBuilder_)
        networkSettingsBuilder_ = std::make_unique<VPNNetworkSettingsBuilder>();
    return *networkSettingsBuilder_;
}

bool VPNAdapter::setRemoteAddress(const std::string& address)
{
    networkSettingsBuilder().setRemoteAddress(address);
    return true;
}

bool VPNAdapter::addIPV4AddressSubnetMaskGateway(const std::string& address, const std::string& subnetMask,
                                                 const std::optional<std::string>& gateway)
{
    VPNNetworkSettingsBuilder& b = networkSettingsBuilder();
    // Replaces the earlier gateway even when none is given, so a second address without a gateway
    // clears it for the routes that follow.
    b.setIpv4DefaultGateway(gateway);
    // Address and mask are appended together, so entry i of one list belongs to entry i of the
    // other. Anything that adds to one must add to the other.
    b.ipv4LocalAddresses().push_back(address);
    b.ipv4SubnetMasks().push_back(subnetMask);
    return true;
}

bool VPNAdapter::addIPV6AddressPrefixLengthGateway(const std::string& address, std::int64_t prefixLength,
                                                   const std::optional<std::string>& gateway)
{
    VPNNetworkSettingsBuilder& b = networkSettingsBuilder();
    b.setIpv6DefaultGateway(gateway);
    b.ipv6LocalAddresses().push_back(address);
    b.ipv6NetworkPrefixLengths().push_back(prefixLength);
    return true;
}

// A route goes through the gateway of the last address of its family added before it;
// the route given is changed even when it is then refused as a duplicate.
bool VPNAdapter::addIPV4Route(const ::platform::NEIPv4RoutePtr& route)
{
    if (!route)
        return false;
    VPNNetworkSettingsBuilder& b = networkSettingsBuilder();
    route->gatewayAddress = b.ipv4DefaultGateway();
    // Since the comparison ignores the gateway, the same destination offered again after a gateway
    // change is refused, not listed twice.
    return append_unless_present(b.ipv4IncludedRoutes(), route, same_ipv4_route);
}

bool VPNAdapter::addIPV6Route(const ::platform::NEIPv6RoutePtr& route)
{
    if (!route)
        return false;
    VPNNetworkSettingsBuilder& b = networkSettingsBuilder();
    route->gatewayAddress = b.ipv6DefaultGateway();
    return append_unless_present(b.ipv6IncludedRoutes(), route, same_ipv6_route);
}

bool VPNAdapter::excludeIPV4Route(const ::platform::NEIPv4RoutePtr& route)
{
    // Excluded routes get no gateway from the builder. They are compared only with other excluded
    // routes, so a route may stand in both the included and the excluded list.
    return route && append_unless_present(networkSettingsBuilder().ipv4ExcludedRoutes(), route, same_ipv4_route);
}

bool VPNAdapter::excludeIPV6Route(const ::platform::NEIPv6RoutePtr& route)
{
    return route && append_unless_present(networkSettingsBuilder().ipv6ExcludedRoutes(), route, same_ipv6_route);
}

bool VPNAdapter::addDNS(const std::string& dns)
{
    // Comparison is by exact text, as for search domains and bypass hosts: "Example.com" and
    // "example.com" would count as two entries.
    return add_unique_string(networkSettingsBuilder().dnsServers(), dns);
}

bool VPNAdapter::addSearchDomain(const std::string& domain)
{
    return add_unique_string(networkSettingsBuilder().searchDomains(), domain);
}

bool VPNAdapter::setMTU(std::int64_t mtu)
{
    // The value is stored as it comes, and a later call replaces it.
    networkSettingsBuilder().setMtu(mtu);
    return true;
}

bool VPNAdapter::setSessionName(const std::string& name)
{
    // Other threads read the name through sessionName(), so it needs the lock that the builder's
    // settings do without.
    const std::lock_guard<std::mutex> lock(mutex_);
    sessionName_ = name;
    return true;
}

bool VPNAdapter::addProxyBypassHost(const std::string& bypassHost)
{
    return add_unique_string(networkSettingsBuilder().proxyExceptionList(), bypassHost);
}

bool VPNAdapter::setProxyAutoConfigurationURL(const ::platform::NSURL& url)
{
    VPNNetworkSettingsBuilder& b = networkSettingsBuilder();
    b.setAutoProxyConfigurationEnabled(true);
    b.setProxyAutoConfigurationURL(url);
    return true;
}

bool VPNAdapter::setProxyServerProtocol(const ::platform::NEProxyServer& server, VPNProxyServerProtocol protocol)
{
    VPNNetworkSettingsBuilder& b = networkSettingsBuilder();
    // HTTP and HTTPS have separate slots, so setting one leaves the other alone, while a second
    // server for the same protocol replaces the first.
    switch (protocol)
    {
    case VPNProxyServerProtocol::HTTPS:
        b.setHttpsProxyServerEnabled(true);
        b.setHttpsProxyServer(server);
        break;
    case VPNProxyServerProtocol::HTTP:
        b.setHttpProxyServerEnabled(true);
        b.setHttpProxyServer(server);
        break;
    }
    return true;
}

// The result has three states: no value means nobody answered, a value holding nullptr means
// success, and a value holding an error means the delegate refused. Callers must test the optional
// before the pointer inside it.
std::optional<::platform::NSErrorPtr> VPNAdapter::requestSettings(::platform::NEPacketTunnelNetworkSettingsPtr settings)
{
    auto d = delegate();
    if (!d)
        return std::nullopt;

    auto request = std::make_shared<SettingsRequest>();
    // The delegate may answer before this call returns. The signal is then counted by the
    // semaphore and the wait below returns at once, so no answer is lost.
    d->vpnAdapterConfigureTunnelWithNetworkSettingsCompletionHandler(
        *this, std::move(settings), [request](::platform::NSErrorPtr error) {
            const std::lock_guard<std::mutex> lock(request->mutex);
            // One answer counts; one that comes after the wait gave up is dropped.
            if (request->answered || request->abandoned)
                return;
            request->answered = true;
            request->error = std::move(error);
            request->semaphore.signal();
        });
    // Gives up the strong reference before the wait, so that the adapter does not keep the
    // delegate alive for up to 30 seconds.
    d.reset();

    // The outcome of the wait is not looked at; the flag read under the lock decides. An answer
    // that slips in between the timeout and the lock is thus still accepted.
    request->semaphore.wait(std::chrono::milliseconds(settingsWait_.load()));
    const std::lock_guard<std::mutex> lock(request->mutex);
    if (!request->answered)
    {
        request->abandoned = true;
        return std::nullopt;
    }
    return request->error;
}

// Wraps the delegate's error in one of the adapter's own domain, keeping the original under the
// underlying-error key. The fatal flag is true for both set-up and reset failures.
void VPNAdapter::reportSettingsFailure(const char* description, const ::platform::NSErrorPtr& underlying)
{
    ::platform::NSDictionary userInfo;
    userInfo.insert_or_assign(::platform::NSLocalizedDescriptionKey, ::platform::NSValue(description));
    userInfo.insert_or_assign(::platform::NSUnderlyingErrorKey, ::platform::NSValue(underlying));
    userInfo.insert_or_assign(VPNAdapterErrorFatalKey, ::platform::NSValue(true));
    reportError(::platform::NSError::make(VPNAdapterErrorDomain, VPNAdapterErrorTUNSetupFailed, std::move(userInfo)));
}

// Runs in a fixed order: check and build the settings, have the delegate apply them, set up the
// socket pair, then start reading packets. A failure at any step returns false and skips the rest.
bool VPNAdapter::establishTunnel()
{
    std::string failure;
    ::platform::NEPacketTunnelNetworkSettingsPtr settings = networkSettingsBuilder().networkSettings(&failure);
    if (!settings)
    {
        // A check of the collected settings failed: the core gets no tunnel, and the
        // reason goes where the core's own log lines go.
        ::platform::os_log_error(adapter_log(), failure);
        clientLogMessage(failure + "\n");
        return false;
    }

    const std::optional<::platform::NSErrorPtr> answer = requestSettings(std::move(settings));
    // Without an answer there is no underlying error to attach, so the core learns of the failure
    // from the return value alone.
    if (!answer)
        return false;
    if (*answer)
    {
        reportSettingsFailure(CONFIGURE_TUNNEL_FAILED, *answer);
        return false;
    }

    ::platform::NSErrorPtr error;
    if (!packetFlowBridge_->configureSocketsWithError(&error))
    {
        if (error)
            reportError(error);
        return false;
    }
    // Reading starts last, once the settings are in place and the sockets exist to carry the
    // packets.
    packetFlowBridge_->startReading();
    return true;
}

std::int32_t VPNAdapter::socketHandle()
{
    return packetFlowBridge_->vpnSocket();
}

void VPNAdapter::clientEventNameMessage(const std::string& eventName, const std::optional<std::string>& message)
{
    if (auto d = delegate())
        d->vpnAdapterHandleEvent(*this, vpn_adapterEventByName(eventName), message);
}

void VPNAdapter::clientErrorNameFatalMessage(const std::string& errorName, bool fatal,
                                             const std::optional<std::string>& message)
{
    // The flag picks the description and also travels in the user information. For example,
    // "TUN_ERROR" with fatal false gives code 23 and the non-fatal text.
    reportError(vpn_errorObjectForAdapterErrorDescriptionMessageFatal(
        vpn_adapterErrorByName(errorName), fatal ? FATAL_ERROR_OCCURED : ERROR_OCCURED, message, fatal));
}

void VPNAdapter::clientLogMessage(const std::string& logMessage)
{
    if (auto d = delegate())
        d->vpnAdapterHandleLogMessage(*this, logMessage);
}

void VPNAdapter::tick()
{
    if (auto d = delegate())
        d->vpnAdapterDidReceiveClockTick(*this);
}

void VPNAdapter::resetSettings()
{
    {
        // The lock covers only the session name. The builder is left out of it because it belongs
        // to the connection queue.
        const std::lock_guard<std::mutex> lock(mutex_);
        sessionName_.reset();
    }
    networkSettingsBuilder_.reset();
}

void VPNAdapter::resetTun()
{
    // The sockets are invalidated first, before the delegate is asked, with nullptr, to remove the
    // settings; that request may block for the whole settings wait.
    packetFlowBridge_->invalidateSocketsIfNeeded();
    const std::optional<::platform::NSErrorPtr> answer = requestSettings(nullptr);
    // Only an answer that carries an error is reported. Success, a timeout and a missing delegate
    // all pass silently, and the reset counts as done.
    if (answer && *answer)
        reportSettingsFailure(RESET_TUNNEL_FAILED, *answer);
}

} // namespace quor
