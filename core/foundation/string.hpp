// Byte-wise string helpers. "Whitespace", "letter" and "digit" mean their ASCII forms
// only, whatever the locale, so results never depend on the machine's settings.
#pragma once

#include <string>
#include <string_view>

namespace quor::string {

constexpr bool is_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr bool is_alpha(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

constexpr char to_lower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// text without leading and trailing whitespace.
std::string trim_copy(std::string_view text);

// Lowers every ASCII letter of text in place.
void to_lower(std::string& text) noexcept;

constexpr bool starts_with(std::string_view text, std::string_view prefix) noexcept
{
    return text.substr(0, prefix.size()) == prefix;
}

// Appends c unless text already ends with it.
void add_trailing(std::string& text, char c);

// Every byte is a letter, a digit or '_'.
bool is_word(std::string_view text) noexcept;

// Every byte is printable ASCII (0x20 to 0x7E).
bool is_printable(std::string_view text) noexcept;

} // namespace quor::string
