// Counts what the global operator new hands out on this thread while switched on, so a
// test can show that a path allocates nothing. The counting replacement lives in
// allocation_count.cpp, a unit of its own so that no caller sees it inlined.
#pragma once

#include <cstddef>

namespace quor::test {

extern thread_local bool counting_allocations;
extern thread_local std::size_t allocations;

} // namespace quor::test
