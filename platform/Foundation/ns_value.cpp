// Foundation value objects: number conversions, typed views and absolute-URL checking.

#include "platform/Foundation/ns_value.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace platform {

namespace {

// A double converted to an integer the way callers expect of a number: truncated toward
// zero and clamped to the integer range, NaN reading as 0 (a plain cast would be undefined).
std::int64_t saturating_integer(double d)
{
    if (std::isnan(d))
        return 0;
    constexpr double hi = 9223372036854775808.0; // 2^63, the first value out of range
    // The comparison includes equality because 2^63 itself does not fit; the largest std::int64_t
    // has no exact double and would round up to this same bound.
    if (d >= hi)
        return std::numeric_limits<std::int64_t>::max();
    // Strict here, since -2^63 is exactly the smallest std::int64_t and converts without clamping.
    if (d < -hi)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

bool is_scheme_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c)
{
    return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

} // namespace

// Tests the stored value without going through integerValue(), so 0.5 is true although its integer
// value is 0, and NaN is true as well.
bool NSNumber::boolValue() const
{
    if (const bool* b = std::get_if<bool>(&value))
        return *b;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value))
        return *i != 0;
    return std::get<double>(value) != 0.0;
}

std::int64_t NSNumber::integerValue() const
{
    if (const bool* b = std::get_if<bool>(&value))
        return *b ? 1 : 0;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value))
        return *i;
    return saturating_integer(std::get<double>(value));
}

double NSNumber::doubleValue() const
{
    if (const bool* b = std::get_if<bool>(&value))
        return *b ? 1.0 : 0.0;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value))
        return static_cast<double>(*i);
    return std::get<double>(value);
}

// The pointer is borrowed: it stays valid only while some shared pointer keeps the dictionary
// alive. An empty shared pointer gives nullptr, just as another type does.
const NSDictionary* NSValue::dictionary() const
{
    const auto* p = std::get_if<std::shared_ptr<const NSDictionary>>(&value);
    return p ? p->get() : nullptr;
}

const NSArray* NSValue::array() const
{
    const auto* p = std::get_if<std::shared_ptr<const NSArray>>(&value);
    return p ? p->get() : nullptr;
}

std::shared_ptr<const NSError> NSValue::error() const
{
    const auto* p = std::get_if<std::shared_ptr<const NSError>>(&value);
    return p ? *p : nullptr;
}

// The map's transparent std::less<> lets find() take the string_view without building a
// std::string. The result points into the map, so it must not outlive the entry.
const NSValue* lookup(const NSDictionary& dict, std::string_view key)
{
    const auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

// Recurses through the container overloads below, which call back here for each element. Buffers
// are zeroed up to capacity, which also covers bytes left behind by longer earlier contents; sizes
// do not change. explicit_bzero is used because an ordinary memset before a free may be optimised
// away. The const_cast relies on the containers having been created as non-const objects, as the
// NSValue constructors do.
void wipeContents(NSValue& value) noexcept
{
    if (auto* s = std::get_if<std::string>(&value.value))
        explicit_bzero(s->data(), s->capacity());
    else if (auto* d = std::get_if<NSData>(&value.value); d && d->capacity() != 0)
        explicit_bzero(d->data(), d->capacity());
    else if (auto* dictionary = std::get_if<std::shared_ptr<const NSDictionary>>(&value.value); dictionary && *dictionary)
        wipeContents(const_cast<NSDictionary&>(**dictionary));
    else if (auto* array = std::get_if<std::shared_ptr<const NSArray>>(&value.value); array && *array)
        wipeContents(const_cast<NSArray&>(**array));
}

void wipeContents(NSDictionary& dictionary) noexcept
{
    for (auto& entry : dictionary)
        wipeContents(entry.second);
}

void wipeContents(NSArray& array) noexcept
{
    for (NSValue& item : array)
        wipeContents(item);
}

std::optional<NSURL> NSURL::URLWithString(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size())
        return std::nullopt;
    if (!is_scheme_start(text[0]))
        return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i)
        if (!is_scheme_char(text[i]))
            return std::nullopt;
    for (const char c : text)
    {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return std::nullopt;
    }
    return NSURL(std::string(text));
}

std::optional<NSData> dataWithContentsOfFile(const std::string& path, std::size_t maxBytes, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        if (error)
            *error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    NSData bytes;
    char buf[4096];
    // The last, partial block makes read() fail yet still has a gcount: 5000 bytes arrive as 4096,
    // then 904, and the next pass ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0)
    {
        bytes.insert(bytes.end(), buf, buf + in.gcount());
        // Checked after each block, so the buffer overshoots the limit by at most one block, and a
        // file of exactly maxBytes is accepted.
        if (bytes.size() > maxBytes)
        {
            if (error)
                *error = path + " is larger than " + std::to_string(maxBytes) + " bytes";
            return std::nullopt;
        }
    }
    return bytes;
}

} // namespace platform
