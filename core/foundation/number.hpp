// Decimal number parsing for profile values, pushed options and protocol texts. A text
// is a number only when it is digits to its end (with one leading '-' for signed types)
// and its value fits the target type: "4294967320" is not a 32-bit number, it is an
// error, so a hostile value can never wrap into a plausible one.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/foundation/exception.hpp"

namespace quor {

QUOR_EXCEPTION(number_parse_exception);

template <typename T>
concept ParsableNumber = std::integral<T> && !std::same_as<T, bool>;

// Parses text into value; false (value untouched) when text is not a number of type T.
// For signed T, "-" alone reads as 0.
template <ParsableNumber T>
bool parse_number(std::string_view text, T& value) noexcept
{
    if (text.empty())
        return false;
    std::size_t i = 0;
    bool negative = false;
    if constexpr (std::is_signed_v<T>)
    {
        if (text[0] == '-')
        {
            negative = true;
            i = 1;
        }
    }
    T result = 0;
    for (; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const T digit = static_cast<T>(c - '0');
        // Negative values accumulate downwards so that the type's minimum is reachable.
        if (__builtin_mul_overflow(result, T(10), &result))
            return false;
        if (negative ? __builtin_sub_overflow(result, digit, &result) : __builtin_add_overflow(result, digit, &result))
            return false;
    }
    value = result;
    return true;
}

// The value of text, or number_parse_exception "number_parse_exception: " + error_text.
template <ParsableNumber T>
T parse_number_throw(std::string_view text, const std::string& error_text)
{
    T value = 0;
    if (!parse_number(text, value))
        throw number_parse_exception(error_text);
    return value;
}

template <ParsableNumber T>
void parse_number_throw(std::string_view text, T& value, const std::string& error_text)
{
    if (!parse_number(text, value))
        throw number_parse_exception(error_text);
}

} // namespace quor
