/*
 * Replaces the global operator new and delete with malloc and free, tallying each thread's
 * allocations separately while that thread has counting on.
 */
#include "tests/client/allocation_count.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local std::size_t counted = 0;

} // namespace

namespace quor::test {

// Never resets the total, so successive counted spans add up.
void count_allocations(bool on) noexcept
{
    counting = on;
}

std::size_t allocations_counted() noexcept
{
    return counted;
}

} // namespace quor::test

void* operator new(std::size_t n)
{
    if (counting)
        ++counted;
    // malloc(0) may return null, which would wrongly throw here, so zero bytes become one.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
