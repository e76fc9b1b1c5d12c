/*
 * Turns the system's reachability flags into a status that can be asked for at once or delivered
 * on change. A probe holds a system reference for one fixed address and maps its flags to a
 * status; Reachability combines the probes it was built with. For changes,
 * startTrackingWithCallback() stores the block and queues the scheduling; the system then enters
 * at callback(), and the event handler reads the flags anew and passes the status through the
 * owner to the block. The tracker has its own probe, apart from the two that reachabilityStatus()
 * asks, and must be cancelled before it dies, since the system holds a bare pointer to it.
 */
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_reachability.hpp"

#include <arpa/inet.h>

#include "platform/Dispatch/dispatch.hpp"

namespace quor {

namespace {

constexpr std::uint32_t internetProbeAddress = 0x00000000;  // 0.0.0.0
constexpr std::uint32_t linkLocalProbeAddress = 0xA9FE0000; // 169.254.0.0

// The socket structure wants network byte order, so 0xA9FE0000 goes in as the bytes 169, 254, 0, 0
// whatever the machine's own order. The port and the padding stay zero.
sockaddr_in ipv4(std::uint32_t hostOrder)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrder);
    return a;
}

bool has(platform::SCNetworkReachabilityFlags flags, platform::SCNetworkReachabilityFlags flag)
{
    return (flags & flag) != 0;
}

} // namespace

// --- probes

ReachabilityBase::ReachabilityBase(const sockaddr_in& address)
    : reach(platform::SCNetworkReachabilityCreateWithAddress(nullptr, reinterpret_cast<const sockaddr*>(&address)))
{}

// A missing reference and a failed read both give 0, which both probes' vstatus() turn into
// NotReachable, so callers need no separate error path.
platform::SCNetworkReachabilityFlags ReachabilityBase::flags() const
{
    platform::SCNetworkReachabilityFlags f = 0;
    if (!reach.defined() || !platform::SCNetworkReachabilityGetFlags(reach(), &f))
        return 0;
    return f;
}

std::string ReachabilityBase::to_string() const
{
    return to_string(flags());
}

// The status and the letters come from the same flags value, so one line of output cannot
// contradict itself even if the network changes meanwhile.
std::string ReachabilityBase::to_string(platform::SCNetworkReachabilityFlags f) const
{
    std::string type;
    switch (vtype())
    {
    case Internet: type = "Internet"; break;
    case WiFi: type = "WiFi"; break;
    default: type = "Type???"; break;
    }
    return type + ":" + status_string(vstatus(f)) + "/" + render_flags(f);
}

std::string ReachabilityBase::status_string(int status)
{
    switch (status)
    {
    case NotReachable: return "NotReachable";
    case ReachableViaWiFi: return "ReachableViaWiFi";
    case ReachableViaWWAN: return "ReachableViaWWAN";
    default: return "ReachableVia???";
    }
}

// Fixed layout: a constant dash, R, a space, then seven positions in the order t c C i D l d, a
// dash marking a clear flag. Reachable plus ConnectionRequired gives "-R -c-----"; no flags give
// "-- -------".
std::string ReachabilityBase::render_flags(platform::SCNetworkReachabilityFlags f)
{
    using namespace platform;
    std::string r;
    r += '-';
    r += has(f, kSCNetworkReachabilityFlagsReachable) ? 'R' : '-';
    r += ' ';
    r += has(f, kSCNetworkReachabilityFlagsTransientConnection) ? 't' : '-';
    r += has(f, kSCNetworkReachabilityFlagsConnectionRequired) ? 'c' : '-';
    r += has(f, kSCNetworkReachabilityFlagsConnectionOnTraffic) ? 'C' : '-';
    r += has(f, kSCNetworkReachabilityFlagsInterventionRequired) ? 'i' : '-';
    r += has(f, kSCNetworkReachabilityFlagsConnectionOnDemand) ? 'D' : '-';
    r += has(f, kSCNetworkReachabilityFlagsIsLocalAddress) ? 'l' : '-';
    r += has(f, kSCNetworkReachabilityFlagsIsDirect) ? 'd' : '-';
    return r;
}

ReachabilityViaInternet::ReachabilityViaInternet() : ReachabilityBase(ipv4(internetProbeAddress)) {}

// ReachableViaWiFi here means reachable over whatever interface, as the flags tested do not tell
// interfaces apart. Reachable alone passes; Reachable with ConnectionRequired does not, because a
// connection would have to be set up first.
ReachabilityBase::Status ReachabilityViaInternet::vstatus(platform::SCNetworkReachabilityFlags f) const
{
    using namespace platform;
    if (has(f, kSCNetworkReachabilityFlagsReachable) && !has(f, kSCNetworkReachabilityFlagsConnectionRequired))
        return ReachableViaWiFi;
    return NotReachable;
}

ReachabilityViaWiFi::ReachabilityViaWiFi() : ReachabilityBase(ipv4(linkLocalProbeAddress)) {}

// Reachable alone is not enough: the flag can also be set for an address behind a gateway.
// IsDirect adds that the link-local network is on an attached interface.
ReachabilityBase::Status ReachabilityViaWiFi::vstatus(platform::SCNetworkReachabilityFlags f) const
{
    using namespace platform;
    if (has(f, kSCNetworkReachabilityFlagsReachable) && has(f, kSCNetworkReachabilityFlagsIsDirect))
        return ReachableViaWiFi;
    return NotReachable;
}

// --- the pair

Reachability::Reachability(bool enable_internet, bool enable_wifi)
{
    if (enable_internet)
        internet = std::make_unique<ReachabilityViaInternet>();
    if (enable_wifi)
        wifi = std::make_unique<ReachabilityViaWiFi>();
}

ReachabilityBase::Status Reachability::reachable() const
{
    if (reachableViaWiFi())
        return ReachabilityBase::ReachableViaWiFi;
    if (reachableViaCellular())
        return ReachabilityBase::ReachableViaWWAN;
    return ReachabilityBase::NotReachable;
}

// With both probes, both must agree: the internet probe cannot identify WiFi by itself, and the
// link-local probe says nothing about a way out. With one probe, its answer alone decides; with
// none, the result is false.
bool Reachability::reachableViaWiFi() const
{
    if (internet && wifi)
    {
        if (internet->status() != ReachabilityBase::ReachableViaWiFi)
            return false;
        return wifi->status() == ReachabilityBase::ReachableViaWiFi;
    }
    if (internet)
        return internet->status() == ReachabilityBase::ReachableViaWiFi;
    if (wifi)
        return wifi->status() == ReachabilityBase::ReachableViaWiFi;
    return false;
}

bool Reachability::reachableViaCellular() const
{
    return internet && internet->status() == ReachabilityBase::ReachableViaWWAN;
}

// Any name other than the two known ones, the empty string included, asks for either kind of
// network.
bool Reachability::reachableVia(const std::string& net_type) const
{
    if (net_type == "cellular")
        return reachableViaCellular();
    if (net_type == "wifi")
        return reachableViaWiFi();
    return reachableViaWiFi() || reachableViaCellular();
}

// With both probes and only Reachable set on each, this gives "Internet:ReachableViaWiFi/-R
// ------- WiFi:NotReachable/-R -------".
std::string Reachability::to_string() const
{
    std::string r;
    if (internet)
        r += internet->to_string();
    if (internet && wifi)
        r += ' ';
    if (wifi)
        r += wifi->to_string();
    return r;
}

// --- the tracker

ReachabilityTracker::ReachabilityTracker(bool enable_internet, bool enable_wifi)
    : reachability(enable_internet, enable_wifi)
{}

ReachabilityTracker::~ReachabilityTracker()
{
    reachability_tracker_cancel();
}

void ReachabilityTracker::reachability_tracker_schedule()
{
    if (scheduled_)
        return;
    // Must be set before the probes are scheduled, since schedule() and later cancel() both use
    // it.
    runLoop_ = platform::CFRunLoopGetCurrent();
    if (reachability.internet)
        schedule(*reachability.internet);
    if (reachability.wifi)
        schedule(*reachability.wifi);
    // Set even if a probe could not be scheduled, so a further call does nothing until a cancel
    // clears it.
    scheduled_ = true;
}

void ReachabilityTracker::reachability_tracker_cancel()
{
    if (!scheduled_)
        return;
    if (reachability.internet)
        cancel(*reachability.internet);
    if (reachability.wifi)
        cancel(*reachability.wifi);
    scheduled_ = false;
}

void ReachabilityTracker::schedule(ReachabilityBase& rb)
{
    if (!rb.reach.defined())
        return;
    platform::SCNetworkReachabilityContext context;
    // The callback gets this pointer back as info. It is not counted, which is why the destructor
    // cancels.
    context.info = this;
    // Failures to install or schedule are not reported: the probe then stays silent.
    if (platform::SCNetworkReachabilitySetCallback(rb.reach(), &ReachabilityTracker::callback, &context))
        platform::SCNetworkReachabilityScheduleWithRunLoop(rb.reach(), runLoop_, platform::kCFRunLoopCommonModes);
}

void ReachabilityTracker::cancel(ReachabilityBase& rb)
{
    if (!rb.reach.defined())
        return;
    platform::SCNetworkReachabilityUnscheduleFromRunLoop(rb.reach(), runLoop_, platform::kCFRunLoopCommonModes);
    platform::SCNetworkReachabilitySetCallback(rb.reach(), nullptr, nullptr);
}

void ReachabilityTracker::callback(platform::SCNetworkReachabilityRef target,
                                   platform::SCNetworkReachabilityFlags flags, void* info)
{
    auto* self = static_cast<ReachabilityTracker*>(info);
    if (self == nullptr)
        return;
    const Reachability& r = self->reachability;
    // The reference itself tells which probe fired; a target that belongs to neither is ignored.
    if (r.internet && r.internet->reach() == target)
        self->reachability_tracker_event(*r.internet, flags);
    else if (r.wifi && r.wifi->reach() == target)
        self->reachability_tracker_event(*r.wifi, flags);
}

VPNReachabilityTracker::VPNReachabilityTracker(bool enable_internet, bool enable_wifi, VPNReachability* owner)
    : ReachabilityTracker(enable_internet, enable_wifi), owner_(owner)
{}

void VPNReachabilityTracker::reachability_tracker_event(const ReachabilityBase& rb,
                                                        platform::SCNetworkReachabilityFlags flags)
{
    // The flags of the notification may be stale by now: the probe is asked again.
    (void)flags;
    const int status = rb.vstatus(rb.flags());
    if (status < ReachabilityBase::NotReachable || status > ReachabilityBase::ReachableViaWWAN)
        return;
    // Once the owner's destruction has begun the lock yields null and the event is dropped.
    // Otherwise it keeps the owner, and with it this tracker, alive until the block returns, even
    // if the block releases the last other reference.
    const std::shared_ptr<VPNReachability> owner = owner_ != nullptr ? owner_->weak_from_this().lock() : nullptr;
    if (owner)
        owner->updateReachabilityStatus(VPNReachabilityStatus(status));
}

// --- the object

std::shared_ptr<VPNReachability> VPNReachability::make()
{
    return std::make_shared<VPNReachability>();
}

VPNReachability::VPNReachability()
    : tracker_(std::make_unique<VPNReachabilityTracker>(true, false, this)),
      reachability_(std::make_unique<Reachability>(true, true))
{}

VPNReachability::~VPNReachability()
{
    // The tracker first: its destructor ends the scheduling before its probes go.
    tracker_.reset();
    reachability_.reset();
}

bool VPNReachability::isTracking() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return tracking_;
}

// Reads the probes at the time of the call, so it works whether or not tracking is on.
VPNReachabilityStatus VPNReachability::reachabilityStatus() const
{
    return VPNReachabilityStatus(reachability_->reachable());
}

// A second call while tracking replaces the block; the probes stay scheduled as they are.
void VPNReachability::startTrackingWithCallback(StatusChangedBlock callback)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        reachabilityStatusChangedBlock_ = std::move(callback);
        tracking_ = true;
    }
    // The main queue runs its tasks in order, so a start followed by a stop from one thread takes
    // effect in that order. If the object is gone by then, the task does nothing.
    platform::DispatchQueue::main()->async([weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->tracker_->reachability_tracker_schedule();
    });
}

// The block stays stored, and the probes stay scheduled until the main queue runs the cancel.
void VPNReachability::stopTracking()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        tracking_ = false;
    }
    platform::DispatchQueue::main()->async([weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->tracker_->reachability_tracker_cancel();
    });
}

void VPNReachability::updateReachabilityStatus(VPNReachabilityStatus status)
{
    StatusChangedBlock block;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that it runs without the lock: the block may call isTracking(), stopTracking()
        // or startTrackingWithCallback(), which take the same non-recursive mutex and would
        // otherwise deadlock.
        block = reachabilityStatusChangedBlock_;
    }
    if (block)
        block(status);
}

} // namespace quor
