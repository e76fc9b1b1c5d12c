// The stand-ins a launcher runs on: path components, bundle information read from a
// property-list file, the in-process distributed notification center, the application
// object with its run loop and main interface, and the workspace's launch.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/AppKit/ns_application.hpp"
#include "platform/AppKit/ns_workspace.hpp"
#include "platform/Foundation/ns_bundle.hpp"
#include "platform/Foundation/ns_distributed_notification_center.hpp"
#include "platform/Foundation/ns_path.hpp"
#include "platform/Foundation/ns_property_list.hpp"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Holds a fresh directory for one test and removes the whole tree when it goes out of scope, so a
// test declares it before anything that uses paths below it. A failed ASSERT returns from the test
// body, and the destructor still runs then.
struct TempDir
{
    TempDir()
    {
        // mkdtemp writes the unique name over the six X's in place, so the template must be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/quor-launcher-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

// Creates the missing parent directories first, because an ofstream opens files but makes no
// directories. The stream is a temporary, so it is flushed and closed at the end of its statement
// and the caller can read the file at once. A file already there is overwritten.
void write_file(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

TEST(PathComponents, SplitTheWayThePlatformDoes)
{
    using V = std::vector<std::string>;
    // Each path is paired with the parts expected from it. A leading slash is a part of its own, a
    // run of slashes counts as one, and a trailing slash adds a last "/". A path of slashes alone
    // gives a single "/", not one for the start and one for the end.
    const std::vector<std::pair<std::string, V>> cases = {
        {"/a/b", {"/", "a", "b"}},
        {"a/b", {"a", "b"}},
        {"a//b", {"a", "b"}},
        {"/a/", {"/", "a", "/"}},
        {"/", {"/"}},
        {"//", {"/"}},
        {"", {}},
        {"a", {"a"}},
    };
    for (const auto& [path, parts] : cases)
        EXPECT_EQ(pathComponents(path), parts) << path;
}

TEST(PathComponents, JoinBackIntoAPath)
{
    EXPECT_EQ(pathWithComponents({"/", "a", "b"}), "/a/b");
    EXPECT_EQ(pathWithComponents({"a", "b"}), "a/b");
    EXPECT_EQ(pathWithComponents({"/"}), "/");
    // Joining drops the trailing "/" part, so splitting and joining is not a full round trip:
    // "/a/" splits into "/", "a", "/" and comes back as "/a".
    EXPECT_EQ(pathWithComponents({"/", "a", "/"}), "/a");
    // An empty part adds no second separator.
    EXPECT_EQ(pathWithComponents({"a", "", "b"}), "a/b");
    EXPECT_EQ(pathWithComponents({}), "");
}

TEST(Bundle, ReadsItsPropertyListFromContents)
{
    TempDir dir;
    const std::string bundle = dir.path + "/Launcher.app";
    // The list mixes a string, an integer, a boolean and an array under one dictionary, so the
    // reader has to get past each kind to reach the end.
    write_file(bundle + "/Contents/Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                "<plist version=\"1.0\"><dict>\n"
                                                "<key>Application Name</key><string>Main</string>\n"
                                                "<key>Count</key><integer>3</integer>\n"
                                                "<key>Flag</key><true/>\n"
                                                "<key>List</key><array><string>x</string></array>\n"
                                                "</dict></plist>\n");
    const auto b = NSBundle::bundleWithPath(bundle);
    EXPECT_EQ(b->bundlePath(), bundle);
    // ASSERT, not EXPECT: the next line dereferences the result, so the test must stop here if the
    // key is absent.
    ASSERT_NE(b->objectForInfoDictionaryKey("Application Name"), nullptr);
    EXPECT_EQ(*b->objectForInfoDictionaryKey("Application Name")->string(), "Main");
    // Integers and booleans both come back through number(), which still tells them apart:
    // <integer>3</integer> answers isInteger and <true/> answers isBool.
    EXPECT_TRUE(b->objectForInfoDictionaryKey("Count")->number()->isInteger());
    EXPECT_TRUE(b->objectForInfoDictionaryKey("Flag")->number()->isBool());
    EXPECT_EQ(b->objectForInfoDictionaryKey("Missing"), nullptr);
}

TEST(Bundle, WithoutOrWithABrokenPropertyListHasAnEmptyOne)
{
    TempDir dir;
    // Three ways to have no usable dictionary: no bundle on disk, XML that breaks off in the
    // middle, and well-formed XML whose root is an array. In each case the caller still gets a
    // bundle object, with an empty dictionary instead of a null or an exception.
    EXPECT_TRUE(NSBundle::bundleWithPath(dir.path + "/None.app")->infoDictionary().empty());
    write_file(dir.path + "/Bad.app/Contents/Info.plist", "<plist><dict><key>a</key>");
    EXPECT_TRUE(NSBundle::bundleWithPath(dir.path + "/Bad.app")->infoDictionary().empty());
    write_file(dir.path + "/Array.app/Contents/Info.plist", "<plist version=\"1.0\"><array/></plist>");
    EXPECT_TRUE(NSBundle::bundleWithPath(dir.path + "/Array.app")->infoDictionary().empty());
}

TEST(Bundle, TheMainBundleCanBeSteeredAndGivenBack)
{
    // Fetched before the replacement, so that the end of the test can tell whether the same bundle
    // returns.
    const auto own = NSBundle::mainBundle();
    NSBundle::setMainBundle(std::make_shared<NSBundle>("/X.app", NSDictionary{{"k", "v"}}));
    EXPECT_EQ(NSBundle::mainBundle()->bundlePath(), "/X.app");
    // Null means "back to the program's own bundle", not "no bundle". The comparison after it is
    // between pointers, so an equal but newly made bundle would fail.
    NSBundle::setMainBundle(nullptr);
    EXPECT_EQ(NSBundle::mainBundle(), own);
    // This test program lies in no bundle: its bundle is its own directory.
    EXPECT_FALSE(own->bundlePath().empty());
}

// Offers two callbacks: hit only counts, while note also keeps the object of each notification in
// order of arrival. A notification without an object is stored as "<nil>", which keeps it apart
// from one that was never delivered.
struct Observer
{
    void hit() { ++hits; }
    void note(const NSNotification& n) { seen.push_back(n.object.value_or("<nil>")); }
    int hits = 0;
    std::vector<std::string> seen;
};

// The center is one object shared by the whole process. Observers are removed after each test so
// that none left over can receive what a later test posts.
class DistributedCenter : public ::testing::Test
{
  protected:
    void TearDown() override { center.removeAllObservers(); }
    NSDistributedNotificationCenter& center = NSDistributedNotificationCenter::defaultCenter();
};

TEST_F(DistributedCenter, DeliversByNameAndObject)
{
    auto o = std::make_shared<Observer>();
    // This observer asks for both a name and an object, so only the first of the four posts
    // reaches it. The third, which has no object, does not match "app": leaving the object out is
    // a wildcard for an observer, not for a post.
    center.addObserver(o, &Observer::hit, "quit", "app");
    center.postNotificationName("quit", "app");
    center.postNotificationName("quit", "other");
    center.postNotificationName("quit", std::nullopt);
    center.postNotificationName("other", "app");
    EXPECT_EQ(o->hits, 1);
}

TEST_F(DistributedCenter, NilNameOrObjectMatchesEveryValue)
{
    auto any_object = std::make_shared<Observer>();
    auto any_name = std::make_shared<Observer>();
    // Here the object is open and the name fixed; the next observer has it the other way round. Of
    // the three posts the first two go to any_object alone, the second showing that an open object
    // also accepts a missing one, and the last goes to any_name alone.
    center.addObserver(any_object, &Observer::note, "quit", std::nullopt);
    center.addObserver(any_name, &Observer::note, std::nullopt, "app");
    center.postNotificationName("quit", "x");
    center.postNotificationName("quit", std::nullopt);
    center.postNotificationName("other", "app");
    EXPECT_EQ(any_object->seen, (std::vector<std::string>{"x", "<nil>"}));
    EXPECT_EQ(any_name->seen, (std::vector<std::string>{"app"}));
}

TEST_F(DistributedCenter, RemovedAndVanishedObserversGetNothing)
{
    auto removed = std::make_shared<Observer>();
    center.addObserver(removed, &Observer::hit, "quit", std::nullopt);
    // Removal goes by the observer's address, so the raw pointer is enough.
    center.removeObserver(removed.get());
    auto gone = std::make_shared<Observer>();
    center.addObserver(gone, &Observer::hit, "quit", std::nullopt);
    EXPECT_EQ(center.observerCount("quit"), 1u);
    // Drops the last owning pointer without unregistering. The count falls from 1 to 0, which
    // shows that the center does not keep its observers alive and does not count dead ones.
    gone.reset();
    EXPECT_EQ(center.observerCount("quit"), 0u);
    center.postNotificationName("quit", std::nullopt);
    EXPECT_EQ(removed->hits, 0);
}

// The first callback posts again while the center is still delivering. A center that held a plain
// mutex during its calls would lock up here. The count is read right after the post, so both
// deliveries must have finished before the outer post returns.
TEST_F(DistributedCenter, AnObserverMayPostFromItsOwnCall)
{
    struct Relay
    {
        void first() { NSDistributedNotificationCenter::defaultCenter().postNotificationName("second", std::nullopt); }
        void second() { ++seconds; }
        int seconds = 0;
    };
    auto r = std::make_shared<Relay>();
    center.addObserver(r, &Relay::first, "first", std::nullopt);
    center.addObserver(r, &Relay::second, "second", std::nullopt);
    center.postNotificationName("first", std::nullopt);
    EXPECT_EQ(r->seconds, 1);
}

// Stores the names of the two life-cycle notifications in order, so a test can check both that
// they came and which was first.
struct RecordingDelegate : NSApplicationDelegate
{
    void applicationDidFinishLaunching(const NSNotification& n) override { events.push_back(n.name); }
    void applicationWillTerminate(const NSNotification& n) override { events.push_back(n.name); }
    std::vector<std::string> events;
};

// The shared application and the main bundle are process-wide. Resetting the application on both
// sides gives each test one that was never terminated and leaves nothing behind for other
// fixtures.
class Application : public ::testing::Test
{
  protected:
    void SetUp() override { NSApplication::resetSharedApplication(); }
    void TearDown() override
    {
        NSApplication::resetSharedApplication();
        NSBundle::setMainBundle(nullptr);
    }
};

TEST_F(Application, RunsPostedWorkUntilTerminated)
{
    auto app = NSApplication::sharedApplication();
    auto d = std::make_shared<RecordingDelegate>();
    app->setDelegate(d);
    int ran = 0;
    // Three blocks are queued before the loop starts. The first makes ran 1, the second
    // terminates, and the third must be dropped: had it run, ran would be 101.
    app->performBlock([&] { ++ran; });
    app->performBlock([&] { app->terminate(nullptr); });
    app->performBlock([&] { ran += 100; });
    app->run();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(app->isTerminated());
    EXPECT_FALSE(app->isRunning());
    EXPECT_EQ(d->events, (std::vector<std::string>{NSApplicationDidFinishLaunchingNotification,
                                                   NSApplicationWillTerminateNotification}));
    app->run(); // returns at once
}

TEST_F(Application, WorkFromAnotherThreadWakesTheRunLoop)
{
    auto app = NSApplication::sharedApplication();
    // The block may be queued before run() starts or while it is already waiting, and both must
    // work. If the wake-up were lost, run() would not return and the test would hang.
    std::thread poster([app] { app->performBlock([app] { app->terminate(nullptr); }); });
    app->run();
    // A std::thread that is still joinable when destroyed ends the program, so the join has to
    // come before the end of the test.
    poster.join();
    EXPECT_TRUE(app->isTerminated());
}

TEST_F(Application, TestsCanDriveTheRunLoopStepByStep)
{
    auto app = NSApplication::sharedApplication();
    int ran = 0;
    app->performBlock([&] { ++ran; });
    // Runs the queued block on the calling thread without entering run(). The result is true while
    // the application can go on and false once it has been terminated, as the last check shows.
    EXPECT_TRUE(app->runPendingWork());
    EXPECT_EQ(ran, 1);
    app->terminate(nullptr);
    // The second call checks that terminating twice does no harm.
    app->terminate(nullptr);
    EXPECT_FALSE(app->runPendingWork());
}

TEST_F(Application, MainLoadsTheInterfaceNamedByTheBundle)
{
    NSBundle::setMainBundle(std::make_shared<NSBundle>("/T.app", NSDictionary{{NSMainNibFileKey, "TestInterface"}}));
    auto d = std::make_shared<RecordingDelegate>();
    // The registered function plays the part of the interface file: it gets the application,
    // installs the delegate and queues the termination. Without that queued block the run loop
    // would have nothing to end it and NSApplicationMain would not return.
    NSNib::registerInterface("TestInterface", [d](NSApplication& app) {
        app.setDelegate(d);
        app.performBlock([&app] { app.terminate(nullptr); });
    });
    char name[] = "test";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(NSApplicationMain(1, argv), 0);
    EXPECT_EQ(d->events.size(), 2u);

    // The first application is already terminated, so the second half needs a new one. No
    // interface is registered as "Missing", and the result must be 1 without a run loop being
    // entered, since nothing here would end it.
    NSApplication::resetSharedApplication();
    NSBundle::setMainBundle(std::make_shared<NSBundle>("/T.app", NSDictionary{{NSMainNibFileKey, "Missing"}}));
    EXPECT_EQ(NSApplicationMain(1, argv), 1);
}

// The workspace is shared too. reset() takes back the launch handler, the recorded requests and
// the steered application list between tests.
class Workspace : public ::testing::Test
{
  protected:
    void TearDown() override { NSWorkspace::sharedWorkspace().reset(); }
    NSWorkspace& ws = NSWorkspace::sharedWorkspace();
};

TEST_F(Workspace, RecordsLaunchesAndAnswersWithTheSteeredResult)
{
    // The handler answers in place of a real launch, so neither path has to exist. Requests are
    // recorded whether or not they succeed.
    ws.setLaunchHandler([](const std::string& p) { return p == "/ok"; });
    EXPECT_TRUE(ws.launchApplication("/ok"));
    EXPECT_FALSE(ws.launchApplication("/bad"));
    EXPECT_EQ(ws.launchRequests(), (std::vector<std::string>{"/ok", "/bad"}));
}

TEST_F(Workspace, RunningApplicationsCanBeSteered)
{
    ws.setRunningApplications(std::vector<NSRunningApplicationPtr>{
        std::make_shared<const NSRunningApplication>(5, std::optional<std::string>("a.b"))});
    ASSERT_EQ(ws.runningApplications().size(), 1u);
    EXPECT_EQ(ws.runningApplications()[0]->bundleIdentifier(), "a.b");
    // Passing no list ends the steering, which differs from passing an empty one.
    ws.setRunningApplications(std::nullopt);
    // The machine's own processes, this one among them, outside any bundle.
    bool self = false;
    for (const auto& a : ws.runningApplications())
        if (a->processIdentifier() == ::getpid())
            self = !a->bundleIdentifier().has_value();
    EXPECT_TRUE(self);
}

TEST_F(Workspace, AProcessInABundleCarriesTheBundlesIdentifier)
{
    TempDir dir;
    const std::string bundle = dir.path + "/Main.app";
    write_file(
        bundle + "/Contents/Info.plist",
        "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.main</string></dict></plist>");
    const std::string program = bundle + "/Contents/MacOS/Main";
    fs::create_directories(fs::path(program).parent_path());
    // The program is a real copy inside the bundle. With a symbolic link the system could report
    // the path of the target, /bin/sleep, which lies in no bundle.
    fs::copy_file("/bin/sleep", program);
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::execl(program.c_str(), "Main", "5", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Must stop the test before the kill below: with a failed fork, child is -1, and kill(-1, ...)
    // signals every process the user may signal.
    ASSERT_GT(child, 0);
    std::optional<std::string> id;
    // Between fork and exec the child still runs this test's program and has no bundle identifier,
    // so the list is read again until one shows up. 200 rounds of 5 ms give about one second, well
    // inside the child's five seconds of sleep.
    for (int i = 0; i < 200 && !id; ++i)
    {
        for (const auto& a : ws.runningApplications())
            if (a->processIdentifier() == child)
                id = a->bundleIdentifier();
        if (!id)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    // Waiting after the kill reaps the child, so no zombie stays behind. Both come before the
    // final check, so they happen even when no identifier was found.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(id, "com.example.main");
}

TEST_F(Workspace, LaunchStartsTheProgramOrReportsThatItCannot)
{
    TempDir dir;
    const std::string marker = dir.path + "/started";
    const std::string program = dir.path + "/Main";
    // The program leaves a file behind as proof that it really ran, since a true result alone only
    // says that the launch was accepted.
    write_file(program, "#!/bin/sh\ntouch '" + marker + "'\n");
    ::chmod(program.c_str(), 0755);
    EXPECT_TRUE(ws.launchApplication(program));
    bool started = false;
    // The launch does not wait for the program, so the marker is polled for, 400 times 5 ms or
    // about two seconds at most.
    for (int i = 0; i < 400 && !started; ++i)
    {
        started = fs::exists(marker);
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(started);
    EXPECT_FALSE(ws.launchApplication(dir.path + "/Missing"));
    // A directory usually carries execute permission as well, so looking at the permission bits
    // alone would wrongly accept it.
    EXPECT_FALSE(ws.launchApplication(dir.path));
    write_file(dir.path + "/NotExecutable", "x");
    EXPECT_FALSE(ws.launchApplication(dir.path + "/NotExecutable"));
}

} // namespace
