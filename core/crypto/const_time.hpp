// Comparison of secrets (HMAC tags) whose time does not depend on where they differ,
// so that a forger learns nothing from how fast a packet is refused.
#pragma once

#include <cstddef>

namespace quor {

inline bool const_time_equal(const unsigned char* a, const unsigned char* b, std::size_t n) noexcept
{
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i)
        diff = diff | (a[i] ^ b[i]);
    return diff == 0;
}

} // namespace quor
