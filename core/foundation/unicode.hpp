// UTF-8 handling shared by the core: the printable-text filter for logs and error texts,
// character counting and validation, and the UTF-8 to UTF-16 converter that NTLM proxy
// authentication needs. Every function here accepts any byte string: malformed input
// comes back as a replacement character, a count, a false result or a named exception,
// never as a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"

namespace quor::Unicode {

using UTF8 = unsigned char;
using UTF16 = std::uint16_t;
using UTF32 = std::uint32_t;

// Results and modes of the converter, numbered as the Unicode Consortium's reference
// converter numbers them.
enum ConversionResult
{
    conversionOK = 0,
    sourceExhausted = 1, // the text ends inside a sequence
    targetExhausted = 2, // no room left for the next character
    sourceIllegal = 3,   // a sequence that the standard does not allow
};

enum ConversionFlags
{
    strictConversion = 0,
    lenientConversion = 1, // surrogates and code points above U+10FFFF become U+FFFD
};

// utf8_printable: the low 30 bits of max_and_flags are a character limit (0 = none).
constexpr std::size_t UTF8_MAX_MASK = 0x3FFFFFFF;
constexpr std::size_t DROP_BAD_CHARS = 0x40000000;
constexpr std::size_t KEEP_FORMAT_CHARS = 0x80000000;

QUOR_SIMPLE_EXCEPTION(unicode_src_overflow);
QUOR_SIMPLE_EXCEPTION(unicode_dest_overflow);
QUOR_SIMPLE_EXCEPTION(unicode_malformed);

// Number of bytes that follow a lead byte (0 for ASCII and for continuation bytes; the
// historic 5- and 6-byte leads F8..FF announce 4 and 5 and are never legal).
extern const unsigned char trailingBytesForUTF8[256];

// Whether the first length bytes at source (1 to 4) agree with the Unicode standard's
// table of well-formed UTF-8 byte sequences. A length shorter than the lead byte
// announces judges only the bytes given.
bool isLegalUTF8(const UTF8* source, std::size_t length) noexcept;

// Converts [*source_start, source_end) into [*target_start, target_end). On return both
// pointers stand after the last character converted completely, so a caller can tell how
// far it got whatever the result.
ConversionResult ConvertUTF8toUTF16(const UTF8** source_start, const UTF8* source_end, UTF16** target_start,
                                    UTF16* target_end, ConversionFlags flags) noexcept;

// A copy of text that is safe to print: well-formed UTF-8 is kept, control characters
// and malformed bytes are replaced (or dropped), and the copy is cut to the limit.
std::string utf8_printable(std::string_view text, std::size_t max_and_flags);

// Number of characters: a well-formed sequence counts once, any other byte once.
std::size_t utf8_length(std::string_view text) noexcept;

// Whether every sequence of text is complete and well formed.
bool is_valid_utf8(std::string_view text) noexcept;

// text as UTF-16 code units in the machine's byte order, two bytes each; the buffer's
// size is twice the number of code units.
BufferPtr string_to_utf16(std::string_view text);

} // namespace quor::Unicode
