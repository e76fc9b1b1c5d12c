// UTF-8 rules follow the Unicode standard, chapter 3 ("Well-Formed UTF-8 Byte
// Sequences", table 3-7): the second byte's range depends on the lead byte, which is how
// overlong forms, surrogates and code points above U+10FFFF are excluded.
#include "core/foundation/unicode.hpp"

#include <memory>

namespace quor::Unicode {

namespace {

constexpr UTF32 REPLACEMENT_CHAR = 0xFFFD;
constexpr UTF32 MAX_BMP = 0xFFFF;
constexpr UTF32 MAX_LEGAL_UTF32 = 0x10FFFF;
constexpr UTF32 SURROGATE_HIGH_START = 0xD800;
constexpr UTF32 SURROGATE_LOW_START = 0xDC00;
constexpr UTF32 SURROGATE_LOW_END = 0xDFFF;

constexpr bool is_continuation(UTF8 b) noexcept
{
    return b >= 0x80 && b <= 0xBF;
}

// Bits of the lead byte that carry the code point, by sequence length.
constexpr UTF8 lead_mask(std::size_t length) noexcept
{
    switch (length)
    {
    case 1: return 0x7F;
    case 2: return 0x1F;
    case 3: return 0x0F;
    default: return 0x07;
    }
}

inline std::size_t sequence_length(UTF8 lead) noexcept
{
    return std::size_t(trailingBytesForUTF8[lead]) + 1;
}

} // namespace

// clang-format off
const unsigned char trailingBytesForUTF8[256] = {
    // 00..BF: ASCII and continuation bytes
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    // C0..DF: two-byte leads
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,
    // E0..EF: three-byte leads; F0..F7: four-byte leads; F8..FF: obsolete forms
    2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2, 3,3,3,3,3,3,3,3,4,4,4,4,5,5,5,5,
};
// clang-format on

bool isLegalUTF8(const UTF8* source, std::size_t length) noexcept
{
    if (length < 1 || length > 4)
        return false;
    const UTF8 lead = source[0];
    if (lead < 0x80)
        return length == 1;
    // 80..BF cannot start a sequence, C0/C1 would be overlong, F5.. lie above U+10FFFF.
    if (lead < 0xC2 || lead > 0xF4)
        return false;
    if (length > sequence_length(lead))
        return false;
    if (length >= 2)
    {
        const UTF8 second = source[1];
        UTF8 low = 0x80, high = 0xBF;
        switch (lead)
        {
        case 0xE0: // overlong below U+0800
            low = 0xA0;
            break;
        case 0xED: // U+D800..U+DFFF are surrogates, not characters
            high = 0x9F;
            break;
        case 0xF0: // overlong below U+10000
            low = 0x90;
            break;
        case 0xF4: // above U+10FFFF
            high = 0x8F;
            break;
        default: break;
        }
        if (second < low || second > high)
            return false;
    }
    for (std::size_t i = 2; i < length; ++i)
        if (!is_continuation(source[i]))
            return false;
    return true;
}

ConversionResult ConvertUTF8toUTF16(const UTF8** source_start, const UTF8* source_end, UTF16** target_start,
                                    UTF16* target_end, ConversionFlags flags) noexcept
{
    ConversionResult result = conversionOK;
    const UTF8* source = *source_start;
    UTF16* target = *target_start;
    while (source < source_end)
    {
        const std::size_t length = sequence_length(*source);
        if (length > std::size_t(source_end - source))
        {
            result = sourceExhausted;
            break;
        }
        if (!isLegalUTF8(source, length))
        {
            result = sourceIllegal;
            break;
        }
        UTF32 ch = source[0] & lead_mask(length);
        for (std::size_t i = 1; i < length; ++i)
            ch = (ch << 6) | (source[i] & 0x3F);

        // The legality test already excludes surrogates and values above U+10FFFF; the
        // checks below keep the converter correct on its own terms.
        const bool surrogate = ch >= SURROGATE_HIGH_START && ch <= SURROGATE_LOW_END;
        if (surrogate || ch > MAX_LEGAL_UTF32)
        {
            if (flags == strictConversion)
            {
                result = sourceIllegal;
                break;
            }
            ch = REPLACEMENT_CHAR;
        }

        if (ch <= MAX_BMP)
        {
            if (target >= target_end)
            {
                result = targetExhausted;
                break;
            }
            *target++ = UTF16(ch);
        }
        else
        {
            if (target_end - target < 2)
            {
                result = targetExhausted;
                break;
            }
            ch -= 0x10000;
            *target++ = UTF16(SURROGATE_HIGH_START + (ch >> 10));
            *target++ = UTF16(SURROGATE_LOW_START + (ch & 0x3FF));
        }
        source += length;
    }
    *source_start = source;
    *target_start = target;
    return result;
}

std::string utf8_printable(std::string_view text, std::size_t max_and_flags)
{
    const std::size_t max_chars = max_and_flags & UTF8_MAX_MASK;
    const bool drop_bad = (max_and_flags & DROP_BAD_CHARS) != 0;
    const bool keep_format = max_and_flags >= KEEP_FORMAT_CHARS;

    const auto* p = reinterpret_cast<const UTF8*>(text.data());
    const UTF8* const end = p + text.size();
    std::string out;
    out.reserve(text.size());
    std::size_t chars = 0;
    while (p < end)
    {
        if (max_chars && chars >= max_chars)
        {
            out += "...";
            break;
        }
        ++chars;
        const UTF8 c = *p;
        if (c >= 0x20 && c < 0x7F)
        {
            out += char(c);
            ++p;
            continue;
        }
        if (c >= 0x80)
        {
            const std::size_t length = sequence_length(c);
            if (length <= std::size_t(end - p) && isLegalUTF8(p, length))
            {
                out.append(reinterpret_cast<const char*>(p), length);
                p += length;
                continue;
            }
        }
        if (c == '\t' || c == '\n' || c == '\r')
            out += keep_format ? char(c) : ' ';
        else if (!drop_bad)
            out += '?';
        ++p;
    }
    return out;
}

std::size_t utf8_length(std::string_view text) noexcept
{
    const auto* p = reinterpret_cast<const UTF8*>(text.data());
    const UTF8* const end = p + text.size();
    std::size_t chars = 0;
    while (p < end)
    {
        // A sequence cut by the end of the text is judged on the bytes that remain.
        std::size_t length = sequence_length(*p);
        if (length > std::size_t(end - p))
            length = std::size_t(end - p);
        p += isLegalUTF8(p, length) ? length : 1;
        ++chars;
    }
    return chars;
}

bool is_valid_utf8(std::string_view text) noexcept
{
    const auto* p = reinterpret_cast<const UTF8*>(text.data());
    const UTF8* const end = p + text.size();
    while (p < end)
    {
        const std::size_t length = sequence_length(*p);
        if (length > std::size_t(end - p) || !isLegalUTF8(p, length))
            return false;
        p += length;
    }
    return true;
}

BufferPtr string_to_utf16(std::string_view text)
{
    // Every UTF-8 byte yields at most one code unit (a 4-byte sequence yields two), so a
    // target of text.size() units cannot run out.
    const std::size_t units_max = text.size();
    // The text is a proxy password: the working copy is zeroed on every way out, and the
    // result is wiped when its last holder lets it go.
    struct WipedUnits
    {
        explicit WipedUnits(std::size_t n) : array(new UTF16[n]), bytes(n * sizeof(UTF16)) {}
        ~WipedUnits() { secure_wipe(array.get(), bytes); }
        UTF16* get() const noexcept { return array.get(); }
        std::unique_ptr<UTF16[]> array;
        std::size_t bytes;
    } units(units_max ? units_max : 1);
    const auto* source = reinterpret_cast<const UTF8*>(text.data());
    UTF16* target = units.get();
    switch (ConvertUTF8toUTF16(&source, source + text.size(), &target, units.get() + units_max, lenientConversion))
    {
    case conversionOK: break;
    case sourceExhausted: throw unicode_src_overflow();
    case targetExhausted: throw unicode_dest_overflow();
    case sourceIllegal: throw unicode_malformed();
    }
    const std::size_t bytes = std::size_t(target - units.get()) * sizeof(UTF16);
    BufferPtr out(new BufferAllocated(units_max * sizeof(UTF16),
                                      BufferAllocated::SIZE_IS_CAPACITY | BufferAllocated::WIPE_ON_FREE));
    out->set_size(bytes);
    if (bytes)
        std::memcpy(out->data(), units.get(), bytes);
    return out;
}

} // namespace quor::Unicode
