/*
 * Keeps a flags value per IPv4 address and reports changes of it to reference-counted targets. One
 * System object behind one mutex holds the flags, the set of live targets and the failure
 * switches. A target is created, given a callout and scheduled; setFlags then stores the value
 * and, if a matching target is on the main run loop, queues a block on the main queue that makes
 * the calls with the lock left. CFRelease takes a target out of the live set before deleting it,
 * and the block looks there before each call.
 */
#include "platform/SystemConfiguration/sc_network_reachability.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Dispatch/dispatch.hpp"

namespace platform {

struct CFRunLoop
{
    bool delivers = false;
};

struct SCNetworkReachability
{
    std::uint32_t address = 0;
    // Guarded by the System mutex; the creator holds the first count.
    long references = 1;
    SCNetworkReachabilityCallBack callout = nullptr;
    SCNetworkReachabilityContext context;
    // One slot: scheduling again replaces the earlier run loop, and null means not scheduled.
    CFRunLoopRef runLoop = nullptr;
};

namespace {

struct System
{
    std::mutex mutex;
    std::map<std::uint32_t, SCNetworkReachabilityFlags> flags;
    // Non-owning pointers; membership tells whether a queued delivery may still look into the
    // target.
    std::set<SCNetworkReachabilityRef> live;
    bool unreadable = false;
    // One-shot: the next creation clears it, whatever address it was given.
    bool failNext = false;
};

System& sys()
{
    // Never destroyed: callbacks may be queued on the main queue at exit.
    static System* s = new System;
    return *s;
}

// Call with the lock left: the release function is the client's code and may come back into this
// API, whose mutex is not recursive.
void dropContext(SCNetworkReachabilityContext& context)
{
    if (context.release != nullptr && context.info != nullptr)
        context.release(context.info);
    context = {};
}

} // namespace

CFRunLoopRef CFRunLoopGetMain()
{
    static CFRunLoop main{true};
    return &main;
}

CFRunLoopRef CFRunLoopGetCurrent()
{
    if (DispatchQueue::main()->isCurrent())
        return CFRunLoopGetMain();
    // One per thread, so a target scheduled here can only be unscheduled with this same pointer,
    // not with another thread's idle loop.
    thread_local CFRunLoop idle{false};
    return &idle;
}

SCNetworkReachabilityRef SCNetworkReachabilityCreateWithAddress(const void* allocator, const sockaddr* address)
{
    (void)allocator;
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failNext)
    {
        s.failNext = false;
        return nullptr;
    }
    if (address == nullptr || address->sa_family != AF_INET)
        return nullptr;
    sockaddr_in in{};
    // Copied into a local of the right type, not read through a cast pointer. The caller's storage
    // must hold a whole sockaddr_in.
    std::memcpy(&in, address, sizeof in);
    auto* target = new SCNetworkReachability;
    target->address = ntohl(in.sin_addr.s_addr);
    s.live.insert(target);
    return target;
}

void CFRetain(SCNetworkReachabilityRef target)
{
    if (target == nullptr)
        return;
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    ++target->references;
}

void CFRelease(SCNetworkReachabilityRef target)
{
    if (target == nullptr)
        return;
    System& s = sys();
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (--target->references > 0)
            return;
        // Removed under the same lock as the last decrement, so a delivery cannot find a target
        // whose count is already zero.
        s.live.erase(target);
    }
    dropContext(target->context);
    delete target;
}

bool SCNetworkReachabilityGetFlags(SCNetworkReachabilityRef target, SCNetworkReachabilityFlags* flags)
{
    if (target == nullptr || flags == nullptr)
        return false;
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.unreadable)
        return false;
    const auto it = s.flags.find(target->address);
    *flags = it == s.flags.end() ? 0 : it->second;
    return true;
}

bool SCNetworkReachabilitySetCallback(SCNetworkReachabilityRef target, SCNetworkReachabilityCallBack callout,
                                      const SCNetworkReachabilityContext* context)
{
    if (target == nullptr)
        return false;
    SCNetworkReachabilityContext old;
    {
        System& s = sys();
        const std::lock_guard<std::mutex> lock(s.mutex);
        // The old context is set aside here and released below, once the lock is left. With a null
        // callout the new context is ignored and the target's stays empty.
        old = target->context;
        target->context = {};
        target->callout = callout;
        if (callout != nullptr && context != nullptr)
        {
            target->context = *context;
            if (context->retain != nullptr && context->info != nullptr)
                context->retain(context->info);
        }
    }
    dropContext(old);
    return true;
}

bool SCNetworkReachabilityScheduleWithRunLoop(SCNetworkReachabilityRef target, CFRunLoopRef runLoop, CFRunLoopMode mode)
{
    if (target == nullptr || runLoop == nullptr || mode == nullptr)
        return false;
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    target->runLoop = runLoop;
    return true;
}

bool SCNetworkReachabilityUnscheduleFromRunLoop(SCNetworkReachabilityRef target, CFRunLoopRef runLoop,
                                                CFRunLoopMode mode)
{
    if (target == nullptr || runLoop == nullptr || mode == nullptr)
        return false;
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // A different run loop, or none, leaves the target as it was.
    if (target->runLoop != runLoop)
        return false;
    target->runLoop = nullptr;
    return true;
}

void SCNetworkReachabilitySystem::setFlags(std::uint32_t ipv4HostOrder, SCNetworkReachabilityFlags flags)
{
    System& s = sys();
    bool anyScheduled = false;
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.flags[ipv4HostOrder] = flags;
        for (SCNetworkReachabilityRef target : s.live)
            anyScheduled = anyScheduled || (target->address == ipv4HostOrder && target->runLoop == CFRunLoopGetMain());
    }
    // The flags are stored even so, but a target scheduled later gets no report of this change.
    if (!anyScheduled)
        return;
    // The change is reported on the main run loop, to the references still scheduled
    // there when it runs.
    DispatchQueue::main()->async([ipv4HostOrder] {
        System& s = sys();
        struct Call
        {
            SCNetworkReachabilityRef target;
            SCNetworkReachabilityCallBack callout;
            void* info;
            SCNetworkReachabilityFlags flags;
        };
        std::vector<Call> calls;
        {
            const std::lock_guard<std::mutex> lock(s.mutex);
            // Read when the block runs, not when it was queued: setting 2 and then 0 before the
            // main queue gets to it gives two reports, both of 0.
            const SCNetworkReachabilityFlags now = s.flags[ipv4HostOrder];
            for (SCNetworkReachabilityRef target : s.live)
                if (target->address == ipv4HostOrder && target->runLoop == CFRunLoopGetMain()
                    && target->callout != nullptr)
                    calls.push_back({target, target->callout, target->context.info, now});
        }
        // The lock is not held across a callout, so a callout may use this API.
        for (const Call& c : calls)
        {
            // A callback may unschedule or release another reference of the batch.
            bool still = false;
            {
                const std::lock_guard<std::mutex> lock(s.mutex);
                // The live check comes first, so a target that was deleted meanwhile is not
                // dereferenced.
                still = s.live.count(c.target) != 0 && c.target->runLoop == CFRunLoopGetMain()
                        && c.target->callout == c.callout;
            }
            if (still)
                c.callout(c.target, c.flags, c.info);
        }
    });
}

void SCNetworkReachabilitySystem::setFlagsUnreadable(bool unreadable)
{
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.unreadable = unreadable;
}

void SCNetworkReachabilitySystem::failNextCreate()
{
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.failNext = true;
}

std::size_t SCNetworkReachabilitySystem::liveCount()
{
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.live.size();
}

std::size_t SCNetworkReachabilitySystem::scheduledCount()
{
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    std::size_t n = 0;
    for (SCNetworkReachabilityRef target : s.live)
        n += target->runLoop != nullptr ? 1 : 0;
    return n;
}

void SCNetworkReachabilitySystem::reset()
{
    System& s = sys();
    const std::lock_guard<std::mutex> lock(s.mutex);
    // A report still queued at this point will deliver 0 for its address.
    s.flags.clear();
    s.unreadable = false;
    s.failNext = false;
}

} // namespace platform
