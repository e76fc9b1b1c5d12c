// Hexadecimal parsing and rendering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/hexstr.hpp"

using namespace quor;

// Parsed bytes are appended and existing content stays, so parsing empty text afterwards still
// leaves two bytes.
TEST(ParseHex, AppendsOneBytePerPairOfEitherCase)
{
    std::vector<unsigned char> out;
    parse_hex(out, "0aFF");
    EXPECT_EQ(out, (std::vector<unsigned char>{0x0A, 0xFF}));
    parse_hex(out, "");
    EXPECT_EQ(out.size(), 2u);
}

// Pairs are stored as they are read: "0a1" has already delivered 0x0A when the lone digit throws.
TEST(ParseHex, FailsOnOddLengthOrNonDigitKeepingEarlierPairs)
{
    std::vector<unsigned char> out;
    EXPECT_THROW(parse_hex(out, "0a1"), parse_hex_error);
    EXPECT_EQ(out, (std::vector<unsigned char>{0x0A}));
    // Without this, the byte left by "0a1" would break the final emptiness check.
    out.clear();
    EXPECT_THROW(parse_hex(out, "0g"), parse_hex_error);
    EXPECT_THROW(parse_hex(out, " 0"), parse_hex_error);
    EXPECT_TRUE(out.empty());
}

TEST(RenderHex, WritesLowerCaseHighNibbleFirst)
{
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(render_hex(bytes, sizeof(bytes)), "000fa5ff");
    EXPECT_EQ(render_hex(bytes, 0), "");
}
