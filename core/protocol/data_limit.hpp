// Per-key byte limits of 64-bit block ciphers: after about 48 MB in either direction a
// key is worn (birthday bound of a 64-bit block) and a new one is negotiated. An
// exhausted send side alone does not trigger: it waits until the peer has sent data on
// the key too, so that a key the peer never used is not renegotiated for nothing.
#pragma once

#include <cstdint>

#include "core/foundation/exception.hpp"

namespace quor {

class DataLimit
{
  public:
    enum Mode : unsigned int
    {
        ENCRYPT = 0,
        DECRYPT = 1,
    };

    enum State : unsigned int
    {
        NONE = 0,
        STARTED = 1,
        EXHAUSTED = 2,
    };

    static constexpr std::uint32_t DEFAULT_LIMIT = 48000000;

    struct Component
    {
        State add(unsigned int n) noexcept;

        std::uint32_t limit = DEFAULT_LIMIT;
        std::uint32_t bytes = 0;
        State state = NONE;
    };

    State add(Mode mode, unsigned int bytes) { return elgible(mode, component(mode).add(bytes)); }

    // Reports each (mode, state) pair once; see the file comment for the send side.
    State elgible(Mode mode, State state) noexcept;

    Component& component(Mode mode);

  private:
    Component encrypt_;
    Component decrypt_;
    std::uint32_t reported_ = 0;
};

} // namespace quor
