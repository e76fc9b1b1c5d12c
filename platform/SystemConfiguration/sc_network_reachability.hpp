// Our stand-in for SystemConfiguration's network reachability: a reference made for one
// IPv4 address reads the flags the system has for it, and once it has a callback and is
// scheduled on a run loop it reports every change of those flags there. The flags are
// whatever a test (or the stand-in host) injects per address; nothing here looks at the
// machine's real network. Only the main run loop delivers callbacks (on the main queue):
// it is the only run loop this system schedules on.
#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

using SCNetworkReachabilityFlags = std::uint32_t;

inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsTransientConnection = 1u << 0;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsReachable = 1u << 1;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsConnectionRequired = 1u << 2;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsConnectionOnTraffic = 1u << 3;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsInterventionRequired = 1u << 4;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsConnectionOnDemand = 1u << 5;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsIsLocalAddress = 1u << 16;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsIsDirect = 1u << 17;
inline constexpr SCNetworkReachabilityFlags kSCNetworkReachabilityFlagsIsWWAN = 1u << 18;

struct SCNetworkReachability;
using SCNetworkReachabilityRef = SCNetworkReachability*;

using SCNetworkReachabilityCallBack = void (*)(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags flags,
                                               void* info);

struct SCNetworkReachabilityContext
{
    long version = 0;
    void* info = nullptr;
    const void* (*retain)(const void* info) = nullptr;
    void (*release)(const void* info) = nullptr;
    const char* (*copyDescription)(const void* info) = nullptr;
};

struct CFRunLoop;
using CFRunLoopRef = CFRunLoop*;
using CFRunLoopMode = const char*;
inline constexpr CFRunLoopMode kCFRunLoopCommonModes = "kCFRunLoopCommonModes";

// The run loop of the calling thread: the main run loop on the main queue, a run loop
// that never runs on any other thread.
CFRunLoopRef CFRunLoopGetCurrent();
CFRunLoopRef CFRunLoopGetMain();

// A new reference (count 1) for an IPv4 socket address; nullptr when the address is not
// one, or when a test asked the next creation to fail.
SCNetworkReachabilityRef SCNetworkReachabilityCreateWithAddress(const void* allocator, const sockaddr* address);
void CFRetain(SCNetworkReachabilityRef target);
// Dropping the last reference also unschedules it.
void CFRelease(SCNetworkReachabilityRef target);

bool SCNetworkReachabilityGetFlags(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags* flags);
// A null callback removes it. The context is copied; its retain function, if any, is
// applied to the info, and its release function when the callback is replaced or the
// reference goes away.
bool SCNetworkReachabilitySetCallback(SCNetworkReachabilityRef target, SCNetworkReachabilityCallBack callout,
                                      const SCNetworkReachabilityContext* context);
bool SCNetworkReachabilityScheduleWithRunLoop(SCNetworkReachabilityRef target, CFRunLoopRef runLoop,
                                              CFRunLoopMode mode);
bool SCNetworkReachabilityUnscheduleFromRunLoop(SCNetworkReachabilityRef target, CFRunLoopRef runLoop,
                                                CFRunLoopMode mode);

// --- the system side, for tests and the host
struct SCNetworkReachabilitySystem
{
    // Sets the flags of an IPv4 address (host order, 0 for 0.0.0.0) and reports the change
    // to every scheduled reference of that address. Addresses never set have flags 0.
    static void setFlags(std::uint32_t ipv4HostOrder, SCNetworkReachabilityFlags flags);
    // Makes SCNetworkReachabilityGetFlags fail (or succeed again).
    static void setFlagsUnreadable(bool unreadable);
    static void failNextCreate();
    // Live references and those scheduled on a run loop now.
    static std::size_t liveCount();
    static std::size_t scheduledCount();
    // Back to the start: no flags, no failures (live references stay).
    static void reset();
};

} // namespace platform
