// Byte-wise string helpers.
#include <gtest/gtest.h>

#include <string>

#include "core/foundation/string.hpp"

using namespace quor;

// Checks small string helpers that work on bytes: trimming, lower-casing, appending a final
// character once, prefix tests and character classes. Bytes above 0x7F appear in several cases to
// show that they are left alone and count neither as word characters nor as printable ones.
TEST(StringHelpers, TrimCopyRemovesAsciiWhitespaceOnly)
{
    EXPECT_EQ(string::trim_copy("   "), "");
    EXPECT_EQ(string::trim_copy(""), "");
    EXPECT_EQ(string::trim_copy(" \t\r\n\v\fa b\n"), "a b");
    // 0xA0 is a no-break space in Latin-1, but in UTF-8 it can be part of a longer character, so
    // trimming must leave it in place.
    EXPECT_EQ(string::trim_copy("\xA0x\xA0"), "\xA0x\xA0");
}

TEST(StringHelpers, ToLowerTouchesAsciiLettersOnly)
{
    std::string s = "AbZ-\xC3\x89";
    string::to_lower(s);
    // C3 89 is a capital E with acute accent in UTF-8; its lower-case form would end in A9, but
    // only A to Z are changed.
    EXPECT_EQ(s, "abz-\xC3\x89");
}

TEST(StringHelpers, AddTrailingAppendsOnce)
{
    std::string s;
    string::add_trailing(s, '\n');
    EXPECT_EQ(s, "\n");
    string::add_trailing(s, '\n');
    EXPECT_EQ(s, "\n");
    s = "dir";
    string::add_trailing(s, '/');
    EXPECT_EQ(s, "dir/");
}

TEST(StringHelpers, ClassifiesWordsAndPrintableText)
{
    EXPECT_TRUE(string::starts_with("remote-cert-tls", "remote"));
    EXPECT_FALSE(string::starts_with("rem", "remote"));
    EXPECT_TRUE(string::starts_with("x", ""));
    EXPECT_TRUE(string::is_word(""));
    EXPECT_TRUE(string::is_word("tun_mtu2"));
    EXPECT_FALSE(string::is_word("tun-mtu"));
    EXPECT_FALSE(string::is_word("\xC3\xA9"));
    EXPECT_TRUE(string::is_printable(""));
    // Space (0x20) and tilde (0x7E) are the two ends of the printable ASCII range.
    EXPECT_TRUE(string::is_printable(" ~"));
    EXPECT_FALSE(string::is_printable("a\tb"));
    EXPECT_FALSE(string::is_printable("\x7F"));
    EXPECT_FALSE(string::is_printable("\xC3\xA9"));
}
