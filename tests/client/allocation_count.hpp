// Counts what the global operator new hands out on this thread while switched on, so a
// test can show that a path allocates nothing. The counting replacement lives in
// allocation_count.cpp, a unit of its own so that no caller sees it inlined.
#pragma once

#include <cstddef>

namespace quor::test {

void count_allocations(bool on) noexcept;
// Allocations counted on this thread so far.
std::size_t allocations_counted() noexcept;

} // namespace quor::test
