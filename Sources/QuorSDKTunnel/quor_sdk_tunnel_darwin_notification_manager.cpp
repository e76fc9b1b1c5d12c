/*
 * Posts and observes named notifications through the Darwin notify center, keeping one callback
 * per name in a map guarded by a mutex. Registration hands the center a plain pointer to the
 * manager, and a delivery comes back through the static notificationCallback, which turns that
 * pointer into the manager again and looks the name up. The map decides what runs: a delivery
 * whose name has no entry is dropped.
 */
#include "Sources/QuorSDKTunnel/quor_sdk_tunnel_darwin_notification_manager.hpp"

namespace quor {

QuorSDKTunnelDarwinNotificationManager& QuorSDKTunnelDarwinNotificationManager::shared()
{
    // Made once, thread-safely, and never released.
    static auto* instance = new QuorSDKTunnelDarwinNotificationManager;
    return *instance;
}

void QuorSDKTunnelDarwinNotificationManager::postNotificationWithNameUserInfo(const std::string& name,
                                                                              const platform::NSDictionary& userInfo)
{
    platform::CFNotificationCenterPostNotification(platform::CFNotificationCenterGetDarwinNotifyCenter(), name, nullptr,
                                                   &userInfo, true);
}

void QuorSDKTunnelDarwinNotificationManager::startObservingWithNameCallback(const std::string& name, Callback callback)
{
    {
        // The callback is stored before the center learns of the name, so a notification delivered
        // right after registration already finds it.
        const std::lock_guard<std::mutex> lock(mutex_);
        callbacks_[name] = std::move(callback);
    }
    platform::CFNotificationCenterAddObserver(platform::CFNotificationCenterGetDarwinNotifyCenter(), this,
                                              &QuorSDKTunnelDarwinNotificationManager::notificationCallback, name,
                                              nullptr, platform::CFNotificationSuspensionBehavior::DeliverImmediately);
}

void QuorSDKTunnelDarwinNotificationManager::stopObservingWithName(const std::string& name)
{
    // The reverse order of registration. A delivery already under way either copied the callback
    // before the erase and still runs it, or finds no entry and returns.
    platform::CFNotificationCenterRemoveObserver(platform::CFNotificationCenterGetDarwinNotifyCenter(), this, name,
                                                 nullptr);
    const std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.erase(name);
}

void QuorSDKTunnelDarwinNotificationManager::notificationCallback(platform::CFNotificationCenterRef center,
                                                                  void* observer, const std::string* name,
                                                                  const void* object,
                                                                  const platform::NSDictionary* userInfo)
{
    (void)center;
    (void)object;
    if (observer == nullptr || name == nullptr)
        return;
    auto* manager = static_cast<QuorSDKTunnelDarwinNotificationManager*>(observer);
    Callback callback;
    {
        const std::lock_guard<std::mutex> lock(manager->mutex_);
        const auto it = manager->callbacks_.find(*name);
        if (it == manager->callbacks_.end())
            return;
        // The copy keeps the callable alive if another thread replaces or erases the entry once
        // the lock is released.
        callback = it->second;
    }
    // Called outside the lock: a callback may observe or stop observing.
    if (callback)
        callback(userInfo != nullptr ? std::optional<platform::NSDictionary>(*userInfo) : std::nullopt);
}

} // namespace quor
