// Fuzzes the text decoders with arbitrary bytes: printable filter, UTF-8 counting and
// conversion, Base64 in both alphabets, hexadecimal and decimal parsing. Each must either
// succeed or raise its documented exception, and successful results must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/base64.hpp"
#include "core/foundation/hexstr.hpp"
#include "core/foundation/number.hpp"
#include "core/foundation/unicode.hpp"

using namespace quor;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void fuzz_unicode(std::string_view text)
{
    const std::string printable = Unicode::utf8_printable(text, 0);
    check(Unicode::is_valid_utf8(printable));
    check(Unicode::utf8_printable(printable, 0) == printable);
    const std::string cut = Unicode::utf8_printable(text, 16 | Unicode::DROP_BAD_CHARS | Unicode::KEEP_FORMAT_CHARS);
    check(Unicode::is_valid_utf8(cut));
    try
    {
        const BufferPtr utf16 = Unicode::string_to_utf16(text);
        check(Unicode::is_valid_utf8(text));
        check(utf16->size() <= text.size() * 2);
    }
    catch (const Unicode::unicode_src_overflow&)
    {
        check(!Unicode::is_valid_utf8(text));
    }
    catch (const Unicode::unicode_malformed&)
    {
        check(!Unicode::is_valid_utf8(text));
    }
}

void fuzz_base64(const Base64& coder, std::string_view text)
{
    try
    {
        const std::string bytes = coder.decode(text);
        check(bytes.size() <= text.size() / 4 * 3);
    }
    catch (const Base64::base64_decode_error&)
    {}
    // Whatever the bytes, encoding then decoding gives them back.
    check(coder.decode(coder.encode(text)) == text);
}

std::string canonical_number(std::string_view text)
{
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        text.remove_prefix(1);
    while (text.size() > 1 && text[0] == '0')
        text.remove_prefix(1);
    if (text.empty() || text == "0")
        return "0";
    return (negative ? "-" : "") + std::string(text);
}

void fuzz_numbers(std::string_view text)
{
    std::vector<unsigned char> bytes;
    try
    {
        parse_hex(bytes, text);
        check(bytes.size() * 2 == text.size());
    }
    catch (const parse_hex_error&)
    {}

    // A parsed value must print back as the text without its leading zeros: no
    // wrapped or truncated value may pass as a number.
    std::uint32_t u32 = 0;
    if (parse_number(text, u32))
        check(std::to_string(u32) == canonical_number(text));
    std::int64_t i64 = 0;
    if (parse_number(text, i64))
        check(std::to_string(i64) == canonical_number(text));
    try
    {
        (void)parse_number_throw<int>(text, "fuzz");
    }
    catch (const number_parse_exception&)
    {}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz_unicode(text);
    fuzz_base64(*base64, text);
    fuzz_base64(*base64_urlsafe, text);
    fuzz_numbers(text);
    return 0;
}
