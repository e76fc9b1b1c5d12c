// The launcher: it quits when the containing app already runs, otherwise it registers
// for the app's quit notification, launches the app's program three levels above its
// own bundle and waits; it quits without launching anything when its property list or
// its bundle path cannot name the app.

#include "launcher/app_delegate.hpp"

#include <gtest/gtest.h>

#include "platform/AppKit/ns_workspace.hpp"
#include "platform/Foundation/ns_bundle.hpp"
#include "platform/Foundation/ns_distributed_notification_center.hpp"

using namespace platform;
using quor::AppDelegate;

namespace {

// Checks what the launcher decides through state shared by the whole process: the application, the
// workspace, the notification center and the main bundle. SetUp resets that state and installs a
// launch that succeeds and a bundle that names the app. A test then changes one condition and
// calls finishLaunching or run, and reads the outcome from isTerminated, launchRequests and
// observerCount. Conditions have to be in place before the application finishes launching, because
// the delegate makes its decision there. The path and notification name tests at the end need none
// of this state.
const std::string app_id = "com.example.kelvrin";
const std::string launcher_path = "/Applications/Main.app/Contents/Library/LoginItems/Launcher.app";
// Follows from launcher_path: dropping Launcher.app, LoginItems and Library leaves
// /Applications/Main.app/Contents, to which MacOS and the name "Main" from the property list are
// added.
const std::string main_program = "/Applications/Main.app/Contents/MacOS/Main";

// An id of nullopt stands for a process that has no bundle identifier, which is different from one
// with another identifier.
NSRunningApplicationPtr running(pid_t pid, std::optional<std::string> id)
{
    return std::make_shared<const NSRunningApplication>(pid, std::move(id));
}

class LauncherTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        NSApplication::resetSharedApplication();
        NSWorkspace::sharedWorkspace().reset();
        NSDistributedNotificationCenter::defaultCenter().removeAllObservers();
        workspace().setRunningApplications(
            std::vector<NSRunningApplicationPtr>{running(1, std::nullopt), running(2, "com.example.other")});
        // The handler captures the fixture, so it must not be called once the fixture is gone. It
        // counts the observers during the launch itself: a count taken afterwards would be 1
        // whichever of registering and launching came first.
        workspace().setLaunchHandler([this](const std::string&) {
            observers_at_launch = center().observerCount(quor::killLauncherNotificationName());
            return launch_succeeds;
        });
        setBundle(launcher_path,
                  {{quor::launcherApplicationBundleIdentifierKey, app_id}, {quor::launcherApplicationNameKey, "Main"}});
        app = NSApplication::sharedApplication();
        delegate = std::make_shared<AppDelegate>();
        app->setDelegate(delegate);
    }
    // Two tests also call this in the middle of their body, each time followed by SetUp, so the
    // pair must work when repeated on one fixture.
    void TearDown() override
    {
        NSBundle::setMainBundle(nullptr);
        NSWorkspace::sharedWorkspace().reset();
        center().removeAllObservers();
        NSApplication::resetSharedApplication();
    }

    static NSWorkspace& workspace() { return NSWorkspace::sharedWorkspace(); }
    static NSDistributedNotificationCenter& center() { return NSDistributedNotificationCenter::defaultCenter(); }
    static void setBundle(const std::string& path, NSDictionary info)
    {
        NSBundle::setMainBundle(std::make_shared<NSBundle>(path, std::move(info)));
    }
    // The object carries the identifier of the app that quits; nullopt posts the same name without
    // any object.
    void postQuit(std::optional<std::string> object)
    {
        center().postNotificationName(quor::killLauncherNotificationName(), std::move(object));
    }

    std::shared_ptr<NSApplication> app;
    std::shared_ptr<AppDelegate> delegate;
    bool launch_succeeds = true;
    // A count that no test expects, so a launch handler that was not called cannot pass for one
    // that saw a registered observer.
    std::size_t observers_at_launch = 99;
};

TEST_F(LauncherTest, QuitsAtOnceWithoutObservingWhenTheContainingAppRuns)
{
    // The containing app stands second, so looking at the first entry alone would miss it.
    workspace().setRunningApplications(
        std::vector<NSRunningApplicationPtr>{running(1, "com.example.other"), running(7, app_id)});
    app->finishLaunching();
    EXPECT_TRUE(app->isTerminated());
    EXPECT_TRUE(workspace().launchRequests().empty());
    EXPECT_EQ(center().observerCount(quor::killLauncherNotificationName()), 0u);
}

TEST_F(LauncherTest, ObservesBeforeLaunchingTheContainingAppAndKeepsRunning)
{
    app->finishLaunching();
    EXPECT_FALSE(app->isTerminated());
    // Comparing the whole list checks the path and also that there was exactly one launch.
    EXPECT_EQ(workspace().launchRequests(), std::vector<std::string>{main_program});
    EXPECT_EQ(observers_at_launch, 1u);
}

TEST_F(LauncherTest, TheContainingAppsQuitNotificationEndsTheLauncher)
{
    // The whole run: launch, then the app's notification arrives through the run loop.
    app->performBlock([this] { postQuit(app_id); });
    // The block was queued before the run, yet its notification must find the observer already
    // registered. The test relies on run returning once that notification has ended the
    // application.
    app->run();
    EXPECT_TRUE(app->isTerminated());
    EXPECT_EQ(workspace().launchRequests().size(), 1u);
}

// Each refused post differs from the right one in one respect: another object, no object, another
// name. The last post matches in both and ends the launcher, which shows that the observer was
// there all along.
TEST_F(LauncherTest, AQuitNotificationForAnotherObjectIsNotDelivered)
{
    app->finishLaunching();
    postQuit("com.example.other");
    postQuit(std::nullopt);
    center().postNotificationName("killSomethingElse", app_id);
    EXPECT_FALSE(app->isTerminated());
    postQuit(app_id);
    EXPECT_TRUE(app->isTerminated());
}

TEST_F(LauncherTest, ARunningApplicationWithoutBundleIdentifierIsNotTheContainingApp)
{
    workspace().setRunningApplications(std::vector<NSRunningApplicationPtr>{running(3, std::nullopt)});
    app->finishLaunching();
    EXPECT_FALSE(app->isTerminated());
    EXPECT_EQ(workspace().launchRequests().size(), 1u);
}

// Registration precedes the launch, so a launch handler that returns false leaves the observer in
// place and a later quit notification still works.
TEST_F(LauncherTest, AFailedLaunchIsNotReportedAndTheLauncherStillWaits)
{
    launch_succeeds = false;
    app->finishLaunching();
    EXPECT_FALSE(app->isTerminated());
    postQuit(app_id);
    EXPECT_TRUE(app->isTerminated());
}

TEST_F(LauncherTest, QuitsWithoutLaunchingWhenThePropertyListCannotNameTheApp)
{
    // Both values must be present and be strings. The number 42 and the data holding the byte 'M'
    // are present under the right keys but have the wrong type.
    const std::vector<std::pair<const char*, NSDictionary>> cases = {
        {"no keys", {}},
        {"no identifier", {{quor::launcherApplicationNameKey, "Main"}}},
        {"no name", {{quor::launcherApplicationBundleIdentifierKey, app_id}}},
        {"identifier a number",
         {{quor::launcherApplicationBundleIdentifierKey, 42}, {quor::launcherApplicationNameKey, "Main"}}},
        {"name data",
         {{quor::launcherApplicationBundleIdentifierKey, app_id}, {quor::launcherApplicationNameKey, NSData{'M'}}}},
    };
    for (const auto& [what, info] : cases)
    {
        SCOPED_TRACE(what);
        // Each case needs a new application, since the previous one has terminated. The bundle is
        // set after SetUp, which would otherwise put the valid one back.
        TearDown();
        SetUp();
        setBundle(launcher_path, info);
        app->finishLaunching();
        EXPECT_TRUE(app->isTerminated());
        EXPECT_TRUE(workspace().launchRequests().empty());
        EXPECT_EQ(center().observerCount(quor::killLauncherNotificationName()), 0u);
    }
}

TEST_F(LauncherTest, QuitsWithoutLaunchingWhenTheBundlePathLeavesNoAbsoluteAppPath)
{
    for (const std::string path :
         {"/Launcher.app", "/LoginItems/Launcher.app", "/Library/LoginItems/Launcher.app",
          "/Contents/Library/LoginItems/Launcher.app", "Main.app/Contents/Library/LoginItems/Launcher.app",
          "Apps/Main.app/Contents/Library/LoginItems/Launcher.app", ""})
    {
        SCOPED_TRACE(path);
        TearDown();
        SetUp();
        setBundle(path,
                  {{quor::launcherApplicationBundleIdentifierKey, app_id}, {quor::launcherApplicationNameKey, "Main"}});
        app->finishLaunching();
        EXPECT_TRUE(app->isTerminated());
        EXPECT_TRUE(workspace().launchRequests().empty());
    }
}

// Repeated and trailing slashes do not count as levels:
// "//Applications//Main.app/Contents/Library/LoginItems/Launcher.app" still loses just its last
// three names. "/Main.app" directly under the root is the shortest app path accepted.
TEST(LauncherPath, TheContainingAppsProgramLiesThreeLevelsAboveTheLauncherBundle)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {launcher_path, main_program},
        {launcher_path + "/", main_program},
        {"/Main.app/Contents/Library/LoginItems/Launcher.app", "/Main.app/Contents/MacOS/Main"},
        {"//Applications//Main.app/Contents/Library/LoginItems/Launcher.app", main_program},
        // Refused: relative, or nothing but the root left above the app's Contents.
        {"Main.app/Contents/Library/LoginItems/Launcher.app", ""},
        {"/Contents/Library/LoginItems/Launcher.app", ""},
        {"/Library/LoginItems/Launcher.app", ""},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [bundle, expected] : cases)
        EXPECT_EQ(AppDelegate::containingApplicationPath(bundle, "Main"), expected) << bundle;
}

// The second check compares addresses: each call returns a reference to the same string object.
TEST(LauncherNotification, IsNamedKillKelvrinVPNLauncher)
{
    EXPECT_EQ(quor::killLauncherNotificationName(), "killKelvrinVPNLauncher");
    EXPECT_EQ(&quor::killLauncherNotificationName(), &quor::killLauncherNotificationName());
}

} // namespace
