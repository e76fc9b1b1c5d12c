// Per-key byte limits of 64-bit block ciphers.
#include "core/protocol/data_limit.hpp"

#include "core/foundation/exception.hpp"

namespace quor {

DataLimit::State DataLimit::Component::add(unsigned int n) noexcept
{
    bytes += n;
    switch (state)
    {
    case STARTED:
        // Written as bytes > limit - 1 so that a limit of 0 is never reached.
        if (bytes > limit - 1)
        {
            state = EXHAUSTED;
            return EXHAUSTED;
        }
        return NONE;
    case NONE:
        if (bytes)
        {
            state = STARTED;
            return STARTED;
        }
        return NONE;
    case EXHAUSTED: return NONE;
    }
    return NONE;
}

DataLimit::State DataLimit::elgible(Mode mode, State state) noexcept
{
    if (state == NONE)
        return NONE;
    // Bits: 0 encrypt started, 1 encrypt exhausted, 2 decrypt started, 3 decrypt exhausted.
    const unsigned int bit = state + 2 * mode - 1;
    const std::uint32_t mask = 1u << bit;
    if (reported_ & mask)
        return NONE;
    reported_ |= mask;
    constexpr std::uint32_t encrypt_exhausted_and_decrypt_started = (1u << 1) | (1u << 2);
    if ((bit == 1 || bit == 2)
        && (reported_ & encrypt_exhausted_and_decrypt_started) == encrypt_exhausted_and_decrypt_started)
        return EXHAUSTED;
    if (bit == 1)
        return NONE;
    return state;
}

DataLimit::Component& DataLimit::component(Mode mode)
{
    switch (mode)
    {
    case ENCRYPT: return encrypt_;
    case DECRYPT: return decrypt_;
    }
    throw Exception("DataLimit::Component: unknown mode");
}

} // namespace quor
