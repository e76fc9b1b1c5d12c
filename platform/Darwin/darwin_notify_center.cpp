/*
 * Delivers named notifications in two stages. A post first records the name in every live capture
 * and copies the matching registrations under the center's mutex; a block on the main queue then
 * calls those that are still registered. Callbacks run with no lock held, so they may add or
 * remove observers. Where both mutexes are needed, the center's is taken before a capture's.
 */
#include "platform/Darwin/darwin_notify_center.hpp"

#include <algorithm>
#include <mutex>

#include "platform/Dispatch/dispatch.hpp"

namespace platform {

// The mutex guards both lists. AddObserver keeps at most one registration for each pair of
// observer and name.
struct CFNotificationCenter
{
    struct Registration
    {
        const void* observer;
        std::string name;
        CFNotificationCallback callBack;
    };

    std::mutex mutex;
    std::vector<Registration> registrations;
    // Weak, so the center does not keep a finished capture's record alive.
    std::vector<std::weak_ptr<DarwinNotificationCapture::State>> captures;
};

// It has a mutex of its own, so reading the names does not need the center's lock.
struct DarwinNotificationCapture::State
{
    mutable std::mutex mutex;
    std::vector<std::string> names;
};

namespace {

CFNotificationCenter& darwinCenter()
{
    // Never destroyed: observers may be called from the main queue at any time.
    static CFNotificationCenter* center = new CFNotificationCenter;
    return *center;
}

} // namespace

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter()
{
    return &darwinCenter();
}

void CFNotificationCenterPostNotification(CFNotificationCenterRef center, const std::string& name, const void* object,
                                          const NSDictionary* userInfo, bool deliverImmediately)
{
    // The Darwin center carries neither objects nor user information, and delivers every
    // notification as soon as it can.
    (void)object;
    (void)userInfo;
    (void)deliverImmediately;
    if (center == nullptr)
        return;
    // The receivers are fixed here: an observer added after the post but before delivery does not
    // get it.
    std::vector<CFNotificationCenter::Registration> targets;
    {
        const std::lock_guard<std::mutex> lock(center->mutex);
        for (const auto& weak : center->captures)
            if (const auto capture = weak.lock())
            {
                const std::lock_guard<std::mutex> captureLock(capture->mutex);
                capture->names.push_back(name);
            }
        for (const auto& r : center->registrations)
            if (r.name == name)
                targets.push_back(r);
    }
    // Captures have the name by now, so a post that nobody observes is still recorded.
    if (targets.empty())
        return;
    // The block keeps its own copy of the name, and callbacks get a pointer to that copy, so one
    // that needs the name later must copy it. The raw center pointer stays valid because the
    // center is never destroyed.
    DispatchQueue::main()->async([center, name, targets] {
        for (const auto& r : targets)
        {
            // An observer removed after the post is not called any more.
            bool still = false;
            {
                const std::lock_guard<std::mutex> lock(center->mutex);
                // The callback is compared too: if A is replaced by B between post and delivery, A
                // no longer matches and B was not among the targets, so neither is called for that
                // post.
                still = std::any_of(center->registrations.begin(), center->registrations.end(), [&](const auto& now) {
                    return now.observer == r.observer && now.name == r.name && now.callBack == r.callBack;
                });
            }
            if (still)
                r.callBack(center, const_cast<void*>(r.observer), &name, nullptr, nullptr);
        }
    });
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callBack, const std::optional<std::string>& name,
                                     const void* object, CFNotificationSuspensionBehavior suspensionBehavior)
{
    (void)object;
    (void)suspensionBehavior;
    if (center == nullptr || callBack == nullptr || !name)
        return;
    const std::lock_guard<std::mutex> lock(center->mutex);
    for (auto& r : center->registrations)
        if (r.observer == observer && r.name == *name)
        {
            // Replacing in place keeps the observer's position in the calling order.
            r.callBack = callBack;
            return;
        }
    center->registrations.push_back({observer, *name, callBack});
}

void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer,
                                        const std::optional<std::string>& name, const void* object)
{
    (void)object;
    if (center == nullptr)
        return;
    const std::lock_guard<std::mutex> lock(center->mutex);
    std::erase_if(center->registrations,
                  [&](const auto& r) { return r.observer == observer && (!name || r.name == *name); });
}

// Each capture has its own record, so with two nested captures a post is added to both.
DarwinNotificationCapture::DarwinNotificationCapture() : state_(std::make_shared<State>())
{
    CFNotificationCenter& center = darwinCenter();
    const std::lock_guard<std::mutex> lock(center.mutex);
    std::erase_if(center.captures, [](const auto& weak) { return weak.expired(); });
    center.captures.push_back(state_);
}

DarwinNotificationCapture::~DarwinNotificationCapture()
{
    CFNotificationCenter& center = darwinCenter();
    const std::lock_guard<std::mutex> lock(center.mutex);
    std::erase_if(center.captures, [this](const auto& weak) {
        const auto s = weak.lock();
        // state_ is still alive in the destructor body, so this capture's entry can be recognised
        // by its pointer; expired entries go with it.
        return !s || s == state_;
    });
}

std::vector<std::string> DarwinNotificationCapture::names() const
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Returns a copy, which later posts do not change.
    return state_->names;
}

} // namespace platform
