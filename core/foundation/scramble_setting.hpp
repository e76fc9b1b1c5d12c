// The obfuscation setting chosen by the profile's "scramble" directive. It lives with
// the profile code that reads it; the transformation itself is in the protocol layer.
#pragma once

#include <cstdint>
#include <string>

namespace quor {

enum ScrambleMethod : std::int32_t
{
    SCRAMBLE_NONE = 0,
    SCRAMBLE_XORMASK = 1,
    SCRAMBLE_XORPTRPOS = 2,
    SCRAMBLE_REVERSE = 3,
    SCRAMBLE_OBFUSCATE = 4,
};

struct Scramble
{
    std::int32_t method = SCRAMBLE_NONE;
    // Modulus of the key position; the key's length in bytes for xormask and obfuscate.
    std::uint64_t key_length = 0;
    std::string key;
};

} // namespace quor
