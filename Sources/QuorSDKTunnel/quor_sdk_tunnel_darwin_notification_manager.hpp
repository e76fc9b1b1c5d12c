// The provider's channel to the Darwin notify center: it posts named notifications (the
// automatic resume announces itself with "RESUMED") and can observe names with a callback
// each. The Darwin center carries names only, so user information never reaches an
// observer, in this process or another.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Darwin/darwin_notify_center.hpp"
#include "platform/Foundation/ns_value.hpp"

namespace quor {

class QuorSDKTunnelDarwinNotificationManager
{
  public:
    using Callback = std::function<void(const std::optional<platform::NSDictionary>& userInfo)>;

    // The one instance of the process, made on first use and never destroyed: the center
    // holds it as an unretained observer.
    static QuorSDKTunnelDarwinNotificationManager& shared();

    void postNotificationWithNameUserInfo(const std::string& name, const platform::NSDictionary& userInfo);
    // A second observation of a name replaces the first callback.
    void startObservingWithNameCallback(const std::string& name, Callback callback);
    void stopObservingWithName(const std::string& name);

    // What the center calls for every delivered notification.
    static void notificationCallback(platform::CFNotificationCenterRef center, void* observer, const std::string* name,
                                     const void* object, const platform::NSDictionary* userInfo);

    QuorSDKTunnelDarwinNotificationManager(const QuorSDKTunnelDarwinNotificationManager&) = delete;
    QuorSDKTunnelDarwinNotificationManager& operator=(const QuorSDKTunnelDarwinNotificationManager&) = delete;

  private:
    QuorSDKTunnelDarwinNotificationManager() = default;

    std::mutex mutex_;
    std::map<std::string, Callback> callbacks_;
};

} // namespace quor
