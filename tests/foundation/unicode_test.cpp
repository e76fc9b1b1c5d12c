// Printable text, UTF-8 counting and validation, and the UTF-8 to UTF-16 converter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/unicode.hpp"

using namespace quor;
using namespace quor::Unicode;

namespace {

// Checks UTF-8 handling in three areas: making text printable, counting and validating characters,
// and converting to UTF-16. Tables pair inputs with expected results, and the same kinds of
// malformed text return in several tests: cut sequences, overlong forms, surrogates and values
// above U+10FFFF. The legality test tries lead bytes from 0x80 up with every second byte. The
// conversion tests first drive the pointer-based converter, then string_to_utf16, which returns a
// buffer or throws a named exception.
struct PrintableCase
{
    std::string text;
    // A character limit combined with flag bits by |. A limit of 0 means no limit. Dropped
    // characters use it up too: with DROP_BAD_CHARS | 2, the bytes FF and 01 fill it, so the x
    // after them only produces the dots.
    std::size_t max_and_flags;
    std::string expected;
};

} // namespace

TEST(Utf8Printable, ReplacesDropsAndCutsByTheRules)
{
    // Cutting 40 characters at 32 gives 35, because the dots come on top of the limit. A text of
    // exactly 32 gets no dots.
    const std::string word40(40, 'w');
    // Tab, carriage return and line feed each become a space unless KEEP_FORMAT_CHARS is set.
    // Other control characters become a question mark, as does each byte of a malformed sequence,
    // so the overlong C0 AF gives two.
    const std::vector<PrintableCase> cases = {
        {"a\tb", 0, "a b"},
        {"a\tb", KEEP_FORMAT_CHARS, "a\tb"},
        {"a\r\nb", 0, "a  b"},
        {"a\r\nb", KEEP_FORMAT_CHARS, "a\r\nb"},
        {"a\xFF"
         "b",
         0, "a?b"},
        {"a\xFF"
         "b",
         DROP_BAD_CHARS, "ab"},
        {"a\x01\x7F"
         "b",
         0, "a??b"},
        {word40, 32, std::string(32, 'w') + "..."},
        {std::string(32, 'w'), 32, std::string(32, 'w')},
        {"\xC3", 0, "?"},                                       // lone lead byte at the end
        {"x\xE2\x82", 0, "x??"},                                // truncated three-byte sequence
        {"\xC3\xA9t\xC3\xA9", 0, "\xC3\xA9t\xC3\xA9"},          // "été" kept whole
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9..."}, // the limit counts characters
        {"\xF0\x9F\x98\x80", 0, "\xF0\x9F\x98\x80"},            // U+1F600
        {"\xC0\xAF", 0, "??"},                                  // overlong '/'
        {"\xED\xA0\x80", 0, "???"},                             // a surrogate
        {"\xF4\x90\x80\x80", 0, "????"},                        // above U+10FFFF
        {"\xFF\x01x", DROP_BAD_CHARS | 2, "..."},               // dropped ones count toward the limit
        {"ab\x01", DROP_BAD_CHARS | 2, "ab..."},
        {"", 5, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_printable(c.text, c.max_and_flags), c.expected) << "case: " << c.text;
}

TEST(Utf8Printable, AnyHighWordCountsAsKeepFormat)
{
    // The lower 32 bits are 0, so there is no limit, and the one bit above them is enough to keep
    // the tab. The value needs a size_t wider than 32 bits.
    EXPECT_EQ(utf8_printable("a\tb", std::size_t(0x100000000)), "a\tb");
}

TEST(Utf8Length, CountsSequencesAndStrayBytes)
{
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("\xC3\xA9t\xC3\xA9"), 3u);
    EXPECT_EQ(utf8_length("\xF0\x9F\x98\x80"), 1u);
    EXPECT_EQ(utf8_length("\xFF\xFE"), 2u);
    EXPECT_EQ(utf8_length("\xC0\xAF"), 2u);
    // A sequence cut by the end of the text is judged on the bytes that remain.
    EXPECT_EQ(utf8_length("a\xE2\x82"), 2u);
    // 0x41 cannot continue the sequence begun by E2, so the lead byte counts alone and the letter
    // separately: 1 + 1 + 1.
    EXPECT_EQ(utf8_length("a\xE2\x41"), 3u);
}

TEST(Utf8Validation, AcceptsOnlyCompleteWellFormedText)
{
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain\n\x01"));
    // F4 8F BF BF is U+10FFFF, the highest code point there is.
    EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC \xF4\x8F\xBF\xBF"));
    // In order: two cut sequences, a continuation byte without a lead, two overlong forms, the
    // surrogate U+DFFF and a five-byte form.
    for (const char* bad :
         {"\xC3", "\xE2\x82", "\x80", "\xC1\xBF", "\xE0\x80\x80", "\xED\xBF\xBF", "\xF8\x88\x80\x80\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Utf8Legality, FollowsTheStandardTableAtEveryLeadByte)
{
    // Second-byte ranges of the standard's table: the byte pair is legal exactly inside them.
    struct Row
    {
        unsigned char lead_low, lead_high, second_low, second_high;
    };
    // Lead bytes not listed, 80 to C1 and F5 to FF, are never legal. The narrower second-byte
    // ranges exclude overlong forms after E0 and F0, surrogates after ED, and values above
    // U+10FFFF after F4.
    const std::vector<Row> rows = {
        {0xC2, 0xDF, 0x80, 0xBF}, {0xE0, 0xE0, 0xA0, 0xBF}, {0xE1, 0xEC, 0x80, 0xBF}, {0xED, 0xED, 0x80, 0x9F},
        {0xEE, 0xEF, 0x80, 0xBF}, {0xF0, 0xF0, 0x90, 0xBF}, {0xF1, 0xF3, 0x80, 0xBF}, {0xF4, 0xF4, 0x80, 0x8F},
    };
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead)
    {
        // The table gives the number of bytes after the lead, so one is added for the lead itself.
        const std::size_t length = trailingBytesForUTF8[lead] + 1;
        for (unsigned second = 0; second <= 0xFF; ++second)
        {
            // The filler 0x80 is a valid continuation byte, so the result depends on the lead and
            // second byte alone.
            const unsigned char seq[6] = {UTF8(lead), UTF8(second), 0x80, 0x80, 0x80, 0x80};
            bool expected = false;
            for (const auto& r : rows)
                if (lead >= r.lead_low && lead <= r.lead_high)
                    expected = second >= r.second_low && second <= r.second_high;
            EXPECT_EQ(isLegalUTF8(seq, length), expected) << std::hex << lead << " " << second;
        }
    }
}

TEST(ConvertUtf8ToUtf16, ConvertsAndReportsEachResult)
{
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const auto* src = reinterpret_cast<const UTF8*>(text.data());
    UTF16 out[8];
    UTF16* dst = out;
    // The converter moves src and dst forward through their addresses, which is why both are set
    // again before each further call.
    ASSERT_EQ(ConvertUTF8toUTF16(&src, src + text.size(), &dst, out + 8, strictConversion), conversionOK);
    ASSERT_EQ(dst - out, 5);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(out[2], 0x20AC);
    // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, are added to 0xD800, and its lower
    // ten, 0x200, to 0xDC00.
    EXPECT_EQ(out[3], 0xD83D);
    EXPECT_EQ(out[4], 0xDE00);

    // A surrogate pair needs two units: with one left, the converter stops before it.
    src = reinterpret_cast<const UTF8*>(text.data());
    dst = out;
    EXPECT_EQ(ConvertUTF8toUTF16(&src, src + text.size(), &dst, out + 4, strictConversion), targetExhausted);
    EXPECT_EQ(dst - out, 3);
    // The three characters converted take 1 + 2 + 3 bytes, so src points at the lead byte of the
    // fourth, where a further call could resume.
    EXPECT_EQ(reinterpret_cast<const char*>(src) - text.data(), 6);

    const std::string cut = "a\xE2\x82";
    src = reinterpret_cast<const UTF8*>(cut.data());
    dst = out;
    EXPECT_EQ(ConvertUTF8toUTF16(&src, src + cut.size(), &dst, out + 8, lenientConversion), sourceExhausted);
    EXPECT_EQ(dst - out, 1);

    const std::string bad = "a\xED\xA0\x80";
    src = reinterpret_cast<const UTF8*>(bad.data());
    dst = out;
    // Even lenient conversion refuses an encoded surrogate, and src stays on its first byte, at
    // offset 1.
    EXPECT_EQ(ConvertUTF8toUTF16(&src, src + bad.size(), &dst, out + 8, lenientConversion), sourceIllegal);
    EXPECT_EQ(reinterpret_cast<const char*>(src) - bad.data(), 1);
}

TEST(StringToUtf16, GivesLittleEndianUnitsOrANamedError)
{
    const BufferPtr b = string_to_utf16("p\xC3\xA9\xF0\x9F\x98\x80");
    // Four units, low byte first: 0xD83D is stored as 3D D8. No byte order mark or terminating
    // zero is added.
    const std::vector<unsigned char> expected = {'p', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE};
    ASSERT_EQ(b->size(), expected.size());
    EXPECT_EQ(std::vector<unsigned char>(b->c_data(), b->c_data() + b->size()), expected);

    // The text is a proxy password: its UTF-16 form is wiped when freed.
    EXPECT_TRUE(b->flags() & BufferFlags::WIPE_ON_FREE);
    EXPECT_EQ(string_to_utf16("")->size(), 0u);
    // Text that ends inside a sequence has its own error, distinct from the one for a lead byte
    // followed by a wrong byte.
    EXPECT_THROW(string_to_utf16("ab\xC3"), unicode_src_overflow);
    EXPECT_THROW(string_to_utf16("ab\xC3("), unicode_malformed);
    try
    {
        string_to_utf16("\x80");
        FAIL();
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "unicode_malformed");
    }
}
