// The "scramble" directive.

#include "core/foundation/scramble_directive.hpp"

#include "tests/support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quor;

namespace {} // namespace

// Checks what read_scramble_directive takes from a profile: the method, the key and the key
// length. Text goes through test::read_profile into an OptionList, which is then handed to the
// reader. The first test covers lines that are accepted, including profiles without the directive
// and method names that are not recognised; the second covers lines that raise option_error,
// comparing the whole message.
TEST(ScrambleDirective, ReadsMethodAndKey)
{
    struct Case
    {
        std::string line;
        int method;
        std::string key;
    } cases[] = {
        {"scramble xormask abc", SCRAMBLE_XORMASK, "abc"},
        {"scramble obfuscate k extra", SCRAMBLE_OBFUSCATE, "k"},
        {"scramble xorptrpos extra", SCRAMBLE_XORPTRPOS, ""},
        {"scramble reverse", SCRAMBLE_REVERSE, ""},
        {"scramble XORMASK abc", SCRAMBLE_NONE, ""},
        {"scramble Obfuscate abc", SCRAMBLE_NONE, ""},
        {"scramble xormask " + std::string(255, 'k'), SCRAMBLE_XORMASK, std::string(255, 'k')},
        {"dev tun", SCRAMBLE_NONE, ""},
        {"scramble reverse\nscramble xormask x", SCRAMBLE_REVERSE, ""}, // the first one counts
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        const OptionList l = test::read_profile(c.line);
        const Scramble s = read_scramble_directive(l);
        EXPECT_EQ(s.method, c.method);
        EXPECT_EQ(s.key, c.key);
        EXPECT_EQ(s.key_length, c.key.size());
        // The size check protects l[0]. A directive counts as used even when its method is
        // unknown, so the XORMASK line has to be marked as touched as well.
        if (l.size() && l[0].ref(0) == "scramble")
        {
            EXPECT_TRUE(l[0].touched());
        }
    }
}

TEST(ScrambleDirective, MalformedDirectivesAreOptionErrors)
{
    // A line with the full message it must raise. The length cases sit just past a boundary: a key
    // of 256 characters is refused, while the first test accepts 255.
    struct Case
    {
        std::string line;
        std::string error;
    } cases[] = {
        {"scramble", "option_error: option 'scramble' must have at least 2 arguments"},
        {"scramble obfuscate", "option_error: option 'scramble' must have at least 3 arguments"},
        {"scramble xormask", "option_error: option 'scramble' must have at least 3 arguments"},
        {"scramble " + std::string(101, 'm'), "option_error: option 'scramble' is too long"},
        {"scramble xormask " + std::string(256, 'k'), "option_error: option 'scramble' is too long"},
        {"scramble xormask \"a\nb\"", ""}, // not reachable from a profile line; see below
        {"scramble xormask \"\"", "option_error: option 'scramble' key must not be empty"},
        {"scramble obfuscate \"\"", "option_error: option 'scramble' key must not be empty"},
    };
    for (const auto& c : cases)
    {
        if (c.error.empty())
            continue;
        SCOPED_TRACE(c.line);
        const OptionList l = test::read_profile(c.line);
        try
        {
            read_scramble_directive(l);
            // ADD_FAILURE records the failure without leaving the function, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error";
        }
        catch (const option_error& e)
        {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // Multi-line words only arrive through key/value settings.
    OptionList l;
    l.push_back(Option{"scramble", "xormask", "a\nb"});
    // This list is filled by hand rather than by the profile reader, so its map is updated here
    // before the directive is looked up.
    l.update_map();
    EXPECT_THROW(
        {
            try
            {
                read_scramble_directive(l);
            }
            catch (const option_error& e)
            {
                // The text is checked here and the exception thrown again, because EXPECT_THROW
                // has to see it leave the block to check its type.
                EXPECT_STREQ(e.what(), "option_error: option 'scramble' is multiline");
                throw;
            }
        },
        option_error);
    EXPECT_EQ(scramble_method_from_string("reverse"), SCRAMBLE_REVERSE);
    EXPECT_EQ(scramble_method_from_string(""), SCRAMBLE_NONE);
}
