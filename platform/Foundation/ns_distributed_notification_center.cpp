/*
 * Keeps a list of registrations under one mutex and delivers each posted notification
 * synchronously to those that match. Registering stores a weak reference beside the observer's raw
 * address, and the address is what removal compares. Posting drops expired entries, gathers the
 * matches in registration order and then calls them.
 */
#include "platform/Foundation/ns_distributed_notification_center.hpp"

#include <algorithm>

namespace platform {

NSDistributedNotificationCenter& NSDistributedNotificationCenter::defaultCenter()
{
    static NSDistributedNotificationCenter center;
    return center;
}

void NSDistributedNotificationCenter::addObserver(std::weak_ptr<void> observer, Selector selector,
                                                  std::optional<std::string> name, std::optional<std::string> object)
{
    // The address is taken while the observer is alive, since an expired weak pointer can no
    // longer yield it. An expired observer or an empty selector registers nothing, and registering
    // twice gives two calls per post.
    const void* key = nullptr;
    if (auto o = observer.lock())
        key = o.get();
    if (!key || !selector)
        return;
    std::lock_guard lock(mutex_);
    registrations_.push_back({std::move(observer), key, std::move(selector), std::move(name), std::move(object)});
}

void NSDistributedNotificationCenter::removeObserver(const void* observer)
{
    std::lock_guard lock(mutex_);
    std::erase_if(registrations_, [observer](const Registration& r) { return r.key == observer; });
}

void NSDistributedNotificationCenter::postNotificationName(const std::string& name, std::optional<std::string> object,
                                                           std::optional<NSDictionary> userInfo)
{
    const NSNotification note{name, std::move(object), std::move(userInfo)};
    // Matching calls are collected first and made without the lock, so that an observer
    // may register, remove or post from its own call.
    std::vector<std::pair<std::shared_ptr<void>, Selector>> calls;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(registrations_, [](const Registration& r) { return r.observer.expired(); });
        for (const Registration& r : registrations_)
        {
            if (r.name && *r.name != note.name)
                continue;
            // A registration for object "A" does not match a post without an object; one
            // registered without an object matches both.
            if (r.object && r.object != note.object)
                continue;
            // The strong reference keeps the observer alive until its call returns. A call already
            // collected is still made if an earlier one removes that observer.
            if (auto o = r.observer.lock())
                calls.emplace_back(std::move(o), r.selector);
        }
    }
    for (auto& [observer, selector] : calls)
        selector(observer.get(), note);
}

std::size_t NSDistributedNotificationCenter::observerCount(const std::string& name) const
{
    // Expired entries are skipped here but stay in the list until the next post erases them.
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(registrations_.begin(), registrations_.end(),
                      [&](const Registration& r) { return !r.observer.expired() && (!r.name || *r.name == name); }));
}

void NSDistributedNotificationCenter::removeAllObservers()
{
    std::lock_guard lock(mutex_);
    registrations_.clear();
}

} // namespace platform
