/*
 * Turns JSON bytes into the platform's value tree in two stages: nlohmann parses the whole text,
 * then a recursive walk converts the result. The top-level kind is checked between the two.
 * Failures of either stage end in the same error domain and code, with the cause in the
 * description, and return nothing.
 */
#include "platform/Foundation/ns_json_serialization.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

namespace {

// Thrown from any level of the conversion to abandon it whole; the entry point catches it, so it
// never reaches the caller.
struct JSONError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

NSValue convert(const nlohmann::json& j, std::size_t depth)
{
    switch (j.type())
    {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return NSValue();
    case nlohmann::json::value_t::boolean: return NSValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return NSValue(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
    {
        const auto u = j.get<std::uint64_t>();
        // Non-negative integers arrive as unsigned. 9223372036854775807 still fits and stays an
        // integer; 9223372036854775808 becomes a double and may lose precision as it grows.
        if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return NSValue(std::int64_t(u));
        return NSValue(double(u));
    }
    case nlohmann::json::value_t::number_float:
    {
        const double d = j.get<double>();
        if (!std::isfinite(d))
            throw JSONError("Number out of range.");
        return NSValue(d);
    }
    case nlohmann::json::value_t::string: return NSValue(j.get<std::string>());
    case nlohmann::json::value_t::binary: return NSValue();
    case nlohmann::json::value_t::array:
    {
        // Checked before descending, which bounds the recursion. The outermost container has depth
        // 0, so 512 nested arrays pass and the 513th, at depth 512, is refused.
        if (depth >= NSJSONSerialization::maximumDepth)
            throw JSONError("Too many nested arrays or dictionaries.");
        NSArray a;
        a.reserve(j.size());
        for (const auto& item : j)
            a.push_back(convert(item, depth + 1));
        return NSValue(std::move(a));
    }
    case nlohmann::json::value_t::object:
    {
        if (depth >= NSJSONSerialization::maximumDepth)
            throw JSONError("Too many nested arrays or dictionaries.");
        NSDictionary d;
        for (const auto& [key, value] : j.items())
            d.insert_or_assign(key, convert(value, depth + 1));
        return NSValue(std::move(d));
    }
    }
    return NSValue();
}

void fail(NSErrorPtr* error, const std::string& detail)
{
    // A caller may pass null to forgo the details. On success the error is left untouched, so the
    // returned optional is what tells failure.
    if (error != nullptr)
        *error = NSError::make(
            NSCocoaErrorDomain, NSPropertyListReadCorruptError,
            {{NSLocalizedDescriptionKey, NSValue("The data couldn’t be read because it isn’t valid JSON: " + detail)}});
}

// nlohmann's texts start with "[json.exception.<kind>.<id>] "; the reader is told what
// went wrong and where, not the library's bookkeeping.
std::string withoutLibraryTag(const std::string& what)
{
    if (!what.empty() && what.front() == '[')
    {
        const auto end = what.find("] ");
        if (end != std::string::npos)
            return what.substr(end + 2);
    }
    return what;
}

} // namespace

std::optional<NSValue> NSJSONSerialization::JSONObjectWithData(const NSData& data, NSJSONReadingOptions options,
                                                               NSErrorPtr* error)
{
    nlohmann::json parsed;
    try
    {
        // Empty input and trailing text after the first value throw here too.
        parsed = nlohmann::json::parse(data.begin(), data.end());
    }
    catch (const nlohmann::json::exception& e)
    {
        fail(error, withoutLibraryTag(e.what()));
        return std::nullopt;
    }
    // Only this option bit affects the result; without it a bare 42 is refused.
    const bool fragments = (unsigned(options) & unsigned(NSJSONReadingOptions::fragmentsAllowed)) != 0;
    if (!fragments && !parsed.is_object() && !parsed.is_array())
    {
        fail(error, "JSON text did not start with array or object and option to allow fragments not set.");
        return std::nullopt;
    }
    try
    {
        // With fragments allowed, a top-level null gives an optional that holds a nil value, which
        // is distinct from the empty optional of a failure.
        return convert(parsed, 0);
    }
    catch (const JSONError& e)
    {
        fail(error, e.what());
        return std::nullopt;
    }
}

} // namespace platform
