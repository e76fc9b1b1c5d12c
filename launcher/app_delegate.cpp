#include "launcher/app_delegate.hpp"

#include <optional>
#include <vector>

#include "platform/AppKit/ns_workspace.hpp"
#include "platform/Foundation/ns_bundle.hpp"
#include "platform/Foundation/ns_distributed_notification_center.hpp"
#include "platform/Foundation/ns_path.hpp"

namespace quor {

namespace {

// From the launcher bundle up to the containing app's Contents directory:
// Contents/Library/LoginItems/Launcher.app.
constexpr std::size_t components_to_containing_contents = 3;
// What must remain of that directory's path: the root, the app's bundle and Contents.
constexpr std::size_t least_containing_contents_components = 3;

std::optional<std::string> info_string(const platform::NSBundle& bundle, const char* key)
{
    const platform::NSValue* v = bundle.objectForInfoDictionaryKey(key);
    if (!v || !v->string())
        return std::nullopt;
    return *v->string();
}

void terminate_application()
{
    platform::NSApplication::sharedApplication()->terminate(nullptr);
}

} // namespace

const std::string& killLauncherNotificationName()
{
    static const std::string name = "killKelvrinVPNLauncher";
    return name;
}

std::string AppDelegate::containingApplicationPath(const std::string& bundlePath, const std::string& applicationName)
{
    std::vector<std::string> parts = platform::pathComponents(bundlePath);
    // A trailing slash names the same directory; it is not a level of the bundle.
    if (parts.size() > 1 && parts.back() == "/")
        parts.pop_back();
    if (parts.size() < components_to_containing_contents + least_containing_contents_components)
        return {};
    parts.resize(parts.size() - components_to_containing_contents);
    if (parts.front() != "/")
        return {};
    parts.emplace_back("MacOS");
    parts.push_back(applicationName);
    return platform::pathWithComponents(parts);
}

void AppDelegate::applicationDidFinishLaunching(const platform::NSNotification&)
{
    const std::shared_ptr<platform::NSBundle> bundle = platform::NSBundle::mainBundle();
    const std::optional<std::string> bundleIdentifier = info_string(*bundle, launcherApplicationBundleIdentifierKey);
    if (!bundleIdentifier)
    {
        terminate_application();
        return;
    }

    for (const auto& app : platform::NSWorkspace::sharedWorkspace().runningApplications())
    {
        if (app->bundleIdentifier() && *app->bundleIdentifier() == *bundleIdentifier)
        {
            terminate_application();
            return;
        }
    }

    // The name is checked before the observer is registered, so that a launcher that
    // cannot launch anything quits without leaving a registration behind.
    const std::optional<std::string> applicationName = info_string(*bundle, launcherApplicationNameKey);
    const std::string path =
        applicationName ? containingApplicationPath(bundle->bundlePath(), *applicationName) : std::string();
    if (path.empty())
    {
        terminate_application();
        return;
    }

    platform::NSDistributedNotificationCenter::defaultCenter().addObserver(
        shared_from_this(), &AppDelegate::terminate, killLauncherNotificationName(), *bundleIdentifier);

    // A failed launch is not reported: the launcher waits for the quit notification all
    // the same.
    (void)platform::NSWorkspace::sharedWorkspace().launchApplication(path);
}

void AppDelegate::terminate()
{
    terminate_application();
}

} // namespace quor
