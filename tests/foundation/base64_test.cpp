// Base64 in both alphabets: encoding, strict decoding and the constant coders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/base64.hpp"
#include "core/foundation/buffer.hpp"

using namespace quor;

// Runs the two shared coders, `base64` and `base64_urlsafe`, and a few coders built on the spot
// over fixed inputs, then compares exact text or exception types. Text that fails to decode must
// throw and leave a caller's buffer as it was.
TEST(Base64, EncodesInBothAlphabets)
{
    EXPECT_EQ(base64->encode(std::string("abc")), "YWJj");
    EXPECT_EQ(base64->encode(std::string("ab")), "YWI=");
    EXPECT_EQ(base64->encode(std::string("a")), "YQ==");
    EXPECT_EQ(base64->encode(std::string("")), "");
    EXPECT_EQ(base64_urlsafe->encode(std::string("ab")), "YWI.");
    // The bits regroup as 62, 63, 62, 63, the two values on which the alphabets differ.
    const unsigned char high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64->encode(high, sizeof(high)), "+/+/");
    EXPECT_EQ(base64_urlsafe->encode(high, sizeof(high)), "-_-_");
}

TEST(Base64, RoundTripsEveryLength)
{
    std::string bytes;
    // Lengths 0 to 299 cover each remainder modulo 3, and so each padding case.
    for (int i = 0; i < 300; ++i)
    {
        EXPECT_EQ(base64->decode(base64->encode(bytes)), bytes);
        EXPECT_EQ(base64_urlsafe->decode(base64_urlsafe->encode(bytes)), bytes);
        bytes += char(i * 37);
    }
}

TEST(Base64, DecodesValidGroups)
{
    EXPECT_EQ(base64->decode("YWJj"), "abc");
    EXPECT_EQ(base64->decode("YWI="), "ab");
    // The encoder writes "YQ==" for "a"; the spare low bits of 'W' are dropped, not rejected.
    EXPECT_EQ(base64->decode("YW=="), "a");
    EXPECT_EQ(base64->decode(""), "");
    EXPECT_EQ(base64_urlsafe->decode("YWI."), "ab");
}

TEST(Base64, RejectsMalformedText)
{
    for (const char* bad :
         {"YWI", "Y===", "====", "YW=j", "YWJ", "YW Jj", "YWJj\n", "YW\x80j", "YW\xFFj", "YWI.", "-_-_"})
        EXPECT_THROW(base64->decode(bad), Base64::base64_decode_error) << bad;
    EXPECT_THROW(base64_urlsafe->decode("YWI="), Base64::base64_decode_error);
    try
    {
        base64->decode("Y===");
        FAIL();
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "base64_decode_error");
    }
}

TEST(Base64, BufferIsUntouchedWhenDecodingFails)
{
    BufferAllocated buf(16, BufferAllocated::GROWABLE);
    buf.push_back('x');
    // The first group is valid, so "abc" must not be left behind when the second one fails.
    EXPECT_THROW(base64->decode(buf, "YWJjYW=j"), Base64::base64_decode_error);
    EXPECT_EQ(buf.size(), 1u);
    base64->decode(buf, "YWJjYQ==");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.c_data()), buf.size()), "xabca");
}

TEST(Base64, RejectsABadSpecialCharacterMap)
{
    // A map holds exactly three ASCII characters: those for 62 and 63, then the padding.
    EXPECT_THROW(Base64("+/"), Base64::base64_bad_map);
    EXPECT_THROW(Base64("+/=="), Base64::base64_bad_map);
    EXPECT_THROW(Base64("\xC3/="), Base64::base64_bad_map);
    EXPECT_EQ(Base64().encode(std::string("ab")), "YWI=");
    EXPECT_EQ(Base64("*!~").encode(std::string("ab")), "YWI~");
}
