// Byte-wise string helpers.
#include "core/foundation/string.hpp"

namespace quor::string {

std::string trim_copy(std::string_view text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    // All-whitespace text leaves begin == end, so this loop never runs and the result is empty.
    while (end > begin && is_space(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

void to_lower(std::string& text) noexcept
{
    for (char& c : text)
        c = to_lower(c);
}

void add_trailing(std::string& text, char c)
{
    // back() is undefined on an empty string, hence the order of the tests.
    if (text.empty() || text.back() != c)
        text += c;
}

bool is_word(std::string_view text) noexcept
{
    for (const char c : text)
        if (!is_alpha(c) && !is_digit(c) && c != '_')
            return false;
    return true;
}

bool is_printable(std::string_view text) noexcept
{
    // Bytes from 0x80 up fail either way: negative where char is signed, above 0x7E where
    // unsigned.
    for (const char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

} // namespace quor::string
