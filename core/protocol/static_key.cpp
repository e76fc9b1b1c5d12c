// Static key file reading and slicing.
#include "core/protocol/static_key.hpp"

#include <string_view>

#include "core/foundation/hexstr.hpp"
#include "core/foundation/split.hpp"

namespace quor {

namespace {

constexpr std::string_view static_key_head = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view static_key_foot = "-----END OpenVPN Static key V1-----";

// Slice number for each combination of the three slice flags: send and receive keys
// trade places in the inverse direction, so both ends of a link agree.
constexpr unsigned char key_table[] = {0, 1, 2, 3, 2, 3, 0, 1};

} // namespace

void VPNStaticKey::parse(const std::string& key_text)
{
    BufferAllocated data(KEY_SIZE, BufferFlags::WIPE_ON_FREE);
    bool in_body = false;
    bool ended = false;

    SplitLinesType lines(key_text);
    while (!ended && lines())
    {
        const std::string_view line = lines.line_ref();
        if (line == static_key_head)
            in_body = true;
        else if (line == static_key_foot)
            ended = in_body;
        else if (in_body)
            parse_hex(data, line);
    }
    if (!ended || data.size() != KEY_SIZE)
        throw static_key_parse_error();
    key_data_.swap(data);
}

StaticKey VPNStaticKey::slice(unsigned int flags) const
{
    if (key_data_.size() != KEY_SIZE)
        throw static_key_bad_size();
    return StaticKey(key_data_.c_data() + key_table[flags & 7] * SLICE_SIZE, SLICE_SIZE);
}

} // namespace quor
