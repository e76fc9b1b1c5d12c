// Our stand-in for Foundation's JSON reader, on nlohmann-json. Objects become
// dictionaries, arrays arrays, strings strings, numbers and booleans numbers, and null
// the nil value. As on the platform, the top level must be an object or an array unless
// fragments are allowed. A failure gives an error whose description says what was wrong
// and where.
#pragma once

#include <optional>

#include "platform/Foundation/ns_error.hpp"
#include "platform/Foundation/ns_value.hpp"

namespace platform {

// The platform's error domain and code for data that cannot be read as JSON.
inline constexpr const char* NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t NSPropertyListReadCorruptError = 3840;

enum class NSJSONReadingOptions : unsigned
{
    none = 0,
    mutableContainers = 1,
    mutableLeaves = 2,
    fragmentsAllowed = 4,
};

class NSJSONSerialization
{
  public:
    // Containers nested deeper than this are refused (the reader would otherwise recurse
    // as deep as the text asks).
    static constexpr std::size_t maximumDepth = 512;

    static std::optional<NSValue> JSONObjectWithData(const NSData& data, NSJSONReadingOptions options,
                                                     NSErrorPtr* error);
};

} // namespace platform
