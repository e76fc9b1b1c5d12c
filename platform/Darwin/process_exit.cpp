/*
 * Sends a request to end the process to one process-wide handler, or to the main queue's quit when
 * none is installed. A mutex guards the handler: exit() copies it out, and setExitHandler() swaps
 * it and hands back the old one. ExitCapture uses that swap to put a recorder in place and to
 * restore what it found, so nested captures must be destroyed in reverse order.
 */
#include "platform/Darwin/process_exit.hpp"

#include <memory>
#include <mutex>

#include "platform/Dispatch/dispatch.hpp"

namespace platform {

namespace {

// Both never torn down: any thread may end the process, also one that is still running
// while the program ends.
std::mutex& handlerMutex()
{
    static std::mutex& m = *new std::mutex;
    return m;
}

ExitHandler& installedHandler()
{
    static ExitHandler& h = *new ExitHandler;
    return h;
}

} // namespace

void exit(int status)
{
    // Copied so that the call runs without the lock: a handler may itself install another one.
    ExitHandler handler;
    {
        const std::lock_guard<std::mutex> lock(handlerMutex());
        handler = installedHandler();
    }
    if (handler)
        handler(status);
    else
        dispatch_main_quit(status);
}

ExitHandler setExitHandler(ExitHandler handler)
{
    const std::lock_guard<std::mutex> lock(handlerMutex());
    ExitHandler previous = std::move(installedHandler());
    installedHandler() = std::move(handler);
    return previous;
}

struct ExitCapture::State
{
    mutable std::mutex mutex;
    std::vector<int> statuses;
};

ExitCapture::ExitCapture() : state_(std::make_shared<State>())
{
    // Weak, because a copy taken by exit() may outlive the capture; its status is then dropped.
    std::weak_ptr<State> weak = state_;
    previous_ = setExitHandler([weak](int status) {
        if (const auto state = weak.lock())
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->statuses.push_back(status);
        }
    });
}

ExitCapture::~ExitCapture()
{
    setExitHandler(std::move(previous_));
}

std::vector<int> ExitCapture::statuses() const
{
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->statuses;
}

} // namespace platform
