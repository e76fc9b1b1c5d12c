// Lexers, tokenisers and the line splitter of the profile grammar.

#include "core/foundation/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/option_list.hpp"

using namespace quor;
using Words = std::vector<std::string>;

namespace {

// Checks how profile text is cut up at three levels: a line into words, a string at a separator
// character, and a text into lines under a length limit. Two helpers gather the results into
// vectors of strings, so that an expectation is one comparison. For splitting at a character, the
// lexer given as template argument decides what protects a separator, and the flags decide what is
// stripped.
Words profile_words(const std::string& line)
{
    return OptionList::parse_option_from_line(line, nullptr).words();
}

// The optional overflow vector receives one entry per line, so its indexes match those of the
// returned words.
Words split_lines(const std::string& text, std::size_t max, std::vector<bool>* overflow = nullptr)
{
    SplitLinesType in(text, max);
    Words out;
    while (in())
    {
        out.emplace_back(in.line_ref());
        if (overflow)
            overflow->push_back(in.line_overflow());
    }
    return out;
}

} // namespace

TEST(Split, ProfileTokeniserHonoursQuotesEscapesAndComments)
{
    // Outside quotes, # and ; end the line even in the middle of a word: "a bc#de f" gives a and
    // bc. Inside quotes, or after a backslash, they are ordinary characters.
    struct Case
    {
        std::string line;
        Words words;
    } cases[] = {
        {"remote host 1194", {"remote", "host", "1194"}},
        {"  a\t\"\"  b ", {"a", "", "b"}},
        {"a b\\ c", {"a", "b", "c"}}, // an escaped space still separates
        {"a \\\"q\\\\ \\# \\;", {"a", "\"q\\", "#", ";"}},
        {"a \"x # y ; z\"", {"a", "x # y ; z"}},
        {"a bc#de f", {"a", "bc"}},
        {"a ;rest", {"a"}},
        {"a \"\\\"#\"", {"a", "\"#"}},
        {"a \xFF\xFE b", {"a", "\xFF\xFE", "b"}},
        {"# only comment", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(profile_words(c.line), c.words);
    }
}

TEST(Split, ByCharKeepsQuotedSeparatorsAndHonoursFlags)
{
    Words out;
    Split::by_char_void<Words, StandardLex>(out, "a,\"b,c\",d\\,e,", ',');
    // The quoted comma does not split but the one after the backslash does, and quotes and
    // backslash stay in the terms. The comma at the end produces a last, empty term.
    EXPECT_EQ(out, (Words{"a", "\"b,c\"", "d\\", "e", ""}));
    out.clear();
    Split::by_char_void<Words, StandardLex>(out, "", ',');
    EXPECT_EQ(out, (Words{""}));
    out.clear();
    // The final 1 allows a single split, so the second = stays in the value.
    Split::by_char_void<Words, NullLex>(out, "k=v=w", '=', 0, 1);
    EXPECT_EQ(out, (Words{"k", "v=w"}));
    out.clear();
    Split::by_char_void<Words, StandardLex>(out, "  a, \"b\"", ',',
                                            Split::SKIP_LEADING_SPACE | Split::DROP_LEX_CONTROL);
    EXPECT_EQ(out, (Words{"a", "b"}));
}

TEST(Split, LinesAreLimitedIncludingTheLineFeed)
{
    std::vector<bool> overflow;
    const std::string l511(511, 'a'), l512(512, 'b');
    // 511 characters and the line feed make exactly 512. The last line has no line feed and may
    // therefore hold 512 characters itself.
    EXPECT_EQ(split_lines(l511 + "\n" + l512, 512, &overflow), (Words{l511, l512}));
    EXPECT_EQ(overflow, (std::vector<bool>{false, false}));
    overflow.clear();
    // 512 characters and the line feed make 513, one over the limit. Only the flag of the first
    // piece is checked, not how the rest is divided.
    const Words w = split_lines(l512 + "\nz", 512, &overflow);
    ASSERT_GE(w.size(), 1u);
    EXPECT_TRUE(overflow[0]);
    EXPECT_EQ(split_lines("a\r\nb\r\r\n\nc", 0), (Words{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("", 0), Words{});
}
