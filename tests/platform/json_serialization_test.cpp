// The JSON reader: values come across by kind, and every refusal says what was wrong.
#include <gtest/gtest.h>

#include <string>

#include "platform/Foundation/ns_json_serialization.hpp"
#include "tests/support/case_names.hpp"

namespace platform {
namespace {

// The iterator pair copies by length and leaves the bytes as they are, so the 0xFF of the
// InvalidUTF8 row reaches the reader unaltered and "" becomes empty data.
NSData bytes(const std::string& s)
{
    return NSData(s.begin(), s.end());
}

// With the default options a bare value is refused, which the two Fragment rows of badJSON rely
// on.
std::optional<NSValue> parse(const std::string& text, NSErrorPtr* error,
                             NSJSONReadingOptions options = NSJSONReadingOptions::none)
{
    return NSJSONSerialization::JSONObjectWithData(bytes(text), options, error);
}

TEST(JSONSerialization, ObjectValuesComeAcrossByKind)
{
    NSErrorPtr error;
    const auto v = parse(
        R"({"action":"pause","time":30,"half":0.5,"flag":true,"none":null,"list":[1,"a"],"big":18446744073709551615})",
        &error);
    // The streamed message is evaluated only on failure, so a null error is not dereferenced when
    // parsing succeeds.
    ASSERT_TRUE(v.has_value()) << error->localizedDescription();
    const NSDictionary& d = *v->dictionary();
    EXPECT_EQ(*d.at("action").string(), "pause");
    EXPECT_TRUE(d.at("time").number()->isInteger());
    EXPECT_EQ(d.at("time").number()->integerValue(), 30);
    EXPECT_EQ(d.at("half").number()->doubleValue(), 0.5);
    // Booleans come back through number() too; isBool() is what tells true from 1.
    EXPECT_TRUE(d.at("flag").number()->isBool());
    EXPECT_TRUE(d.at("none").isNil());
    EXPECT_EQ(d.at("list").array()->size(), 2u);
    // 18446744073709551615 is 2^64 - 1, above the largest signed 64-bit integer,
    // 9223372036854775807.
    EXPECT_FALSE(d.at("big").number()->isInteger());
}

TEST(JSONSerialization, TopLevelArrayIsAccepted)
{
    NSErrorPtr error;
    const auto v = parse("[1,2]", &error);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->array()->size(), 2u);
}

using quor::test::PrintTo;

struct BadJSON
{
    const char* name;
    std::string text;
    // Matched as a substring, so a row pins down only part of the wording.
    const char* reason;
};

class JSONSerializationRefuses : public testing::TestWithParam<BadJSON>
{};

TEST_P(JSONSerializationRefuses, WithADescriptionOfTheFailure)
{
    NSErrorPtr error;
    EXPECT_FALSE(parse(GetParam().text, &error).has_value());
    // Stops the test here, since the checks below dereference error.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), NSCocoaErrorDomain);
    EXPECT_EQ(error->code(), NSPropertyListReadCorruptError);
    EXPECT_NE(error->localizedDescription().find(GetParam().reason), std::string::npos)
        << error->localizedDescription();
    EXPECT_EQ(error->localizedDescription().find("[json.exception"), std::string::npos);
}

// Both fragments are valid JSON, refused only for being top-level scalars. 1e999 is well-formed
// but exceeds the largest double, about 1.8e308. TooDeep closes all 600 brackets, so depth is its
// only fault.
const BadJSON badJSON[] = {
    {"NotJSON", "pause now", "syntax error"},
    {"Empty", "", "unexpected end of input"},
    {"Truncated", R"({"action":)", "unexpected end of input"},
    {"TrailingGarbage", R"({"a":1} x)", "syntax error"},
    {"NumberFragment", "30", "did not start with array or object"},
    {"StringFragment", R"("PAUSE")", "did not start with array or object"},
    {"InvalidUTF8", std::string("{\"a\":\"\xff\"}"), "syntax error"},
    {"HugeNumber", R"({"time":1e999})", "overflow"},
    {"TooDeep", std::string(600, '[') + std::string(600, ']'), "nested"},
};

INSTANTIATE_TEST_SUITE_P(Cases, JSONSerializationRefuses, testing::ValuesIn(badJSON), quor::test::case_name);

TEST(JSONSerialization, FragmentsAreReadWhenAllowed)
{
    NSErrorPtr error;
    // The same text as the NumberFragment row: the option alone turns refusal into a value.
    const auto v = parse("30", &error, NSJSONReadingOptions::fragmentsAllowed);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->number()->integerValue(), 30);
}

} // namespace
} // namespace platform
