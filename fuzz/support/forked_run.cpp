// Compiled without coverage instrumentation: this unit names the counters' section, which
// an instrumented unit must not (the compiler declares those names itself there, and a
// second declaration leaves that unit's counters unregistered with libFuzzer). Nor should
// the bookkeeping of the fork count as coverage.
#include "fuzz/forked_run.hpp"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

// The inline edge counters that -fsanitize=fuzzer(-no-link) lays out in one section; the
// linker names its bounds.
extern "C" {
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
}

namespace quor::fuzz {

namespace {

// The child's live allocations, as an open-addressing set that never allocates itself
// (it is filled from inside the allocator's hooks). When it overflows, the leak check
// simply always runs.
struct LiveSet
{
    static constexpr std::size_t SLOTS = std::size_t(1) << 16;
    static constexpr std::uintptr_t EMPTY = 0;
    static constexpr std::uintptr_t GONE = 1;
    std::uintptr_t slot[SLOTS];
    std::size_t live = 0;
    bool overflow = false;
    bool active = false;

    static std::size_t hash(std::uintptr_t p) { return std::size_t((p >> 4) * 0x9E3779B97F4A7C15ull) & (SLOTS - 1); }

    void add(std::uintptr_t p)
    {
        if (live >= SLOTS / 2)
        {
            overflow = true;
            return;
        }
        for (std::size_t i = hash(p);; i = (i + 1) & (SLOTS - 1))
            if (slot[i] == EMPTY || slot[i] == GONE)
            {
                slot[i] = p;
                ++live;
                return;
            }
    }
    void remove(std::uintptr_t p)
    {
        for (std::size_t i = hash(p), n = 0; slot[i] != EMPTY && n < SLOTS; i = (i + 1) & (SLOTS - 1), ++n)
            if (slot[i] == p)
            {
                slot[i] = GONE;
                --live;
                return;
            }
    }
};

LiveSet* live_set = nullptr;

void on_malloc(const volatile void* p, std::size_t)
{
    if (live_set && live_set->active && p)
        live_set->add(reinterpret_cast<std::uintptr_t>(p));
}

void on_free(const volatile void* p)
{
    if (live_set && live_set->active && p)
        live_set->remove(reinterpret_cast<std::uintptr_t>(p));
}

void* map_or_trap(std::size_t size, int sharing)
{
    void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, sharing | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        __builtin_trap();
    return m;
}

// Where a child leaves its counters for the parent.
struct Counters
{
    std::uint8_t* begin = nullptr;
    std::size_t size = 0;
    std::uint8_t* shared = nullptr;
};

const Counters& counters()
{
    static const Counters c = [] {
        Counters c;
        if (__start___sancov_cntrs && __stop___sancov_cntrs)
        {
            c.begin = __start___sancov_cntrs;
            c.size = std::size_t(__stop___sancov_cntrs - __start___sancov_cntrs);
            c.shared = static_cast<std::uint8_t*>(map_or_trap(c.size, MAP_SHARED));
        }
        live_set = new (map_or_trap(sizeof(LiveSet), MAP_PRIVATE)) LiveSet();
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        return c;
    }();
    return c;
}

} // namespace

pid_t fork_for_input()
{
    counters();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        __builtin_trap();
    if (pid == 0)
        live_set->active = true;
    return pid;
}

void end_forked_child()
{
    live_set->active = false;
    if ((live_set->live > 0 || live_set->overflow) && __lsan_do_recoverable_leak_check() != 0)
        ::_exit(71);
    const Counters& c = counters();
    if (c.size)
        std::memcpy(c.shared, c.begin, c.size);
    std::fflush(nullptr);
    ::_exit(0);
}

void await_forked_child(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            __builtin_trap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        if (WIFSIGNALED(status))
            std::fprintf(stderr, "== the forked run of this input died of signal %d (its report is above)\n", WTERMSIG(status));
        else
            std::fprintf(stderr, "== the forked run of this input exited with %d (its report is above)\n", WEXITSTATUS(status));
        __builtin_trap();
    }
    const Counters& c = counters();
    if (c.size)
        std::memcpy(c.begin, c.shared, c.size);
}

} // namespace quor::fuzz
