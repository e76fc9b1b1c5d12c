// Option list readers, budget, index and lookups.

#include "core/foundation/option_list.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/foundation/log.hpp"

#include "tests/support/test_helpers.hpp"

using namespace quor;
using test::error_of;
using test::read_profile;
using Words = std::vector<std::string>;

namespace {

// Flattens a list into plain words, so that one comparison checks the options, their arguments and
// their order.
std::vector<Words> words_of(const OptionList& list)
{
    std::vector<Words> out;
    for (const auto& o : list)
        out.push_back(o.words());
    return out;
}

} // namespace

// Comments and blank lines vanish between directives, but inside a block each line is kept as it
// stands, apart from CRLF becoming LF. The block becomes one option with the whole body as its
// single argument. A closing tag without an opening one, and "<>", are ordinary directives.
TEST(OptionList, ProfileReadsDirectivesAndInlineBlocks)
{
    const OptionList l = read_profile("client\r\n"
                                      "  # comment\n"
                                      "; other comment\n"
                                      "\n"
                                      "remote vpn.example.com 1194 udp # trailing\n"
                                      "<ca>\n"
                                      "AAA\n"
                                      "  # kept ; too\n"
                                      "BBB\r\n"
                                      "</ca>\n"
                                      "</cert>\n"
                                      "<> x\n");
    EXPECT_EQ(words_of(l), (std::vector<Words>{{"client"},
                                               {"remote", "vpn.example.com", "1194", "udp"},
                                               {"ca", "AAA\n  # kept ; too\nBBB\n"},
                                               {"</cert>"},
                                               {"<>", "x"}}));
}

TEST(OptionList, ProfileReadingErrorsUseTheDocumentedTexts)
{
    struct Case
    {
        std::string text;
        std::string error;
    } cases[] = {
        {"a\n" + std::string(512, 'x') + "\n", "option_error: line 2 is too long"},
        {"a\n\n<ca> extra\n", "option_error: line 3: option <<ca>> is followed by extraneous text"},
        {"<ca>\nAAA\n</ca> \n", "option_error: option <ca> was not properly closed out"},
        {std::string(65, 'd') + " 1\n", "option_error: option '" + std::string(32, 'd') + "...' is too long"},
        {std::string(262144, '#'), "option_error: profile is too large"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(error_of<option_error>([&] { read_profile(c.text); }), c.error);
    }
    // The longest accepted lines: 2 + 509 characters plus a line feed, and 2 + 510 at the end of
    // the text without one, are both 512 bytes. The refused case above has 512 plus its line feed.
    EXPECT_NO_THROW(read_profile("a " + std::string(509, 'x') + "\nb " + std::string(510, 'y')));
    // 64 characters is the longest directive name allowed; 65 is refused above.
    EXPECT_NO_THROW(read_profile(std::string(64, 'd') + " 1\n"));
}

// Quotes let a line break into a directive; the budget refuses it from every reader,
// while the same break inside an argument is left to the option's own getters.
TEST(OptionList, DirectiveWithLineBreakIsRefused)
{
    const std::string multiline = "' is multiline";
    const auto ends_multiline = [&](const std::string& e) {
        // The size test comes first because the subtraction would wrap on a shorter text and make
        // compare throw. It is strict, so that something must precede the suffix.
        return e.size() > multiline.size() && e.compare(e.size() - multiline.size(), multiline.size(), multiline) == 0;
    };
    EXPECT_PRED1(ends_multiline, error_of<option_error>([] { read_profile("\"pi\rng\" 10\n"); }));
    // Each reader gets its own Limits, since the object adds up what has been used.
    OptionList::Limits push_lim = OptionList::profile_limits();
    EXPECT_PRED1(ends_multiline,
                 error_of<option_error>([&] { OptionList().parse_from_csv("\"pi\nng\" 10", &push_lim); }));
    OptionList::KeyValueList kvl;
    kvl.emplace_back(new OptionList::KeyValue("PI\nNG", "10"));
    OptionList::Limits kv_lim = OptionList::profile_limits();
    EXPECT_PRED1(ends_multiline, error_of<option_error>([&] { OptionList().parse_from_key_value_list(kvl, &kv_lim); }));

    OptionList::Limits arg_lim = OptionList::profile_limits();
    OptionList ok;
    ok.parse_from_csv("ping \"1\n0\"", &arg_lim);
    EXPECT_EQ(words_of(ok), (std::vector<Words>{{"ping", "1\n0"}}));
}

// A short text can still cost a lot of memory once split, so options and words are charged on top
// of bytes. Here the text alone would pass the profile limit of 262144, but the charges bring it
// to 346,000.
TEST(OptionList, BudgetChargesOptionsAndTokens)
{
    // 250,000 bytes of text with 1,000 two-word options: 250,000 + 64,000 + 32,000.
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += "opt " + std::string(245, 'v') + "\n";
    text.resize(250000, '#');
    EXPECT_EQ(error_of<option_error>([&] { read_profile(text); }), "option_error: profile is too large");

    OptionList::Limits lim("push too large", 100, 10, 5, 0, 0);
    OptionList l;
    l.parse_from_csv("a b,c", &lim); // 5 bytes + 3 terms... then tokens and options
    // This comes to 5 + 10 + 15 + 20 = 50, which fits the budget of 100 here but not the 40 below.
    EXPECT_EQ(lim.used_bytes(), 5u + 2 * 5 + 3 * 5 + 2 * 10);
    OptionList::Limits tight("push too large", 40, 10, 5, 0, 0);
    EXPECT_EQ(error_of<option_error>([&] { OptionList().parse_from_csv("a b,c", &tight); }),
              "option_error: push too large");
}

// A meta line needs "# ", then the prefix and an underscore; without the blank it is skipped. The
// first equals sign ends the name, so "value=x" stays whole. Between _START and _STOP the comment
// lines are collected without their "# ", and the line that is no comment is dropped.
TEST(OptionList, MetaOptionsComeFromPrefixedComments)
{
    OptionList::Limits lim = OptionList::profile_limits();
    OptionList l;
    l.parse_meta_from_config("# OVPN_ACCESS_SERVER_NAME=value=x\n"
                             "#OVPN_ACCESS_SERVER_SKIPPED=1\n"
                             "# OVPN_ACCESS_SERVER_FLAG\n"
                             "# OVPN_ACCESS_SERVER_X_START\n"
                             "# a\n"
                             "not a comment\n"
                             "# b\n"
                             "# OVPN_ACCESS_SERVER_X_STOP\n",
                             "OVPN_ACCESS_SERVER", &lim);
    EXPECT_EQ(words_of(l), (std::vector<Words>{{"NAME", "value=x"}, {"FLAG"}, {"X", "a\nb\n"}}));

    // A null budget is accepted and means that nothing is charged.
    EXPECT_EQ(error_of<option_error>([&] { OptionList().parse_meta_from_config("\n# T_X_START=1\n", "T", nullptr); }),
              "option_error: line 2: meta option <X_START> is followed by extraneous text");
    EXPECT_EQ(error_of<option_error>([&] { OptionList().parse_meta_from_config("# T_X_START\n# a\n", "T", nullptr); }),
              "option_error: meta option <X> was not properly closed out");
}

// The same text is read twice into one list. The profile reader keeps the comment as part of the
// block's body, and the meta reader, which takes no notice of blocks, turns that line into an
// option too.
TEST(OptionList, MetaLinesInsideInlineBlocksAreReadToo)
{
    const std::string text = "<ca>\n# T_NAME=v\nAAA\n</ca>\n";
    OptionList::Limits lim = OptionList::profile_limits();
    OptionList l;
    l.parse_from_config(text, &lim);
    l.parse_meta_from_config(text, "T", &lim);
    EXPECT_EQ(words_of(l), (std::vector<Words>{{"ca", "# T_NAME=v\nAAA\n"}, {"NAME", "v"}}));
}

// Settings given as name and value do not pass through the text reader, so they need the same
// limits on total size and name length applied here.
TEST(OptionList, KeyValueSettingsAreChargedAgainstTheBudget)
{
    OptionList::KeyValueList kvl;
    kvl.emplace_back(new OptionList::KeyValue("ca", std::string(300000, 'x')));
    OptionList::Limits lim = OptionList::profile_limits();
    EXPECT_EQ(error_of<option_error>([&] { OptionList().parse_from_key_value_list(kvl, &lim); }),
              "option_error: profile is too large");
    OptionList::KeyValueList longkey;
    longkey.emplace_back(new OptionList::KeyValue(std::string(65, 'k'), "1"));
    OptionList::Limits lim2 = OptionList::profile_limits();
    EXPECT_EQ(error_of<option_error>([&] { OptionList().parse_from_key_value_list(longkey, &lim2); }),
              "option_error: option '" + std::string(32, 'k') + "...' is too long");
}

// A numeric suffix is a priority: remote.1 comes before remote.2 although it was added later, and
// the suffix is removed. "remote.x" and "dot." have no number and keep their full names.
TEST(OptionList, KeyValueSettingsSplitPriorityAndConvert)
{
    OptionList::KeyValueList kvl;
    kvl.emplace_back(new OptionList::KeyValue("remote.2", "b.example 443"));
    kvl.emplace_back(new OptionList::KeyValue("remote.1", "a.example 1194"));
    kvl.emplace_back(new OptionList::KeyValue("remote.x", "c"));
    kvl.emplace_back(new OptionList::KeyValue("dot.", "d"));
    // NOARGS stands for an option without arguments here, whereas the upper-case USER below keeps
    // it as a literal value.
    kvl.emplace_back(new OptionList::KeyValue("persist-tun", "NOARGS"));
    kvl.emplace_back(new OptionList::KeyValue("USER", "NOARGS"));
    // The value holds backslash sequences, not real line breaks. Backslash-n becomes a line feed,
    // a doubled backslash becomes one, and the unknown \q is left alone. The blank does not split
    // it, unlike in the remote values.
    kvl.emplace_back(new OptionList::KeyValue("ca", "l1\\nl2\\\\ \\q"));
    kvl.emplace_back(new OptionList::KeyValue("FRIENDLY_NAME", "My VPN"));
    kvl.emplace_back(new OptionList::KeyValue("neg.-3", "z"));
    // Has to run before parsing, because the order and the stripped suffixes expected below depend
    // on the priorities it works out.
    kvl.preprocess();
    OptionList::Limits lim = OptionList::profile_limits();
    OptionList l;
    l.parse_from_key_value_list(kvl, &lim);
    EXPECT_EQ(words_of(l), (std::vector<Words>{{"FRIENDLY_NAME", "My VPN"},
                                               {"USER", "NOARGS"},
                                               {"ca", "l1\nl2\\ \\q"},
                                               {"dot.", "d"},
                                               {"neg", "z"},
                                               {"persist-tun"},
                                               {"remote", "a.example", "1194"},
                                               {"remote", "b.example", "443"},
                                               {"remote.x", "c"}}));
}

// Empty and blank elements produce no option, and a comma inside quotes belongs to the argument.
TEST(OptionList, PushedListSplitsAtUnquotedCommas)
{
    const OptionList l = OptionList::parse_from_csv_static(
        "PUSH_REPLY,route 10.0.0.0 255.0.0.0,,dhcp-option DNS 10.0.0.1,setenv X \"a,b\",  ", nullptr);
    EXPECT_EQ(words_of(l), (std::vector<Words>{{"PUSH_REPLY"},
                                               {"route", "10.0.0.0", "255.0.0.0"},
                                               {"dhcp-option", "DNS", "10.0.0.1"},
                                               {"setenv", "X", "a,b"}}));
    // Works without a call to update_map, so the static form returns a list that is already
    // indexed.
    EXPECT_TRUE(l.exists("route"));
}

// For a repeated option the last one wins, and only the one returned is marked as used: "verb 3"
// is touched and "verb 1" is not.
TEST(OptionList, LookupsUseTheIndexAndMarkUse)
{
    OptionList l = read_profile("verb 1\nverb 2\nverb 3\nca x\nca y\n");
    const Option* v = l.get_ptr("verb");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->ref(1), "3");
    EXPECT_FALSE(l[0].touched());
    EXPECT_TRUE(l[2].touched());
    EXPECT_EQ(l.get_ptr("absent"), nullptr);
    EXPECT_EQ(error_of<option_error>([&] { l.get("absent"); }), "option_error: option 'absent' not found");
    EXPECT_EQ(l.get_optional("absent", 1, 16), "");
    // The index counts the name as 0, so asking for index 2 needs three words and "verb 3" has
    // two.
    EXPECT_EQ(error_of<option_error>([&] { l.get_optional("verb", 2, 16); }),
              "option_error: option 'verb' must have at least 3 arguments");
    EXPECT_EQ(l.cat("ca"), "x\ny\n");
    EXPECT_EQ(l.cat("absent"), "");
    // The third argument already ends in a line feed, and cat does not add a second one.
    const OptionList e = read_profile("x a\nx \"\"\nx \"b\n\"\n");
    EXPECT_EQ(e.cat("x"), "a\n\nb\n"); // an empty argument still gets its line feed
    l.push_back(Option{"ca", "a", "b"});
    EXPECT_EQ(l.cat("ca"), "x\ny\n"); // appended options are invisible until update_map
    l.update_map();
    // The 3 in the message counts the words of the offending option, including its name.
    EXPECT_EQ(error_of<option_error>([&] { l.cat("ca"); }),
              "option_error: option 'ca' (3) must have exactly one parameter");
    l.add_item(Option{"new", "1"});
    // An option without words is dropped: five read, one pushed and "new" make the 7 checked
    // below. Unlike push_back, add_item also updates the index, so "new" is found at once.
    l.add_item(Option{});
    EXPECT_TRUE(l.exists("new"));
    EXPECT_EQ(l.size(), 7u);
}

// The count describes who holds one particular object. A copy starts with no holders, and copying
// leaves the two holders of the original as they were.
TEST(OptionList, CopyingDoesNotCopyTheCount)
{
    OptionList::Ptr p(new OptionList());
    OptionList::Ptr q = p;
    OptionList copy(*p);
    EXPECT_EQ(copy.use_count(), 0);
    EXPECT_EQ(p->use_count(), 2);
}

// Copied options are marked as used in the source, so they will not be reported there as unused.
TEST(OptionList, ExtendCopiesAndMarksOriginals)
{
    OptionList src = read_profile("route a\nverb 3\nroute b\n");
    OptionList dst;
    EXPECT_EQ(dst.extend(src, "route"), 2u);
    EXPECT_TRUE(src[0].touched());
    EXPECT_FALSE(src[1].touched());
    // Needed so that the next call finds "route" in the index and skips "route c".
    dst.update_map();
    OptionList more = read_profile("route c\nping 5\nping 6\n");
    // Both ping lines arrive: the first copy does not make the second count as existing.
    dst.extend_nonexistent(more);
    EXPECT_EQ(words_of(dst), (std::vector<Words>{{"route", "a"}, {"route", "b"}, {"ping", "5"}, {"ping", "6"}}));
    // A null name selects everything, so the four options double to eight. Source and target are
    // the same list, and the copying must not chase its own additions.
    dst.extend(dst, nullptr);
    EXPECT_EQ(dst.size(), 8u);
}

// When a list extends itself, appending can move the storage being read, and the new options also
// match the name. The result shows that only the original entries are copied and that they keep
// their marks.
TEST(OptionList, ExtendByNameFromItselfCopiesEachOptionOnce)
{
    OptionList l = read_profile("route a\nverb 3\nroute b\n");
    l.shrink_to_fit(); // so that the first copy has to move the list
    EXPECT_EQ(l.extend(l, "route"), 2u);
    EXPECT_EQ(words_of(l),
              (std::vector<Words>{{"route", "a"}, {"verb", "3"}, {"route", "b"}, {"route", "a"}, {"route", "b"}}));
    EXPECT_TRUE(l[0].touched());
    EXPECT_TRUE(l[2].touched());
    EXPECT_FALSE(l[1].touched());
}

TEST(OptionList, UnusedOptionsRenderUntouchedOnesWithPositions)
{
    OptionList l;
    // Twelve used options push the others to positions 12 and 13, which shows that the printed
    // number is the place in the full list and not a count of unused ones.
    for (int i = 0; i < 12; ++i)
        l.push_back(Option{"used"});
    l.push_back(Option{"tun-mtu-extra", "32"});
    l.push_back(Option{"auth-user-pass", "user\npass\n"});
    for (int i = 0; i < 12; ++i)
        l[i].touch();
    const std::string expected = "NOTE: Unused Options\n12 [tun-mtu-extra] [32]\n13 [auth-user-pass] ...\n";
    EXPECT_EQ(l.render_unused_options(), expected);
    test::CollectingLog receiver;
    const std::vector<std::string>& logged = receiver.lines;
    {
        // The receiver is active only inside this scope.
        Log::Context log_context(&receiver);
        l.show_unused_options();
        l[12].touch();
        l[13].touch();
        // Everything has been touched by now, so nothing is logged, not even the heading.
        l.show_unused_options("UNUSED OPTIONS");
    }
    // Makes one option unused again, so that the silence of the next call comes from the missing
    // receiver and not from an empty report.
    l[0].untouch();
    l.show_unused_options(); // no receiver: nothing
    // Of the three calls only the first has left a line.
    EXPECT_EQ(logged, (std::vector<std::string>{expected}));
}

// The names remain visible for diagnosis while the values of auth-token and tls-crypt are replaced
// by dots. The ordinary route argument is printed in full.
TEST(OptionList, SanitizedRenderingHidesTokensAndKeys)
{
    OptionList l;
    l.push_back(Option{"route", "10.0.0.0"});
    l.push_back(Option{"auth-token", "SESS_ID_abc"});
    l.push_back(Option{"tls-crypt", "-----BEGIN OpenVPN Static key V1-----"});
    const std::string r = render_options_sanitized(l, 14);
    EXPECT_EQ(r, "0 [route] [10.0.0.0]\n1 [auth-token] ...\n2 [tls-crypt] ...\n");
    // Repeats the point independently of the layout: no part of the token may appear anywhere in
    // the output.
    EXPECT_EQ(r.find("SESS"), std::string::npos);
}

// An argument holding a line that starts with its own closing tag would end the block early if
// written back as a profile, and the rest would be read as directives. The tag must start the
// line, after CR or LF, and match in full, so "</cax>" and an indented tag are harmless. With an
// empty tag the two characters "</" at a line start are enough.
TEST(OptionList, MultilineBreakoutDetection)
{
    struct Case
    {
        const char* text;
        const char* tag;
        bool breakout;
    } cases[] = {
        {"abc\n</ca>\n", "ca", true},
        {"abc\r</ca>junk", "ca", true},
        {"abc\n </ca>\n", "ca", false},
        {"abc\n</cax>\n", "ca", false},
        {"abc\n</cert>\n", "ca", false},
        {"x\n</", "", true},
        {"x\n<", "", false},
        {"", "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OptionList::detect_multiline_breakout_nothrow(c.text, c.tag), c.breakout);
    }
    // The start of the text counts as a line start too; no line break is needed before the tag.
    EXPECT_EQ(error_of<option_error>([] { OptionList::detect_multiline_breakout("</ca>", "ca"); }),
              "option_error: multiline breakout detected");
}
