// Foundation values: number conversions, typed views, dictionary look-up, URLs, errors.

#include "platform/Foundation/ns_error.hpp"
#include "platform/Foundation/ns_value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace platform;

// Exercises the Foundation value types, one behaviour per test, from plain numbers up to errors
// that carry dictionaries of values. The conversion and URL tests walk a table of cases, so a new
// input is a new row; the others build a value and read it back through its accessors. NSValue is
// the common container, and its typed views give null when it holds another type, so a test
// asserts a view is there before it dereferences it. The tests share no state and can run in any
// order.
TEST(NSNumber, ConvertsBetweenKinds)
{
    struct Case
    {
        NSNumber n;
        bool b;
        std::int64_t i;
        double d;
    };
    const double big = 1e300;
    // Fractions are cut toward zero: -2.9 gives -2, where rounding down would give -3. A double
    // outside the int64 range clamps to the nearer limit, so 1e300 gives the maximum; a bare C++
    // cast would be undefined there.
    const Case cases[] = {
        {{true}, true, 1, 1.0},
        {{false}, false, 0, 0.0},
        {{std::int64_t{0}}, false, 0, 0.0},
        {{std::int64_t{-7}}, true, -7, -7.0},
        {{2.9}, true, 2, 2.9},
        {{-2.9}, true, -2, -2.9},
        {{0.0}, false, 0, 0.0},
        {{big}, true, std::numeric_limits<std::int64_t>::max(), big},
        {{-big}, true, std::numeric_limits<std::int64_t>::min(), -big},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.n.boolValue(), c.b);
        EXPECT_EQ(c.n.integerValue(), c.i);
        EXPECT_DOUBLE_EQ(c.n.doubleValue(), c.d);
    }
    // NaN is neither above nor below a limit, so clamping by comparison cannot catch it; it has
    // its own result, 0.
    const NSNumber nan{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(nan.integerValue(), 0);
    // Kind follows the constructor argument, not the value: true converts to 1 and 1.0 is whole,
    // yet neither counts as an integer.
    EXPECT_TRUE(NSNumber{true}.isBool());
    EXPECT_FALSE(NSNumber{true}.isInteger());
    EXPECT_TRUE(NSNumber{std::int64_t{1}}.isInteger());
    EXPECT_FALSE(NSNumber{1.0}.isInteger());
    EXPECT_NE(NSNumber{true}, NSNumber{std::int64_t{1}}); // the kind is part of the value
}

TEST(NSValue, TypedViewsAnswerOnlyForTheirType)
{
    const NSValue nil;
    EXPECT_TRUE(nil.isNil());
    EXPECT_EQ(nil.number(), nullptr);
    EXPECT_EQ(nil.string(), nullptr);
    EXPECT_EQ(nil.dictionary(), nullptr);
    EXPECT_EQ(nil.array(), nullptr);
    EXPECT_EQ(nil.error(), nullptr);

    // In C++ a string literal converts to bool by a built-in conversion, ahead of any class type.
    // The null number() below shows that the text did not end up as a boolean.
    const NSValue text("abc");
    ASSERT_NE(text.string(), nullptr);
    EXPECT_EQ(*text.string(), "abc");
    EXPECT_EQ(text.number(), nullptr);
    EXPECT_EQ(text.data(), nullptr);

    const NSValue bytes(NSData{1, 2, 3});
    ASSERT_NE(bytes.data(), nullptr);
    EXPECT_EQ(bytes.data()->size(), 3u);

    const NSValue integer(42);
    ASSERT_NE(integer.number(), nullptr);
    EXPECT_TRUE(integer.number()->isInteger());
    EXPECT_EQ(integer.number()->integerValue(), 42);
    EXPECT_TRUE(NSValue(true).number()->isBool());

    const NSValue dict(NSDictionary{{"k", NSValue("v")}, {"n", NSValue(NSArray{NSValue(1), NSValue("two")})}});
    ASSERT_NE(dict.dictionary(), nullptr);
    EXPECT_EQ(dict.array(), nullptr);
    // The nested value is reached one step at a time, and each assertion guards the dereference
    // after it; the size check guards index 1.
    const NSValue* n = lookup(*dict.dictionary(), "n");
    ASSERT_NE(n, nullptr);
    ASSERT_NE(n->array(), nullptr);
    ASSERT_EQ(n->array()->size(), 2u);
    EXPECT_EQ(*(*n->array())[1].string(), "two");

    const NSValue err(NSError::make("D", 3));
    ASSERT_NE(err.error(), nullptr);
    EXPECT_EQ(err.error()->code(), 3);
}

TEST(NSValue, LookupFindsPresentKeysOnly)
{
    const NSDictionary d{{"a", NSValue(1)}, {"", NSValue("empty key")}};
    ASSERT_NE(lookup(d, "a"), nullptr);
    EXPECT_EQ(lookup(d, "a")->number()->integerValue(), 1);
    ASSERT_NE(lookup(d, ""), nullptr);
    // Keys match exactly, case included. A missing key gives a null pointer, not a nil value, so
    // callers must test the pointer before they use it.
    EXPECT_EQ(lookup(d, "b"), nullptr);
    EXPECT_EQ(lookup(d, "A"), nullptr);
    EXPECT_EQ(lookup(NSDictionary{}, "a"), nullptr);
}

TEST(NSURL, AcceptsOnlyAbsoluteUrls)
{
    struct Case
    {
        const char* text;
        bool ok;
    };
    // A scheme starts with a letter and goes on with letters, digits, plus, minus or dot, which is
    // why the underscore and the leading 1 fail. Something must follow the colon, but slashes are
    // not required. Spaces, tabs and the 0x7f control character are refused anywhere.
    const Case cases[] = {
        {"http://proxy.example/pac.js", true},
        {"https://h:8443/x?y=z", true},
        {"file:///etc/proxy.pac", true},
        {"a+b-c.d:rest", true},
        {"mailto:x@y", true},
        {"", false},
        {"no-scheme", false},
        {":no-scheme", false},
        {"http:", false},
        {"1http://x", false},
        {"ht tp://x", false},
        {"http://x y", false},
        {"http://x\ty", false},
        {"http://x\x7f", false},
        {"h_t://x", false},
    };
    for (const Case& c : cases)
    {
        const auto url = NSURL::URLWithString(c.text);
        EXPECT_EQ(url.has_value(), c.ok) << c.text;
        if (url)
        {
            // The text comes back as it was given, with no normalising.
            EXPECT_EQ(url->absoluteString(), c.text);
        }
    }
    EXPECT_EQ(NSURL::URLWithString("http://a"), NSURL::URLWithString("http://a"));
    // Two empty optionals compare equal, so this line also shows that the URLs above were really
    // parsed.
    EXPECT_NE(NSURL::URLWithString("http://a"), NSURL::URLWithString("http://b"));
}

TEST(NSError, DescriptionFallsBackToTheGenericSentence)
{
    const auto plain = NSError::make("com.example.Tunnel", -12);
    EXPECT_EQ(plain->domain(), "com.example.Tunnel");
    EXPECT_EQ(plain->code(), -12);
    // The apostrophe is the curly U+2019; a straight one would fail the comparison.
    EXPECT_EQ(plain->localizedDescription(), "The operation couldn\u2019t be completed. (com.example.Tunnel error -12.)");
    EXPECT_EQ(plain->localizedFailureReason(), std::nullopt);
    EXPECT_EQ(plain->underlyingError(), nullptr);

    // An entry of the wrong type is not a description.
    const auto odd = NSError::make("D", 1, {{NSLocalizedDescriptionKey, NSValue(5)}});
    EXPECT_EQ(odd->localizedDescription(), "The operation couldn\u2019t be completed. (D error 1.)");
}

TEST(NSError, ReadsTheWellKnownEntries)
{
    const auto inner = NSError::make("inner", 2);
    const auto e = NSError::make("outer", 1,
                                 {{NSLocalizedDescriptionKey, NSValue("Connection failed")},
                                  {NSLocalizedFailureReasonErrorKey, NSValue("the server went away")},
                                  {NSUnderlyingErrorKey, NSValue(inner)},
                                  {"extra", NSValue(true)}});
    EXPECT_EQ(e->localizedDescription(), "Connection failed");
    EXPECT_EQ(e->localizedFailureReason(), "the server went away");
    EXPECT_EQ(e->underlyingError(), inner);
    // All four entries stay in the dictionary, including the one that no accessor reads.
    EXPECT_EQ(e->userInfo().size(), 4u);
    // Callers may look entries up by the literal text, so the spelling of the keys is part of the
    // contract.
    EXPECT_STREQ(NSLocalizedDescriptionKey, "NSLocalizedDescription");
    EXPECT_STREQ(NSLocalizedFailureReasonErrorKey, "NSLocalizedFailureReason");
    EXPECT_STREQ(NSUnderlyingErrorKey, "NSUnderlyingError");
}
