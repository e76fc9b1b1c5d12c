// Stops that must finish and must not throw. A stop calls out to its owner (events, the
// tunnel builder's teardown, the application's log), and any of those may throw; one
// failing step must not leave the later ones undone (a transport left open keeps the
// event loop running), and nothing may leave a destructor, which would end the process.
#pragma once

#include <exception>
#include <utility>

#include "core/foundation/log.hpp"

namespace quor {

// Logs a failure that cannot be passed on; a log that fails as well is dropped.
inline void log_teardown_failure(const char* where, const std::exception_ptr& failure) noexcept
{
    try
    {
        try
        {
            if (failure)
                std::rethrow_exception(failure);
        }
        catch (const std::exception& e)
        {
            QUOR_LOG(where << ": " << e.what());
        }
        catch (...)
        {
            QUOR_LOG(where << ": unknown exception");
        }
    }
    catch (...)
    {}
}

// Runs every step of a stop even when an earlier one throws, keeping the first failure.
// finish() raises it once every step has run.
class TeardownSteps
{
  public:
    template <typename Step>
    void run(Step&& step) noexcept
    {
        try
        {
            step();
        }
        catch (...)
        {
            if (!failure_)
                failure_ = std::current_exception();
        }
    }

    void finish()
    {
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

  private:
    std::exception_ptr failure_;
};

// Runs f where nothing may leave (a destructor); a failure is only logged.
template <typename F>
void run_without_throwing(const char* where, F&& f) noexcept
{
    try
    {
        f();
    }
    catch (...)
    {
        log_teardown_failure(where, std::current_exception());
    }
}

} // namespace quor
