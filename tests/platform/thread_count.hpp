// Counting this process's threads, to see that queues and sources leave none behind.
// Threads told to end may still be on their way out, and other tests' threads may be
// too, so counts are taken once they hold still and compared as upper bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace platform::test {

inline std::size_t thread_count()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The count once it has not changed for 5 ms (at most about two seconds of looking).
inline std::size_t settled_thread_count()
{
    std::size_t last = thread_count();
    int still = 0;
    for (int i = 0; i < 2000 && still < 5; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t now = thread_count();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

// True once no more than `limit` threads are left; false when it stays above for about
// two seconds.
inline bool thread_count_drops_to(std::size_t limit)
{
    for (int i = 0; i < 2000; ++i)
    {
        if (thread_count() <= limit)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace platform::test
