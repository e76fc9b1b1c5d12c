// Option getters, validation, numbers and renderings.

#include "core/foundation/option.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/foundation/option_list.hpp"

#include "tests/support/test_helpers.hpp"

using namespace quor;
using test::error_of;

namespace {} // namespace

TEST(Option, GetterErrorsUseTheDocumentedTexts)
{
    const Option remote{"remote"};
    const Option two{"proto", "udp\nx"};
    const Option empty;
    const std::string long40(40, 'd');
    const Option long_directive{long40};
    struct Case
    {
        std::function<void()> f;
        std::string text;
    } cases[] = {
        {[&] { remote.min_args(2); }, "option_error: option 'remote' must have at least 2 arguments"},
        {[&] { remote.exact_args(3); }, "option_error: option 'remote' must have exactly 3 arguments"},
        {[&] { two.get(1, 64); }, "option_error: option 'proto' is multiline"},
        {[&] {
             Option{"a", "abcd"}.get(1, 3);
         },
         "option_error: option 'a' is too long"},
        {[&] { empty.min_args(1); }, "option_error: option must have at least 1 arguments"},
        {[&] { long_directive.min_args(2); },
         "option_error: option '" + std::string(32, 'd') + "...' must have at least 2 arguments"},
        {[&] { Option::validate_string("HOST_LIST server", std::string(257, 'a'), 256); },
         "option_error: HOST_LIST server is too long"},
        {[&] { Option::validate_string("x", "a\rb", 10); }, "option_error: x is multiline"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of<option_error>(c.f), c.text);
}

TEST(Option, GettersReturnWordsDefaultsAndAllowMultiline)
{
    const Option o{"ca", "line1\nline2\n"};
    EXPECT_EQ(o.get(1, Option::ALLOW_MULTILINE | 64), "line1\nline2\n");
    EXPECT_EQ(o.get_optional(2, 16), "");
    EXPECT_EQ(o.get_default(2, 16, "dflt"), "dflt");
    EXPECT_EQ(o.get_default(0, 16, "dflt"), "ca");
    // Length counts characters, not bytes: four two-byte characters fit a limit of 4.
    EXPECT_EQ(Option::validate("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), Option::STATUS_GOOD);
    EXPECT_EQ(Option::validate("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x", 4), Option::STATUS_LENGTH);
    EXPECT_EQ(Option::validate("a\nb", 0), Option::STATUS_MULTILINE);
}

TEST(Option, NumbersReadDecimalAndLowerCaseHex)
{
    struct Case
    {
        const char* word;
        bool is_signed;
        std::int64_t value;
        const char* error; // null when it reads
    } cases[] = {
        {"0x1F", false, 31, nullptr},
        {"0xfF", true, 255, nullptr},
        {"0X1F", false, 0, "option_error: option 'n'[1] must be a number"},
        {"0x", false, 0, "option_error: option 'n'[1] expecting a hex number"},
        {"0x1g", false, 0, "option_error: option 'n'[1] expecting a hex number"},
        {"-", true, 0, nullptr},
        {"-", false, 0, "option_error: option 'n'[1] must be a number"},
        {"-17", true, -17, nullptr},
        {"+1", true, 0, "option_error: option 'n'[1] must be a number"},
        {"", true, 0, "option_error: option 'n'[1] must be a number"},
        {"4294967297", false, 1, nullptr}, // wraps without a range
        {"12a", false, 0, "option_error: option 'n'[1] must be a number"},
    };
    for (const auto& c : cases)
    {
        const Option o{"n", c.word};
        SCOPED_TRACE(c.word);
        if (c.error)
        {
            EXPECT_EQ(error_of<option_error>([&] {
                          if (c.is_signed)
                              o.get_num<std::int32_t>(1);
                          else
                              o.get_num<std::uint32_t>(1);
                      }),
                      c.error);
        }
        else if (c.is_signed)
        {
            EXPECT_EQ(o.get_num<std::int32_t>(1), c.value);
        }
        else
        {
            EXPECT_EQ(o.get_num<std::uint32_t>(1), static_cast<std::uint32_t>(c.value));
        }
    }
}

TEST(Option, RangedNumbersAcceptTheDefaultAndRefuseOverflow)
{
    EXPECT_EQ((Option{"n", "0"}.get_num<std::uint32_t>(1, 0, 1, 10)), 0u);
    EXPECT_EQ((Option{"n", "7"}.get_num<std::uint32_t>(1, 0, 1, 10)), 7u);
    EXPECT_EQ((Option{"n"}.get_num<std::uint32_t>(1, 5, 1, 10)), 5u);
    EXPECT_EQ(error_of<option_error>([] {
                  Option{"n", "11"}.get_num<std::uint32_t>(1, 0, 1, 10);
              }),
              "option_error: option 'n'[1] must be in the range [1,10]");
    // 2^32 + 5 wraps to 5 but does not fit: out of range, not silently accepted.
    EXPECT_EQ(error_of<option_error>([] {
                  Option{"n", "4294967301"}.get_num<std::uint32_t>(1, 0, 1, 10);
              }),
              "option_error: option 'n'[1] must be in the range [1,10]");
    EXPECT_EQ(error_of<option_error>([] {
                  Option{"n", "2147483648"}.get_num<std::int32_t>(1, 0, -5, 5);
              }),
              "option_error: option 'n'[1] must be in the range [-5,5]");
    EXPECT_EQ((Option{"n", "-2147483648"}.get_num<std::int32_t>(1, 0, INT32_MIN, 0)), INT32_MIN);
}

TEST(Option, RenderAppliesFlagsAndHidesSecrets)
{
    const Option o{"tun-mtu", "a\tb", std::string(70, 'x')};
    EXPECT_EQ(o.render(0), "tun-mtu a b " + std::string(70, 'x'));
    EXPECT_EQ(o.render(Option::RENDER_KEEP_FORMAT | Option::RENDER_BRACKETS | Option::RENDER_TRUNCATE),
              "[tun-mtu] [a\tb] [" + std::string(64, 'x') + "...]");
    EXPECT_EQ((Option{"auth-token", "SECRET"}.render(Option::RENDER_BRACKETS)), "[auth-token] ...");
    EXPECT_EQ((Option{"key", "-----BEGIN PRIVATE KEY-----\nabc\n"}.render(0)), "key ...");
    EXPECT_EQ((Option{"tls-crypt"}.render(0)), "tls-crypt");
    EXPECT_EQ((Option{"bad\xFF"}.render(0)), "bad?");
}

TEST(Option, EscapeReadsBackToTheSameWords)
{
    const Option cases[] = {
        Option{"remote", "host", "1194"},
        Option{"setenv", "NAME", "a b\tc"},
        Option{"x", "has#hash", "semi;colon", "back\\slash", "q\"uote"},
        Option{"x", "", "after-empty"},
        Option{"x", "a,b"},
    };
    for (const auto& o : cases)
    {
        const std::string line = o.escape(false);
        SCOPED_TRACE(line);
        const Option back = OptionList::parse_option_from_line(line, nullptr);
        EXPECT_EQ(back.words(), o.words());
    }
    EXPECT_EQ((Option{"x", "a,b"}.escape(true)), "x \"a,b\"");
    EXPECT_EQ((Option{"x", "a#b"}.escape(false)), "x a\\#b");
}
