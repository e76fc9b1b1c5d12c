// Our stand-in for AppKit's workspace: the applications that run now and the launch of
// an application by the path of its program. Unless a test steers it, the running
// applications are this machine's processes (a process whose program lies in a bundle's
// Contents/MacOS/ carries that bundle's identifier; any other has none), and a launch
// starts the program as a process of its own that outlives the caller. Tests replace the
// list and the launch, and every launch request is recorded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

class NSRunningApplication
{
  public:
    NSRunningApplication(pid_t processIdentifier, std::optional<std::string> bundleIdentifier);
    pid_t processIdentifier() const { return pid_; }
    // nil for a process that is not in a bundle (or whose bundle names no identifier).
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }

  private:
    pid_t pid_;
    std::optional<std::string> bundleIdentifier_;
};

using NSRunningApplicationPtr = std::shared_ptr<const NSRunningApplication>;

class NSWorkspace
{
  public:
    static NSWorkspace& sharedWorkspace();

    std::vector<NSRunningApplicationPtr> runningApplications() const;
    // True when the application was started.
    bool launchApplication(const std::string& path);

    // --- test hooks
    // A fixed list instead of the machine's processes; nullopt goes back to them.
    void setRunningApplications(std::optional<std::vector<NSRunningApplicationPtr>> applications);
    // Replaces the real launch; the handler's answer is launchApplication's.
    void setLaunchHandler(std::function<bool(const std::string& path)> handler);
    // Every path asked for so far, in order.
    std::vector<std::string> launchRequests() const;
    // Back to the machine's processes, the real launch and no recorded requests.
    void reset();

  private:
    mutable std::mutex mutex_;
    std::optional<std::vector<NSRunningApplicationPtr>> steered_;
    std::function<bool(const std::string&)> launchHandler_;
    std::vector<std::string> launchRequests_;
};

} // namespace platform
