// Decimal parsing: syntax, the signed forms and the refusal of values that do not fit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/foundation/number.hpp"

using namespace quor;

// The extremes of each type are included because they must be accepted. INT32_MIN matters most:
// its magnitude, 2147483648, does not fit in an int32_t, so negating a parsed positive value would
// not reach it.
TEST(ParseNumber, ReadsDigitsToTheEnd)
{
    EXPECT_EQ(parse_number_throw<unsigned int>("0", "x"), 0u);
    EXPECT_EQ(parse_number_throw<unsigned int>("1194", "x"), 1194u);
    EXPECT_EQ(parse_number_throw<int>("-42", "x"), -42);
    EXPECT_EQ(parse_number_throw<int>("-", "x"), 0);
    EXPECT_EQ(parse_number_throw<std::uint64_t>("18446744073709551615", "x"), UINT64_MAX);
    EXPECT_EQ(parse_number_throw<std::int32_t>("-2147483648", "x"), INT32_MIN);
    EXPECT_EQ(parse_number_throw<std::int32_t>("2147483647", "x"), INT32_MAX);
    EXPECT_EQ(parse_number_throw<unsigned int>("4294967295", "x"), 4294967295u);
    EXPECT_EQ(parse_number_throw<unsigned char>("255", "x"), 255);
}

// The whole text must be digits, without blanks, plus sign, base prefix or fraction. A leading
// minus is allowed only for signed types, which is why "-1" is in the first list and not in the
// second.
TEST(ParseNumber, RejectsAnythingElseWithTheCallersText)
{
    for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1a", "0x10", "1.5"})
        EXPECT_THROW(parse_number_throw<unsigned int>(bad, "x"), number_parse_exception) << bad;
    for (const char* bad : {"", "--1", "+1", "1-", "- 1"})
        EXPECT_THROW(parse_number_throw<int>(bad, "x"), number_parse_exception) << bad;
    try
    {
        parse_number_throw<unsigned int>("abc", "bad port");
        // Reached only if nothing was thrown.
        FAIL();
    }
    catch (const Exception& e)
    {
        EXPECT_STREQ(e.what(), "number_parse_exception: bad port");
    }
}

TEST(ParseNumber, RejectsValuesThatOverflowInsteadOfWrapping)
{
    // 4294967320 is 2^32 + 24, so 32-bit wrapping would turn it into a plausible 24.
    EXPECT_THROW(parse_number_throw<unsigned int>("4294967320", "x"), number_parse_exception);
    EXPECT_THROW(parse_number_throw<unsigned int>("4294967296", "x"), number_parse_exception);
    EXPECT_THROW(parse_number_throw<int>("2147483648", "x"), number_parse_exception);
    EXPECT_THROW(parse_number_throw<int>("-2147483649", "x"), number_parse_exception);
    EXPECT_THROW(parse_number_throw<std::uint64_t>("18446744073709551616", "x"), number_parse_exception);
    EXPECT_THROW(parse_number_throw<unsigned char>("256", "x"), number_parse_exception);
    // Too large even for 64 bits, so accumulating in a wider integer and checking at the end would
    // not be enough.
    EXPECT_THROW(parse_number_throw<unsigned int>("99999999999999999999999", "x"), number_parse_exception);
}

// The non-throwing form reports failure through its result, and both forms write the variable only
// on success. A caller can therefore set a default beforehand and keep it when the text is bad.
TEST(ParseNumber, LeavesTheValueAloneOnFailure)
{
    unsigned int v = 7;
    EXPECT_FALSE(parse_number("4294967320", v));
    EXPECT_EQ(v, 7u);
    EXPECT_TRUE(parse_number("24", v));
    EXPECT_EQ(v, 24u);
    EXPECT_THROW(parse_number_throw("x", v, "y"), number_parse_exception);
    EXPECT_EQ(v, 24u);
}
