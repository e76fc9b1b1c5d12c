// Static key files and the slicing of 256-byte keys.
#include <gtest/gtest.h>

#include "core/foundation/buffer.hpp"
#include "core/foundation/hexstr.hpp"
#include "core/protocol/static_key.hpp"
#include "tests/protocol/wrap_fixtures.hpp"

namespace quor {
namespace {

using test::key_file_text;
using test::pattern_key;

std::vector<unsigned char> bytes_of(const VPNStaticKey& key)
{
    // Copies the key into a vector so that whole keys can be compared with ==.
    return std::vector<unsigned char>(key.data(), key.data() + key.size());
}

TEST(StaticKeyFile, ParsesLinesOfAnyEvenLengthWithCommentsAround)
{
    const auto want = pattern_key(0x5a);
    // per_line counts hex digits, two to a byte: 2 puts the key on 256 lines, 512 on a single one.
    for (std::size_t per_line : {32u, 2u, 64u, 512u})
    {
        SCOPED_TRACE(per_line);
        VPNStaticKey key;
        key.parse(key_file_text(want, per_line));
        EXPECT_EQ(bytes_of(key), want);
    }
    // CRLF line ends and lines outside the markers change nothing.
    std::string text = key_file_text(want);
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    VPNStaticKey key;
    // The text before and after the markers is not hex, so decoding it would throw. Passing shows
    // that only the lines between the markers are read.
    key.parse("some leading text\n" + crlf + "trailing junk that is not hex\n");
    EXPECT_EQ(bytes_of(key), want);
}

TEST(StaticKeyFile, RefusesMalformedFilesWithTheirOwnErrors)
{
    const std::string hex = render_hex(pattern_key().data(), 256);
    const std::string head = "-----BEGIN OpenVPN Static key V1-----\n";
    const std::string foot = "-----END OpenVPN Static key V1-----\n";
    // Each case names the exact error expected: static_key_parse_error for missing or misordered
    // markers or too little key, parse_hex_error for a line that cannot be decoded.
    struct Case
    {
        const char* what;
        std::string text;
        const char* error;
    };
    // 510 digits decode cleanly but make only 255 bytes. The odd line case has all 512 digits,
    // split 33 and 479, and still fails because each line is decoded on its own.
    const Case cases[] = {
        {"510 digits", head + hex.substr(0, 510) + "\n" + foot, "static_key_parse_error"},
        {"no end marker", head + hex + "\n", "static_key_parse_error"},
        {"no begin marker", hex + "\n" + foot, "static_key_parse_error"},
        {"end before begin", foot + head + hex + "\n", "static_key_parse_error"},
        {"empty", "", "static_key_parse_error"},
        {"odd line", head + hex.substr(0, 33) + "\n" + hex.substr(33) + "\n" + foot, "parse_hex_error"},
        {"not hex", head + "zz" + hex.substr(2) + "\n" + foot, "parse_hex_error"},
        {"marker with spaces", head + " " + hex + "\n" + foot, "parse_hex_error"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        VPNStaticKey key;
        try
        {
            // ADD_FAILURE records a failure without throwing, so the catch below does not swallow
            // it.
            key.parse(c.text);
            ADD_FAILURE() << "parsed";
        }
        catch (const std::exception& e)
        {
            EXPECT_STREQ(e.what(), c.error);
        }
        // A key that held nothing before must still hold nothing after the failed parse.
        EXPECT_FALSE(key.defined());
    }
}

TEST(StaticKeyFile, MoreThan256BytesOverflowTheKeyBuffer)
{
    const std::string hex = render_hex(pattern_key().data(), 256);
    VPNStaticKey key;
    // The extra 00 makes 257 bytes. Too much key is reported by the buffer, with another exception
    // type than too little.
    EXPECT_THROW(
        key.parse("-----BEGIN OpenVPN Static key V1-----\n" + hex + "00\n-----END OpenVPN Static key V1-----\n"),
        BufferException);
}

TEST(StaticKeyFile, AFailedParseKeepsTheKeyHeldBefore)
{
    VPNStaticKey key;
    key.parse(key_file_text(pattern_key(1)));
    // The begin marker and one byte are read before the missing end marker is noticed, so the
    // parse must not write into the held key as it goes.
    EXPECT_THROW(key.parse("-----BEGIN OpenVPN Static key V1-----\n00\n"), VPNStaticKey::static_key_parse_error);
    EXPECT_EQ(bytes_of(key), pattern_key(1));
}

TEST(StaticKeySlice, FollowsTheKeyTable)
{
    const VPNStaticKey key = test::make_static_key();
    // flags -> slice: send/receive and cipher/HMAC swap for the inverse direction.
    const unsigned int want[8] = {0, 1, 2, 3, 2, 3, 0, 1};
    for (unsigned int flags = 0; flags < 8; ++flags)
    {
        SCOPED_TRACE(flags);
        const StaticKey s = key.slice(flags);
        ASSERT_EQ(s.size(), VPNStaticKey::SLICE_SIZE);
        // The fixture key holds each byte's own index as its value, so the first and last bytes
        // tell which slice was returned.
        EXPECT_EQ(s.data()[0], want[flags] * 64);
        EXPECT_EQ(s.data()[63], want[flags] * 64 + 63);
    }
    // Only the low three bits choose.
    EXPECT_EQ(key.slice(8 | 5).data()[0], 3 * 64);
}

TEST(StaticKeySlice, AKeyNotOf256BytesIsRefused)
{
    VPNStaticKey key;
    EXPECT_THROW(key.slice(0), VPNStaticKey::static_key_bad_size);
    const auto k = pattern_key();
    // set() takes 255 bytes without complaint. The size is checked only when a slice is asked for.
    key.set(k.data(), 255);
    try
    {
        key.slice(1);
        ADD_FAILURE();
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "static_key_bad_size");
    }
}

} // namespace
} // namespace quor
