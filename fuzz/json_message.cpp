// Fuzzes the JSON reader that parses the containing app's messages to the provider.
//
// Input: the message's bytes.
//
// Checked: the reader yields a value or an error object, never both and never neither; a
// value's top level is a dictionary or an array; nesting never goes past the reader's
// depth limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/Foundation/ns_json_serialization.hpp"

using namespace platform;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

std::size_t depth_of(const NSValue& value)
{
    std::size_t deepest = 0;
    if (const NSDictionary* dict = value.dictionary())
        for (const auto& [key, member] : *dict)
            deepest = std::max(deepest, depth_of(member));
    else if (const NSArray* array = value.array())
        for (const NSValue& member : *array)
            deepest = std::max(deepest, depth_of(member));
    else
        return 0;
    return deepest + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    NSErrorPtr error;
    const std::optional<NSValue> value =
        NSJSONSerialization::JSONObjectWithData(NSData(data, data + size), NSJSONReadingOptions::none, &error);
    check(value.has_value() != (error != nullptr));
    if (value)
    {
        check(value->dictionary() != nullptr || value->array() != nullptr);
        check(depth_of(*value) <= NSJSONSerialization::maximumDepth);
    }
    return 0;
}
