// Base64 coders and the two process-wide instances.
#include "core/foundation/base64.hpp"

namespace quor {

namespace {
// Encodes and decodes Base64 through tables built by the constructor. Decoding runs decode_group
// over the whole text twice, first to validate and then to append. Both instances are
// constant-initialised, so other static initialisers can already use them.
constinit const Base64 base64_standard_instance;
constinit const Base64 base64_urlsafe_instance("-_.");
} // namespace

const Base64* const base64 = &base64_standard_instance;
const Base64* const base64_urlsafe = &base64_urlsafe_instance;

std::string Base64::encode(const unsigned char* data, std::size_t size) const
{
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 8 characters. In the loop, the single byte 0x4D
    // becomes the group 0x4D0000, indices 19 and 16, and so "TQ==".
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3)
    {
        const std::size_t n = size - i < 3 ? size - i : 3;
        std::uint32_t group = std::uint32_t(data[i]) << 16;
        if (n > 1)
            group |= std::uint32_t(data[i + 1]) << 8;
        if (n > 2)
            group |= data[i + 2];
        out += enc_[(group >> 18) & 0x3F];
        out += enc_[(group >> 12) & 0x3F];
        out += n > 1 ? enc_[(group >> 6) & 0x3F] : equal_;
        out += n > 2 ? enc_[group & 0x3F] : equal_;
    }
    return out;
}

std::size_t Base64::decode_group(const char* group, unsigned char* out) const
{
    std::uint32_t bits = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < 4; ++i)
    {
        const auto c = static_cast<unsigned char>(group[i]);
        unsigned char value = 0;
        if (c == static_cast<unsigned char>(equal_))
            ++padding;
        else if (padding || c >= DECODING_SIZE || (value = dec_[c]) == NOT_IN_ALPHABET)
            throw base64_decode_error();
        bits = (bits << 6) | value;
    }
    if (padding > 2)
        throw base64_decode_error();
    // All three bytes are written even for a padded group, so out needs room for three; only the
    // returned count is meaningful. "TQ==" returns 1.
    out[0] = static_cast<unsigned char>(bits >> 16);
    out[1] = static_cast<unsigned char>(bits >> 8);
    out[2] = static_cast<unsigned char>(bits);
    return 3 - padding;
}

void Base64::validate(std::string_view text) const
{
    if (text.size() % 4)
        throw base64_decode_error();
    unsigned char scratch[3];
    for (std::size_t i = 0; i < text.size(); i += 4)
        decode_group(text.data() + i, scratch);
}

std::string Base64::decode(std::string_view text) const
{
    std::string out;
    // An upper bound, since padding only shortens the result.
    out.reserve(text.size() / 4 * 3);
    decode(out, text);
    return out;
}

} // namespace quor
