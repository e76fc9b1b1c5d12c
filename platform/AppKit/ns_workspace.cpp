/*
 * Lists running applications by reading /proc and launches programs through a double fork, unless
 * a test has installed its own list or handler. A scan follows each process's executable link,
 * climbs to the enclosing bundle and reads the identifier there. The test list, the handler and
 * the recorded requests share one mutex, which is not held during a scan or a launch.
 */
#include "platform/AppKit/ns_workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "platform/Foundation/ns_bundle.hpp"
#include "platform/Foundation/ns_path.hpp"

namespace platform {

namespace {

constexpr const char* bundle_identifier_key = "CFBundleIdentifier";

// For /Applications/Main.app/Contents/MacOS/Main the parts are the root, Applications, Main.app,
// Contents, MacOS and Main; dropping the last three leaves /Applications/Main.app. The size test
// comes first to keep the indexes in range.
std::optional<std::string> bundle_identifier_of_program(const std::string& exe,
                                                        std::map<std::string, std::optional<std::string>>& cache)
{
    std::vector<std::string> parts = pathComponents(exe);
    if (parts.size() < 4 || parts[parts.size() - 2] != "MacOS" || parts[parts.size() - 3] != "Contents")
        return std::nullopt;
    parts.resize(parts.size() - 3);
    const std::string bundle = pathWithComponents(parts);
    if (auto it = cache.find(bundle); it != cache.end())
        return it->second;
    std::optional<std::string> id;
    const auto b = NSBundle::bundleWithPath(bundle);
    if (const NSValue* v = b->objectForInfoDictionaryKey(bundle_identifier_key); v && v->string())
        id = *v->string();
    // A missing identifier is cached too, so a scan reads each bundle at most once.
    cache.emplace(bundle, id);
    return id;
}

std::vector<NSRunningApplicationPtr> machine_processes()
{
    std::vector<NSRunningApplicationPtr> apps;
    std::map<std::string, std::optional<std::string>> cache;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return apps;
    while (dirent* e = ::readdir(proc))
    {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Only names that are wholly a positive number are processes; entries such as self are
        // skipped.
        if (!end || *end || pid <= 0)
            continue;
        char buf[PATH_MAX];
        const std::string link = std::string("/proc/") + e->d_name + "/exe";
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        std::optional<std::string> id;
        // readlink() adds no terminating null, so the length comes from n. A process whose link
        // cannot be read is still listed, without an identifier.
        if (n > 0)
            id = bundle_identifier_of_program(std::string(buf, static_cast<std::size_t>(n)), cache);
        apps.push_back(std::make_shared<const NSRunningApplication>(static_cast<pid_t>(pid), std::move(id)));
    }
    ::closedir(proc);
    return apps;
}

// Starts the program detached (its parent is gone at once, so it leaves no zombie behind
// in the caller), and reports whether the program could be run at all: the grandchild
// writes its exec error into a pipe that a successful exec closes.
bool spawn_detached(const std::string& path)
{
    struct stat st
    {};
    // A directory can pass the X_OK test, so the regular-file test is needed as well.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
        return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0)
    {
        ::close(fds[0]);
        if (::fork() == 0)
        {
            ::setsid();
            char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
            ::execv(path.c_str(), argv);
            // errno is saved first because write() may change it. _exit() then skips the exit
            // handlers and stdio buffers inherited from the caller.
            const int err = errno;
            [[maybe_unused]] const ssize_t w = ::write(fds[1], &err, sizeof err);
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The caller's own write end had to be closed before this point, or the read below would never
    // see end of file.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
    {}
    int err = 0;
    ssize_t r;
    while ((r = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR)
    {}
    ::close(fds[0]);
    // A failed exec sends sizeof(int) bytes, giving false; a successful one closes the pipe with
    // nothing sent, so r is 0.
    return r == 0;
}

} // namespace

NSRunningApplication::NSRunningApplication(pid_t processIdentifier, std::optional<std::string> bundleIdentifier)
    : pid_(processIdentifier), bundleIdentifier_(std::move(bundleIdentifier))
{}

NSWorkspace& NSWorkspace::sharedWorkspace()
{
    static NSWorkspace workspace;
    return workspace;
}

std::vector<NSRunningApplicationPtr> NSWorkspace::runningApplications() const
{
    {
        std::lock_guard lock(mutex_);
        // An empty fixed list still counts as set: it reports no applications and does not fall
        // back to /proc.
        if (steered_)
            return *steered_;
    }
    return machine_processes();
}

bool NSWorkspace::launchApplication(const std::string& path)
{
    std::function<bool(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the attempt, so failed launches appear too. The handler is copied and
        // called unlocked, so it may use the workspace itself.
        launchRequests_.push_back(path);
        handler = launchHandler_;
    }
    return handler ? handler(path) : spawn_detached(path);
}

void NSWorkspace::setRunningApplications(std::optional<std::vector<NSRunningApplicationPtr>> applications)
{
    std::lock_guard lock(mutex_);
    steered_ = std::move(applications);
}

void NSWorkspace::setLaunchHandler(std::function<bool(const std::string& path)> handler)
{
    std::lock_guard lock(mutex_);
    launchHandler_ = std::move(handler);
}

std::vector<std::string> NSWorkspace::launchRequests() const
{
    std::lock_guard lock(mutex_);
    return launchRequests_;
}

void NSWorkspace::reset()
{
    std::lock_guard lock(mutex_);
    steered_.reset();
    launchHandler_ = nullptr;
    launchRequests_.clear();
}

} // namespace platform
