// The search of freed blocks, and how it is told of every free.
#include "tests/adapter_secrets/freed_block_watch.hpp"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOR_WATCH_SANITIZER_HOOK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUOR_WATCH_SANITIZER_HOOK 1
#endif

#ifdef QUOR_WATCH_SANITIZER_HOOK
#include <sanitizer/allocator_interface.h>
#endif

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

// Searches n bytes that the allocator is about to take back.
void inspect_bytes(const void* p, std::size_t n) noexcept
{
    if (!p || !t_watching || !g_active.load())
        return;
    const std::lock_guard<std::mutex> lock(g_mutex);
    for (std::size_t i = 0; i < g_needles.size(); ++i)
        if (::memmem(p, n, g_needles[i].data(), g_needles[i].size()))
        {
            ++g_found[i];
            if (g_trap && std::getenv("QUOR_WIPE_TRAP"))
                __builtin_trap();
        }
}

// Called with the block still whole, before the allocator takes it back.
void inspect(const void* p) noexcept
{
    if (!p)
        return;
#ifdef QUOR_WATCH_SANITIZER_HOOK
    inspect_bytes(p, __sanitizer_get_allocated_size(p));
#else
    inspect_bytes(p, malloc_usable_size(const_cast<void*>(p)));
#endif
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

void release_freed_blocks()
{
#ifdef QUOR_WATCH_SANITIZER_HOOK
    __sanitizer_purge_allocator();
#endif
}

} // namespace quor::test::secrets

// Every new block comes out filled, all that a free would search of it: a block handed out
// again still holds what its last owner left wherever the program writes less than all of
// it, and those bytes, searched when it is freed, would pass for a copy that the code under
// test made.
#ifdef QUOR_WATCH_SANITIZER_HOOK

namespace {

void ignore_allocation(const volatile void*, std::size_t) {}
void inspect_free(const volatile void* p)
{
    quor::test::secrets::inspect(const_cast<const void*>(p));
}
// The sanitizer's allocator runs its hooks on every free, operator delete's and realloc's
// included, while the block is still readable.
[[maybe_unused]] const int g_hooked = __sanitizer_install_malloc_and_free_hooks(ignore_allocation, inspect_free);

} // namespace

// The sanitizer's allocator fills only a new block's first 4 KiB unless told otherwise (here,
// up to the largest size its flag holds). ASAN_OPTIONS is read after these defaults, and
// what it sets still applies.
extern "C" const char* __asan_default_options()
{
    return "max_malloc_fill_size=2147483647";
}

#else

// Replacing free and realloc takes in every caller in the program and its libraries:
// libstdc++'s operator delete frees with free(), and so do the C libraries. Every way of
// allocating is replaced too, to zero what it hands out.
extern "C" {
void __libc_free(void*);
void* __libc_malloc(std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

namespace {

// All of the block that a free would search, not only what was asked for, and whatever its
// size: once a free of a block glibc mapped raises the size from which it maps, blocks of
// 128 KiB and more come from the heap as well, over what earlier blocks left there.
void* zeroed(void* p) noexcept
{
    if (p != nullptr)
        std::memset(p, 0, malloc_usable_size(p));
    return p;
}

} // namespace

extern "C" {

void free(void* p) noexcept
{
    quor::test::secrets::inspect(p);
    __libc_free(p);
}

void* malloc(std::size_t n) noexcept
{
    return zeroed(__libc_malloc(n));
}

// glibc's calloc zeroes all of the block by itself, whatever its size: it leaves alone only
// a block it has just mapped, which is new.

// libstdc++'s aligned operator new allocates with aligned_alloc.
void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept
{
    return zeroed(__libc_memalign(alignment, n));
}

void* memalign(std::size_t alignment, std::size_t n) noexcept
{
    return zeroed(__libc_memalign(alignment, n));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept
{
    // As glibc's: a power of two that is a multiple of a pointer's size, which 0 is not.
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* p = zeroed(__libc_memalign(alignment, n));
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(std::size_t n) noexcept
{
    return zeroed(__libc_valloc(n));
}

void* pvalloc(std::size_t n) noexcept
{
    return zeroed(__libc_pvalloc(n));
}

// A block that realloc moves is freed inside the C library: it is moved here instead,
// where the old block can be searched first, into a zeroed block whose tail past the old
// bytes holds nothing stale.
void* realloc(void* p, std::size_t n) noexcept
{
    if (p == nullptr)
        return malloc(n);
    if (n == 0)
    {
        free(p);
        return nullptr;
    }
    const std::size_t old = malloc_usable_size(p);
    if (n <= old)
    {
        // Shrinking keeps the block where it is and may give its tail back as free memory.
        quor::test::secrets::inspect_bytes(static_cast<char*>(p) + n, old - n);
        return __libc_realloc(p, n);
    }
    void* q = malloc(n);
    if (q == nullptr)
        return nullptr;
    std::memcpy(q, p, old);
    free(p);
    return q;
}
}

#endif
