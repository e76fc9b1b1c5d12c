// XOR scramble.
//
// Elementary steps over the window of n bytes, each its own inverse:
//   xormask    byte i ^= key[i mod key_length]
//   xorptrpos  byte i ^= (i + 1) mod 256
//   reverse    bytes 1 .. n-1 in reverse order (byte 0, the opcode's place, stays)
// obfuscate sends xorptrpos, reverse, xorptrpos, xormask and receives the steps in the
// opposite order.
#include "core/protocol/scramble.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quor {

namespace {

constexpr std::size_t XORPTRPOS_PERIOD = 256;
// Short keys are repeated into a block at least this long (a whole number of key
// periods), so the XOR runs over long stretches.
constexpr std::size_t MIN_KEY_BLOCK = 256;

constexpr std::array<unsigned char, XORPTRPOS_PERIOD> make_xorptrpos_table()
{
    std::array<unsigned char, XORPTRPOS_PERIOD> t{};
    for (std::size_t i = 0; i < XORPTRPOS_PERIOD; ++i)
        t[i] = static_cast<unsigned char>((i + 1) & 0xFF);
    return t;
}
constexpr auto xorptrpos_table = make_xorptrpos_table();

// 16 bytes at a time through the compiler's generic vectors (SSE2 on x86-64, NEON on
// arm64); unaligned loads and stores go through memcpy.
using Vec16 = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t VEC = sizeof(Vec16);

inline void xor_bytes(unsigned char* __restrict data, const unsigned char* __restrict pattern, std::size_t n) noexcept
{
    std::size_t i = 0;
    for (; i + VEC <= n; i += VEC)
    {
        Vec16 a, b;
        std::memcpy(&a, data + i, VEC);
        std::memcpy(&b, pattern + i, VEC);
        a ^= b;
        std::memcpy(data + i, &a, VEC);
    }
    for (; i < n; ++i)
        data[i] ^= pattern[i];
}

// XORs data with a pattern that repeats every `period` bytes, a whole period at a time
// so that no position is ever taken modulo the period.
inline void xor_periodic(unsigned char* data, std::size_t n, const unsigned char* pattern, std::size_t period) noexcept
{
    while (n)
    {
        const std::size_t chunk = std::min(n, period);
        xor_bytes(data, pattern, chunk);
        data += chunk;
        n -= chunk;
    }
}

void xormask(unsigned char* data, std::size_t n, const Scramble& s) noexcept
{
    // An empty key (possible with a quoted "" in the profile) means no key: XOR with
    // nothing rather than take a position modulo zero. A key length beyond the key's
    // bytes is clamped so the key is never read past its end.
    const std::size_t key_length = std::min<std::uint64_t>(s.key_length, s.key.size());
    if (key_length == 0 || n == 0)
        return;
    const auto* key = reinterpret_cast<const unsigned char*>(s.key.data());
    if (key_length >= MIN_KEY_BLOCK || n <= key_length)
    {
        xor_periodic(data, n, key, key_length);
        return;
    }
    unsigned char block[2 * MIN_KEY_BLOCK];
    const std::size_t reps = std::min((MIN_KEY_BLOCK + key_length - 1) / key_length, (n + key_length - 1) / key_length);
    const std::size_t block_len = key_length * reps;
    for (std::size_t i = 0; i < block_len; i += key_length)
        std::memcpy(block + i, key, key_length);
    xor_periodic(data, n, block, block_len);
}

void xorptrpos(unsigned char* data, std::size_t n) noexcept
{
    xor_periodic(data, n, xorptrpos_table.data(), XORPTRPOS_PERIOD);
}

// Falling counterpart of the xorptrpos table, twice over so that a window of 256
// starting anywhere in the first period needs no wrap: entry j is (-1 - j) mod 256.
constexpr std::array<unsigned char, 2 * XORPTRPOS_PERIOD> make_falling_table()
{
    std::array<unsigned char, 2 * XORPTRPOS_PERIOD> t{};
    for (std::size_t j = 0; j < t.size(); ++j)
        t[j] = static_cast<unsigned char>((0xFFFF - j) & 0xFF);
    return t;
}
constexpr auto falling_table = make_falling_table();

inline void xor_bytes2(unsigned char* __restrict data, const unsigned char* __restrict p1,
                       const unsigned char* __restrict p2, std::size_t n) noexcept
{
    std::size_t i = 0;
    for (; i + VEC <= n; i += VEC)
    {
        Vec16 a, b, c;
        std::memcpy(&a, data + i, VEC);
        std::memcpy(&b, p1 + i, VEC);
        std::memcpy(&c, p2 + i, VEC);
        a ^= b ^ c;
        std::memcpy(data + i, &a, VEC);
    }
    for (; i < n; ++i)
        data[i] ^= p1[i] ^ p2[i];
}

// xorptrpos, reverse, xorptrpos in one reverse plus one XOR pass: after the reversal,
// position i (i >= 1) carries its own mask (i + 1) and that of the byte it came from
// (n - i + 1); on position 0 the two masks cancel. The combined mask is symmetric, so
// the same two passes undo it in either order.
void xorptrpos_pair(unsigned char* data, std::size_t n) noexcept
{
    if (n == 0)
        return;
    const unsigned char first = data[0];
    for (std::size_t i0 = 0; i0 < n; i0 += XORPTRPOS_PERIOD)
    {
        const std::size_t chunk = std::min(n - i0, XORPTRPOS_PERIOD);
        // (n + 1 - i) mod 256 is falling_table[(i - n - 2) mod 256].
        const std::size_t j0 = (i0 - n - 2) & (XORPTRPOS_PERIOD - 1);
        xor_bytes2(data + i0, xorptrpos_table.data(), falling_table.data() + j0, chunk);
    }
    data[0] = first;
}

// Reverses bytes 1 .. n-1, eight at a time from both ends.
void reverse(unsigned char* data, std::size_t n) noexcept
{
    if (n < 3)
        return;
    unsigned char* lo = data + 1;
    unsigned char* hi = data + n;
    while (hi - lo >= 16)
    {
        std::uint64_t a, b;
        std::memcpy(&a, lo, 8);
        std::memcpy(&b, hi - 8, 8);
        a = __builtin_bswap64(a);
        b = __builtin_bswap64(b);
        std::memcpy(lo, &b, 8);
        std::memcpy(hi - 8, &a, 8);
        lo += 8;
        hi -= 8;
    }
    std::reverse(lo, hi);
}

} // namespace

void scrambleBuffer(Buffer& buf, const Scramble& scramble, bool direction) noexcept
{
    unsigned char* data = buf.data();
    const std::size_t n = buf.size();
    switch (scramble.method)
    {
    case SCRAMBLE_XORMASK: xormask(data, n, scramble); break;
    case SCRAMBLE_XORPTRPOS: xorptrpos(data, n); break;
    case SCRAMBLE_REVERSE: reverse(data, n); break;
    case SCRAMBLE_OBFUSCATE:
        if (direction)
        {
            xormask(data, n, scramble);
            xorptrpos_pair(data, n);
            reverse(data, n);
        }
        else
        {
            reverse(data, n);
            xorptrpos_pair(data, n);
            xormask(data, n, scramble);
        }
        break;
    default: break;
    }
}

} // namespace quor
