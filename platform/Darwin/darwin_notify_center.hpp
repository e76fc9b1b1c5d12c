// Our stand-in for CoreFoundation's Darwin notify center, the channel of named
// notifications between processes. Like the platform's, it carries only names: the object
// and user information given to a post never reach an observer. Observers are called on
// the main queue, one notification at a time, in the order of the posts. The stand-in
// serves this process only; tests read what was posted through a capture.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Foundation/ns_value.hpp"

namespace platform {

struct CFNotificationCenter;
using CFNotificationCenterRef = CFNotificationCenter*;

enum class CFNotificationSuspensionBehavior
{
    Drop = 1,
    Coalesce = 2,
    Hold = 3,
    DeliverImmediately = 4,
};

// The observer callback: the center, the observer as registered, the name (nullptr when
// the platform has none to give), the object and the user information (always nullptr
// from the Darwin center).
using CFNotificationCallback = void (*)(CFNotificationCenterRef center, void* observer, const std::string* name,
                                        const void* object, const NSDictionary* userInfo);

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter();

void CFNotificationCenterPostNotification(CFNotificationCenterRef center, const std::string& name, const void* object,
                                          const NSDictionary* userInfo, bool deliverImmediately);

// Registers the callback for (observer, name); a later registration of the same pair
// replaces it. The Darwin center needs a name and ignores the object.
void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callBack, const std::optional<std::string>& name,
                                     const void* object, CFNotificationSuspensionBehavior suspensionBehavior);

// Removes the observer's registration for the name (for every name with nullopt).
void CFNotificationCenterRemoveObserver(CFNotificationCenterRef center, const void* observer,
                                        const std::optional<std::string>& name, const void* object);

// Records the names posted on the Darwin center while it lives (captures nest).
class DarwinNotificationCapture
{
  public:
    DarwinNotificationCapture();
    ~DarwinNotificationCapture();
    DarwinNotificationCapture(const DarwinNotificationCapture&) = delete;
    DarwinNotificationCapture& operator=(const DarwinNotificationCapture&) = delete;

    std::vector<std::string> names() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace platform
