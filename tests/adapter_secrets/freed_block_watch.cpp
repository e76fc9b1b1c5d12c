// The replaced allocation functions and the search of freed blocks.
#include "tests/adapter_secrets/freed_block_watch.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace quor::test::secrets {

namespace {

constexpr std::size_t MAX_NEEDLES = 8;

thread_local bool t_watching = false;
// Searching reads the needles while the test thread may change them: both take the lock.
// Nothing here allocates under it.
std::mutex g_mutex;
std::vector<std::string> g_needles;
std::atomic<bool> g_active{false};
std::atomic<int> g_found[MAX_NEEDLES];
std::atomic<bool> g_trap{false};

void inspect(void* p) noexcept
{
    if (!p || !t_watching || !g_active.load())
        return;
    const std::size_t n = malloc_usable_size(p);
    const std::lock_guard<std::mutex> lock(g_mutex);
    for (std::size_t i = 0; i < g_needles.size(); ++i)
        if (::memmem(p, n, g_needles[i].data(), g_needles[i].size()))
        {
            ++g_found[i];
            if (g_trap && std::getenv("QUOR_WIPE_TRAP"))
                __builtin_trap();
        }
}

} // namespace

void set_needles(std::vector<std::string> needles)
{
    if (needles.size() > MAX_NEEDLES)
        std::abort();
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_needles.swap(needles);
    for (auto& f : g_found)
        f = 0;
    g_active = true;
    // The old needles are freed after the lock is released: their blocks are searched
    // only by a thread that holds it.
}

void stop_watching()
{
    std::vector<std::string> old;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_active = false;
        old.swap(g_needles);
    }
}

int found(std::size_t i)
{
    return i < MAX_NEEDLES ? g_found[i].load() : 0;
}

int found_total()
{
    int total = 0;
    for (const auto& f : g_found)
        total += f.load();
    return total;
}

void trap_on_find(bool on)
{
    g_trap = on;
}

void watch_this_thread(bool on)
{
    t_watching = on;
}

} // namespace quor::test::secrets

void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    quor::test::secrets::inspect(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    quor::test::secrets::inspect(p);
    std::free(p);
}
