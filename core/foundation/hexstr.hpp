// Hexadecimal text to bytes and bytes to hexadecimal text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/foundation/exception.hpp"

namespace quor {

QUOR_SIMPLE_EXCEPTION(parse_hex_error);

// Value of one hexadecimal digit of either case, or -1.
constexpr int parse_hex_char(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr char render_hex_char(unsigned int nibble) noexcept
{
    return "0123456789abcdef"[nibble & 0x0F];
}

// Appends one byte per pair of digits, high digit first. A bad digit or an odd length
// raises parse_hex_error; the pairs read before it stay appended.
template <typename V>
void parse_hex(V& dest, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        if (i + 1 >= text.size())
            throw parse_hex_error();
        const int high = parse_hex_char(text[i]);
        const int low = parse_hex_char(text[i + 1]);
        if (high < 0 || low < 0)
            throw parse_hex_error();
        dest.push_back(static_cast<unsigned char>((high << 4) | low));
    }
}

// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string render_hex(const unsigned char* data, std::size_t size);

} // namespace quor
