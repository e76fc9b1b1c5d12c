// The launcher's application delegate. The launcher lives inside the containing app's
// bundle (Main.app/Contents/Library/LoginItems/Launcher.app); when it has launched it
// starts the containing app unless that app already runs, then waits until the app
// posts the quit notification with its own bundle identifier.
#pragma once

#include <memory>
#include <string>

#include "platform/AppKit/ns_application.hpp"

namespace quor {

// The launcher bundle's own property-list keys.
inline constexpr const char* launcherApplicationBundleIdentifierKey = "Application Bundle identifier";
inline constexpr const char* launcherApplicationNameKey = "Application Name";

// The name of the containing app's quit notification.
const std::string& killLauncherNotificationName();

class AppDelegate : public platform::NSApplicationDelegate, public std::enable_shared_from_this<AppDelegate>
{
  public:
    void applicationDidFinishLaunching(const platform::NSNotification& notification) override;
    // The target of the quit notification.
    void terminate();

    // The containing app's program for a launcher bundle at `bundlePath`: three
    // components up from the launcher bundle is the containing app's Contents directory.
    // Empty when that would leave no absolute path with the app's bundle and Contents
    // directories in it (the launcher must never start a program found relative to
    // wherever it runs, nor one at the top of the file system).
    static std::string containingApplicationPath(const std::string& bundlePath, const std::string& applicationName);
};

} // namespace quor
