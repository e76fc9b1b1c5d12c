// Running an event loop in a test until something has happened, with a bound so that a
// broken transport fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>

#include <asio/io_context.hpp>

namespace quor::test {

// Runs io_context in short slices until done() or the bound; returns done().
inline bool run_until(asio::io_context& io_context, const std::function<bool()>& done,
                      std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < end)
    {
        io_context.restart();
        io_context.run_for(std::chrono::milliseconds(2));
    }
    return done();
}

// Runs whatever is ready now, plus what that makes ready, for a few milliseconds.
inline void run_briefly(asio::io_context& io_context, std::chrono::milliseconds span = std::chrono::milliseconds(20))
{
    io_context.restart();
    io_context.run_for(span);
}

} // namespace quor::test
