/*
 * Keeps one shared application and a registry of interface factories. NSApplicationMain ties them
 * together: it finds the factory, lets it set the delegate, then runs the loop. The delegate must
 * be in place before run(), because finishLaunching() reads it once. Each application's mutex
 * guards its delegate, queue and flags, and is released before the delegate or a block is called,
 * so both may call back into the application.
 */
#include "platform/AppKit/ns_application.hpp"

#include <cstdio>

#include "platform/Foundation/ns_bundle.hpp"

namespace platform {

namespace {

std::mutex shared_mutex;
std::shared_ptr<NSApplication> shared_app;

std::mutex nib_mutex;
// A function-local static is built on first use, so interfaces can register from static
// initializers in other source files, whatever order those run in.
std::map<std::string, NSNib::Instantiate>& nibs()
{
    static std::map<std::string, NSNib::Instantiate> registry;
    return registry;
}

} // namespace

std::shared_ptr<NSApplication> NSApplication::sharedApplication()
{
    std::lock_guard lock(shared_mutex);
    // The constructor is private, so make_shared cannot be used here.
    if (!shared_app)
        shared_app.reset(new NSApplication());
    return shared_app;
}

// Holders of the old pointer keep that application alive; only later sharedApplication() calls get
// the new one.
void NSApplication::resetSharedApplication()
{
    std::lock_guard lock(shared_mutex);
    shared_app.reset();
}

void NSApplication::setDelegate(std::shared_ptr<NSApplicationDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<NSApplicationDelegate> NSApplication::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_;
}

void NSApplication::finishLaunching()
{
    std::shared_ptr<NSApplicationDelegate> d;
    {
        std::lock_guard lock(mutex_);
        if (launched_ || terminated_)
            return;
        // Set before the delegate is called, so a nested call returns above.
        launched_ = true;
        d = delegate_;
    }
    if (d)
        d->applicationDidFinishLaunching(
            NSNotification{NSApplicationDidFinishLaunchingNotification, std::nullopt, std::nullopt});
}

void NSApplication::run()
{
    {
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    finishLaunching();
    for (;;)
    {
        std::function<void()> block;
        {
            std::unique_lock lock(mutex_);
            // The condition is tested under the mutex before sleeping, so work posted or a
            // terminate() made during finishLaunching() is not missed.
            wake_.wait(lock, [this] { return terminated_ || !work_.empty(); });
            if (terminated_)
                break;
            block = std::move(work_.front());
            work_.pop_front();
        }
        block();
    }
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool NSApplication::runPendingWork()
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        if (terminated_)
            return false;
        // Taking the whole queue bounds the call: if two blocks are queued and the first posts a
        // third, the third waits for the next call.
        batch.swap(work_);
    }
    for (auto& block : batch)
    {
        if (isTerminated())
            return false;
        block();
    }
    return !isTerminated();
}

void NSApplication::performBlock(std::function<void()> block)
{
    if (!block)
        return;
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(block));
    }
    wake_.notify_all();
}

void NSApplication::terminate(const void* sender)
{
    (void)sender;
    std::shared_ptr<NSApplicationDelegate> d;
    {
        std::lock_guard lock(mutex_);
        if (terminated_)
            return;
        d = delegate_;
    }
    if (d)
        d->applicationWillTerminate(NSNotification{NSApplicationWillTerminateNotification, std::nullopt, std::nullopt});
    {
        std::lock_guard lock(mutex_);
        terminated_ = true;
        // Blocks still queued are dropped, not run.
        work_.clear();
    }
    wake_.notify_all();
}

bool NSApplication::isTerminated() const
{
    std::lock_guard lock(mutex_);
    return terminated_;
}

bool NSApplication::isRunning() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

void NSNib::registerInterface(const std::string& name, Instantiate instantiate)
{
    std::lock_guard lock(nib_mutex);
    nibs()[name] = std::move(instantiate);
}

bool NSNib::instantiate(const std::string& name, NSApplication& application)
{
    Instantiate make;
    {
        std::lock_guard lock(nib_mutex);
        const auto it = nibs().find(name);
        if (it == nibs().end() || !it->second)
            return false;
        // Copied so that the factory runs without the lock and may itself register interfaces.
        make = it->second;
    }
    make(application);
    return true;
}

int NSApplicationMain(int argc, char* argv[])
{
    (void)argc;
    (void)argv;
    const std::shared_ptr<NSApplication> app = NSApplication::sharedApplication();
    std::string nib = "MainMenu";
    const NSDictionary& info = NSBundle::mainBundle()->infoDictionary();
    // A missing key or a value that is not a string leaves the default name.
    if (const auto it = info.find(NSMainNibFileKey); it != info.end() && it->second.string())
        nib = *it->second.string();
    if (!NSNib::instantiate(nib, *app))
    {
        std::fprintf(stderr, "No main interface named %s\n", nib.c_str());
        return 1;
    }
    app->run();
    return 0;
}

} // namespace platform
