// Hexadecimal rendering.
#include "core/foundation/hexstr.hpp"

namespace quor {

std::string render_hex(const unsigned char* data, std::size_t size)
{
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
    {
        // render_hex_char masks its argument to four bits, so the unshifted byte below yields its
        // low digit: 0xA7 gives 'a', then '7'.
        out += render_hex_char(data[i] >> 4);
        out += render_hex_char(data[i]);
    }
    return out;
}

} // namespace quor
