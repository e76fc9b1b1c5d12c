// The XOR scramble: known outputs of each step and the round trip of every method.
#include <gtest/gtest.h>

#include <vector>

#include "core/protocol/scramble.hpp"

using namespace quor;

namespace {

using Bytes = std::vector<unsigned char>;

// Scrambles in place on the by-value copy of data, so the caller's bytes stay as they were and can
// serve as the expected value. A false direction applies the send transform, true undoes it.
Bytes apply(Bytes data, const Scramble& s, bool direction)
{
    Buffer view(data.data(), data.size(), true);
    scrambleBuffer(view, s, direction);
    return data;
}

Scramble setting(int method, const std::string& key = "")
{
    Scramble s;
    s.method = method;
    s.key = key;
    // The length is stored beside the key and taken from it here. A test that wants the two to
    // disagree has to change key_length afterwards.
    s.key_length = key.size();
    return s;
}

Bytes pattern(std::size_t n)
{
    Bytes b(n);
    // 31 is odd, so any 256 consecutive bytes are all different (7, 38, 69, ...) and a byte that
    // lands in the wrong place shows up.
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 31 + 7);
    return b;
}

} // namespace

TEST(Scramble, ElementaryStepsGiveKnownBytes)
{
    // Positions count from one: 0x61 ^ 1, 0x62 ^ 2 and 0x63 ^ 3 all give 0x60.
    EXPECT_EQ(apply({0x61, 0x62, 0x63}, setting(SCRAMBLE_XORPTRPOS), false), (Bytes{0x60, 0x60, 0x60}));
    EXPECT_EQ(apply({0x60, 0x60, 0x60}, setting(SCRAMBLE_XORPTRPOS), true), (Bytes{0x61, 0x62, 0x63}));
    // Reverse keeps byte 0 and turns round the rest, so 2, 3, 4 becomes 4, 3, 2. With two bytes
    // there is nothing to turn.
    EXPECT_EQ(apply({1, 2, 3, 4}, setting(SCRAMBLE_REVERSE), false), (Bytes{1, 4, 3, 2}));
    EXPECT_EQ(apply({1, 2, 3}, setting(SCRAMBLE_REVERSE), false), (Bytes{1, 3, 2}));
    EXPECT_EQ(apply({1, 2}, setting(SCRAMBLE_REVERSE), false), (Bytes{1, 2}));
    EXPECT_EQ(apply({0, 0, 0, 0, 0}, setting(SCRAMBLE_XORMASK, "\x01\x02\x03"), false), (Bytes{1, 2, 3, 1, 2}));
}

TEST(Scramble, XorPtrPosWrapsEvery256Bytes)
{
    // Zero input makes the output the mask itself, (i + 1) & 0xFF. Index 255 gives 256, which
    // wraps to 0, and index 299 gives 300 - 256 = 44.
    const Bytes out = apply(Bytes(300, 0), setting(SCRAMBLE_XORPTRPOS), false);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[254], 255);
    EXPECT_EQ(out[255], 0);
    EXPECT_EQ(out[256], 1);
    EXPECT_EQ(out[299], 44);
}

TEST(Scramble, XormaskMatchesPositionModuloKeyForEveryKeyLength)
{
    for (std::size_t key_len : {1u, 3u, 63u, 64u, 65u, 200u, 255u})
    {
        std::string key;
        // At i = 59 the value is 768, whose low byte is 0, so the longer keys hold a zero byte.
        // Appending to a std::string keeps it, where a C string would end there.
        for (std::size_t i = 0; i < key_len; ++i)
            key.push_back(static_cast<char>(i * 13 + 1));
        // 1400 bytes go round the longest key, 255, five times and stop 125 bytes into the sixth.
        const Bytes in = pattern(1400);
        const Bytes out = apply(in, setting(SCRAMBLE_XORMASK, key), false);
        for (std::size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(out[i], in[i] ^ static_cast<unsigned char>(key[i % key_len]))
                << "key " << key_len << " pos " << i;
    }
}

TEST(Scramble, ObfuscateMatchesClosedForm)
{
    const std::string key = "k3y!";
    const Bytes x = pattern(300);
    const Bytes y = apply(x, setting(SCRAMBLE_OBFUSCATE, key), false);
    const std::size_t n = x.size();
    // Byte 0 does not move in the reverse, so both position steps XOR it with 1 and cancel,
    // leaving the key alone.
    EXPECT_EQ(y[0], x[0] ^ key[0]);
    for (std::size_t i = 1; i < n; ++i)
    {
        // The byte from n - i takes its old position, moves to i, then takes its new position and
        // the key byte. For i = 1 and n = 300 that is x[299] ^ 44 ^ 2 ^ key[1].
        const unsigned char expect = x[n - i] ^ static_cast<unsigned char>((n - i + 1) & 0xFF)
                                     ^ static_cast<unsigned char>((i + 1) & 0xFF)
                                     ^ static_cast<unsigned char>(key[i % key.size()]);
        ASSERT_EQ(y[i], expect) << i;
    }
    // Short packets: reverse has nothing to do and the two xorptrpos cancel.
    for (const Bytes& tiny : {Bytes{9}, Bytes{9, 8}})
        for (bool dir : {false, true})
            EXPECT_EQ(apply(tiny, setting(SCRAMBLE_OBFUSCATE, key), dir),
                      apply(tiny, setting(SCRAMBLE_XORMASK, key), dir));
}

TEST(Scramble, EveryMethodRoundTripsAtEveryLength)
{
    const std::string key = "a-longer-key-for-the-mask";
    for (int method : {SCRAMBLE_XORMASK, SCRAMBLE_XORPTRPOS, SCRAMBLE_REVERSE, SCRAMBLE_OBFUSCATE})
        for (std::size_t n = 0; n <= 600; n += (n < 20 ? 1 : 97))
        {
            // The lengths are 0 to 20 one by one, then 117, 214 and so on up to 505, which covers
            // the empty packet and sizes on both sides of the 256 wrap.
            const Bytes in = pattern(n);
            const Scramble s = setting(method, key);
            EXPECT_EQ(apply(apply(in, s, false), s, true), in) << "method " << method << " n " << n;
        }
    // The direction matters for obfuscate: unscrambling with the send order is wrong.
    const Bytes in = pattern(50);
    const Scramble ob = setting(SCRAMBLE_OBFUSCATE, key);
    EXPECT_NE(apply(apply(in, ob, false), ob, false), in);
}

TEST(Scramble, UnknownMethodsAndEmptyKeysLeaveBytesAlone)
{
    const Bytes in = pattern(40);
    for (int method : {0, 5, -1, 1000})
        EXPECT_EQ(apply(in, setting(method, "key"), false), in) << method;
    EXPECT_EQ(apply(in, setting(SCRAMBLE_XORMASK, ""), false), in);
    // A stale key length larger than the key must not read past it.
    Scramble bad = setting(SCRAMBLE_XORMASK, "ab");
    bad.key_length = 100;
    // The real key length, 2, governs, so zero input shows the key repeated as a, b, a, b.
    EXPECT_EQ(apply(Bytes(4, 0), bad, false), (Bytes{'a', 'b', 'a', 'b'}));
    EXPECT_EQ(apply(Bytes{}, setting(SCRAMBLE_OBFUSCATE, "k"), false), Bytes{});
}

TEST(Scramble, OpcodeByteIsTransformedExceptByReverse)
{
    const Bytes in = {0x38, 1, 2, 3};
    EXPECT_NE(apply(in, setting(SCRAMBLE_XORMASK, "z"), false)[0], 0x38);
    EXPECT_NE(apply(in, setting(SCRAMBLE_XORPTRPOS), false)[0], 0x38);
    // The position steps cancel on byte 0, so only the key changes it: 0x38 ^ 0x7A = 0x42.
    EXPECT_NE(apply(in, setting(SCRAMBLE_OBFUSCATE, "z"), false)[0], 0x38);
    EXPECT_EQ(apply(in, setting(SCRAMBLE_REVERSE), false)[0], 0x38);
}
