// Our stand-in for AppKit's application object, enough for an application without
// windows: the shared application with its delegate, a run loop on the calling thread
// that delivers "did finish launching" to the delegate and then runs posted work until
// the application terminates, and NSApplicationMain, which loads the application's main
// interface (the objects it names, among them the delegate) and runs the application.
// The platform's terminate ends the process; ours ends the run loop, so that a program
// returns from main and a test can look at what happened. No thread is started here.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Foundation/ns_notification.hpp"

namespace platform {

inline constexpr const char* NSApplicationDidFinishLaunchingNotification =
    "NSApplicationDidFinishLaunchingNotification";
inline constexpr const char* NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

class NSApplicationDelegate
{
  public:
    virtual ~NSApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching(const NSNotification& notification) { (void)notification; }
    virtual void applicationWillTerminate(const NSNotification& notification) { (void)notification; }
};

class NSApplication
{
  public:
    // The one application of the process, made on first use.
    static std::shared_ptr<NSApplication> sharedApplication();
    // Test hook: the next sharedApplication() makes a fresh application.
    static void resetSharedApplication();

    // The application keeps its delegate alive, as the loaded interface keeps its objects.
    void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate);
    std::shared_ptr<NSApplicationDelegate> delegate() const;

    // Tells the delegate that launching finished (once); run() does it first.
    void finishLaunching();
    // Runs posted work on the calling thread until terminate(); returns at once when the
    // application has already terminated.
    void run();
    // Test drive: runs the work posted so far, without waiting for more; false when the
    // application has terminated.
    bool runPendingWork();
    // Queues work for the run loop (from any thread).
    void performBlock(std::function<void()> block);

    // Tells the delegate the application will terminate and ends the run loop. The
    // sender is unused, as in the launcher's calls ("terminate: nil").
    void terminate(const void* sender);
    bool isTerminated() const;
    bool isRunning() const;

  private:
    NSApplication() = default;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    std::shared_ptr<NSApplicationDelegate> delegate_;
    bool launched_ = false;
    bool running_ = false;
    bool terminated_ = false;
};

// The application's main interface: what is built when the interface file is loaded.
// An application registers its interface under the file's name; NSApplicationMain loads
// the one its main bundle names under "NSMainNibFile" ("MainMenu" when none is named).
class NSNib
{
  public:
    using Instantiate = std::function<void(NSApplication&)>;
    static void registerInterface(const std::string& name, Instantiate instantiate);
    // False when no interface of that name is registered.
    static bool instantiate(const std::string& name, NSApplication& application);
};

inline constexpr const char* NSMainNibFileKey = "NSMainNibFile";

// Makes the shared application, loads the main interface and runs the application until
// it terminates. The platform's never returns; ours returns 0 after termination, or 1
// when the main interface cannot be loaded.
int NSApplicationMain(int argc, char* argv[]);

} // namespace platform
