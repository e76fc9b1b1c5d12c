#include "tests/client/allocation_count.hpp"

#include <cstdlib>
#include <new>

namespace quor::test {

thread_local bool counting_allocations = false;
thread_local std::size_t allocations = 0;

} // namespace quor::test

void* operator new(std::size_t n)
{
    if (quor::test::counting_allocations)
        ++quor::test::allocations;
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
