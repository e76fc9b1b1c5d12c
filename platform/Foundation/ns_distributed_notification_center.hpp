// Our stand-in for Foundation's distributed notification center, inside one process: an
// observer registers for a name and an object (either may be nil, which matches every
// value) with a member function to call; a post reaches every registration whose name
// and object match, at once, on the posting thread. Observers are held weakly: one that
// is gone is skipped and its registrations dropped, as the platform does for deallocated
// observers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/ns_notification.hpp"

namespace platform {

class NSDistributedNotificationCenter
{
  public:
    // The process's center.
    static NSDistributedNotificationCenter& defaultCenter();

    // `selector` is called with the observer and the notification.
    using Selector = std::function<void(void* observer, const NSNotification&)>;
    void addObserver(std::weak_ptr<void> observer, Selector selector, std::optional<std::string> name,
                     std::optional<std::string> object);

    // A member function of the observer's class taking no argument (as a selector
    // without a colon), or one taking the notification.
    template <typename T>
    void addObserver(const std::shared_ptr<T>& observer, void (T::*selector)(), std::optional<std::string> name,
                     std::optional<std::string> object)
    {
        addObserver(
            std::weak_ptr<void>(std::static_pointer_cast<void>(observer)),
            [selector](void* o, const NSNotification&) { (static_cast<T*>(o)->*selector)(); }, std::move(name),
            std::move(object));
    }
    template <typename T>
    void addObserver(const std::shared_ptr<T>& observer, void (T::*selector)(const NSNotification&),
                     std::optional<std::string> name, std::optional<std::string> object)
    {
        addObserver(
            std::weak_ptr<void>(std::static_pointer_cast<void>(observer)),
            [selector](void* o, const NSNotification& n) { (static_cast<T*>(o)->*selector)(n); }, std::move(name),
            std::move(object));
    }

    // Removes every registration of the observer.
    void removeObserver(const void* observer);

    void postNotificationName(const std::string& name, std::optional<std::string> object,
                              std::optional<NSDictionary> userInfo = std::nullopt);

    // Test hooks: the registrations for a name (nil-name registrations included) whose
    // observer is still alive, and a center without registrations.
    std::size_t observerCount(const std::string& name) const;
    void removeAllObservers();

  private:
    struct Registration
    {
        std::weak_ptr<void> observer;
        const void* key;
        Selector selector;
        std::optional<std::string> name;
        std::optional<std::string> object;
    };
    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;
};

} // namespace platform
