// Whether the machine can reach the network, from the platform's reachability service.
//
//   ReachabilityViaInternet  probes 0.0.0.0: reachable without a connection to set up
//   ReachabilityViaWiFi      probes 169.254.0.0: the link-local network is directly reachable
//   Reachability             one or both probes, combined into one status
//   ReachabilityTracker      schedules its probes' change callbacks on the main run loop
//   VPNReachability          the object the provider holds: a status and, while it
//                            tracks, a block called with every new status
//
// Scheduling, cancelling and every change callback run on the main thread (the main
// queue); the tracking flag changes on the caller's thread when tracking is asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/SystemConfiguration/sc_network_reachability.hpp"

namespace quor {

enum class VPNReachabilityStatus : std::int64_t
{
    NotReachable = 0,
    ReachableViaWiFi = 1,
    ReachableViaWWAN = 2,
};

namespace CF {

// Owns one reference of a platform object and releases it when destroyed.
template <typename T>
class Wrap
{
  public:
    Wrap() = default;
    explicit Wrap(T object) : object_(object) {}
    ~Wrap() { reset(); }
    Wrap(const Wrap&) = delete;
    Wrap& operator=(const Wrap&) = delete;
    Wrap(Wrap&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Wrap& operator=(Wrap&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }

    T operator()() const { return object_; }
    bool defined() const { return object_ != nullptr; }
    void reset()
    {
        if (object_ != nullptr)
            platform::CFRelease(object_);
        object_ = nullptr;
    }

  private:
    T object_ = nullptr;
};

} // namespace CF

class ReachabilityBase
{
  public:
    enum Type
    {
        Internet = 0,
        WiFi = 1,
    };
    // The status values of VPNReachabilityStatus.
    enum Status
    {
        NotReachable = 0,
        ReachableViaWiFi = 1,
        ReachableViaWWAN = 2,
    };

    virtual Type vtype() const = 0;
    virtual Status vstatus(platform::SCNetworkReachabilityFlags flags) const = 0;
    virtual ~ReachabilityBase() = default;

    // The probe's current flags (0 when they cannot be read), printed.
    std::string to_string() const;
    // "<type>:<status>/<flags>", e.g. "Internet:ReachableViaWiFi/-R -------".
    std::string to_string(platform::SCNetworkReachabilityFlags flags) const;
    static std::string render_flags(platform::SCNetworkReachabilityFlags flags);
    static std::string status_string(int status);

    // The current flags, 0 when they cannot be read.
    platform::SCNetworkReachabilityFlags flags() const;
    Status status() const { return vstatus(flags()); }

    // Without a reference (it could not be made) a probe is skipped by scheduling and
    // cancelling.
    CF::Wrap<platform::SCNetworkReachabilityRef> reach;

  protected:
    explicit ReachabilityBase(const sockaddr_in& address);
};

class ReachabilityViaInternet : public ReachabilityBase
{
  public:
    ReachabilityViaInternet();
    Type vtype() const override { return Internet; }
    Status vstatus(platform::SCNetworkReachabilityFlags flags) const override;
};

class ReachabilityViaWiFi : public ReachabilityBase
{
  public:
    ReachabilityViaWiFi();
    Type vtype() const override { return WiFi; }
    Status vstatus(platform::SCNetworkReachabilityFlags flags) const override;
};

class ReachabilityInterface
{
  public:
    virtual ReachabilityBase::Status reachable() const = 0;
    virtual bool reachableVia(const std::string& net_type) const = 0;
    virtual std::string to_string() const = 0;
    virtual ~ReachabilityInterface() = default;
};

class Reachability : public ReachabilityInterface
{
  public:
    Reachability(bool enable_internet, bool enable_wifi);

    ReachabilityBase::Status reachable() const override;
    bool reachableVia(const std::string& net_type) const override;
    std::string to_string() const override;

    bool reachableViaWiFi() const;
    bool reachableViaCellular() const;

    std::unique_ptr<ReachabilityViaInternet> internet;
    std::unique_ptr<ReachabilityViaWiFi> wifi;
};

class ReachabilityTracker
{
  public:
    ReachabilityTracker(bool enable_internet, bool enable_wifi);
    virtual ~ReachabilityTracker();
    ReachabilityTracker(const ReachabilityTracker&) = delete;
    ReachabilityTracker& operator=(const ReachabilityTracker&) = delete;

    // On the main thread.
    void reachability_tracker_schedule();
    void reachability_tracker_cancel();
    bool scheduled() const { return scheduled_; }

    virtual void reachability_tracker_event(const ReachabilityBase& rb, platform::SCNetworkReachabilityFlags flags) = 0;

  protected:
    Reachability reachability;

  private:
    void schedule(ReachabilityBase& rb);
    void cancel(ReachabilityBase& rb);
    static void callback(platform::SCNetworkReachabilityRef target, platform::SCNetworkReachabilityFlags flags,
                         void* info);

    bool scheduled_ = false;
    // Where the probes were scheduled: cancelling unschedules them there, from whichever
    // thread the tracker is cancelled or destroyed on.
    platform::CFRunLoopRef runLoop_ = nullptr;
};

class VPNReachability;

class VPNReachabilityTracker : public ReachabilityTracker
{
  public:
    VPNReachabilityTracker(bool enable_internet, bool enable_wifi, VPNReachability* owner);
    void reachability_tracker_event(const ReachabilityBase& rb, platform::SCNetworkReachabilityFlags flags) override;

  private:
    // Not counted: the owner destroys this tracker before it goes.
    VPNReachability* owner_;
};

class VPNReachability : public std::enable_shared_from_this<VPNReachability>
{
  public:
    using StatusChangedBlock = std::function<void(VPNReachabilityStatus status)>;

    // Tracking needs the object to be shared (the main-queue tasks hold it weakly).
    static std::shared_ptr<VPNReachability> make();
    VPNReachability();
    ~VPNReachability();
    VPNReachability(const VPNReachability&) = delete;
    VPNReachability& operator=(const VPNReachability&) = delete;

    bool isTracking() const;
    VPNReachabilityStatus reachabilityStatus() const;

    void startTrackingWithCallback(StatusChangedBlock callback);
    void stopTracking();

    // What the tracker calls with a new status.
    void updateReachabilityStatus(VPNReachabilityStatus status);

  private:
    mutable std::mutex mutex_;
    bool tracking_ = false;
    std::unique_ptr<VPNReachabilityTracker> tracker_;
    std::unique_ptr<Reachability> reachability_;
    StatusChangedBlock reachabilityStatusChangedBlock_;
};

} // namespace quor
