// The LZO1X decoder over hand-built streams: one for each instruction form, and the
// malformed streams it must refuse without reading or writing out of bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/lzo_asym.hpp"

namespace quor {
namespace {

using namespace lzo_asym_impl;
using Bytes = std::vector<unsigned char>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Every byte value turns up once per 256-byte block because 31 is odd, and the i / 256 term shifts
// each later block by one. Index 0 gives 0 and index 256 gives 1, so a copy from exactly 256 bytes
// off does not match by chance.
Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>((i * 31 + i / 256) & 0xFF);
    return b;
}

Bytes zeros(std::size_t n)
{
    return Bytes(n, 0);
}

// The far-match form with a count of 1 and a distance word of zero, which LZO1X reserves for the
// end of the stream.
const Bytes END = {0x11, 0x00, 0x00};

struct Decoded
{
    int rc;
    Bytes out;
};

// out_len goes in as the capacity and comes back as the number of bytes written. The result is cut
// to that number even on failure, so callers can inspect partial output.
Decoded decode(const Bytes& in, std::size_t capacity = 70000)
{
    Bytes out(capacity);
    std::size_t out_len = capacity;
    const int rc = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &out_len);
    out.resize(out_len);
    return {rc, out};
}

struct Good
{
    const char* what;
    Bytes stream;
    Bytes expect;
};

// Each expected output follows from the encoded numbers by hand, so no compressor is involved. A
// first byte above 17 means that value minus 17 literals: 28 gives the 11 bytes of "hello world".
TEST(LZO1X, DecodesEachInstructionForm)
{
    const Bytes lit300 = pattern(300);
    const Bytes lit2100 = pattern(2100);
    const Bytes lit16400 = pattern(16400);

    // The expected text repeats "ab" by copying from two bytes back, as the stream does. Its count
    // is 255 for the zero byte, plus 5, plus 31, plus 2, which is 293, and the two literals bring
    // the total to 295.
    Bytes ab295 = text("ab");
    for (int i = 0; i < 293; ++i)
        ab295.push_back(ab295[ab295.size() - 2]);

    // A long literal count adds 255 per extra zero byte, then the closing byte, then 18: {0, 0,
    // 27} is 255 + 27 + 18 = 300. In {39, 0x08, 0x00} the low five bits of 39 give 7 + 2 = 9
    // bytes, and the word 8 shifted right by 2, plus 1, gives distance 3. The pair {4, 2} means
    // 2049 + 1 + 8 = 2058 after a long literal run, but after one to three literals the same form
    // is a 2-byte match with a small distance.
    const Good cases[] = {
        {"first-byte literal run", cat({{28}, text("hello world"), END}), text("hello world")},
        {"short first run, then a match of length 9 at distance 3 (overlapping)",
         cat({{20}, text("abc"), {39, 0x08, 0x00}, END}), text("abcabcabcabc")},
        {"two-byte-distance match with two trailing literals", cat({{21}, text("abcd"), {110, 0}, text("xy"), END}),
         text("abcdabcdxy")},
        {"long literal count", cat({{0, 0, 27}, lit300, END}), lit300},
        {"3-byte match 2058 back, right after a literal run", cat({{0}, zeros(8), {42}, lit2100, {4, 2}, END}),
         cat({lit2100, Bytes(lit2100.begin() + 42, lit2100.begin() + 45)})},
        {"far match 16390 back", cat({{0}, zeros(64), {62}, lit16400, {19, 24, 0}, END}),
         cat({lit16400, Bytes(lit16400.begin() + 10, lit16400.begin() + 15)})},
        {"long match count", cat({{19}, text("ab"), {32, 0, 5, 4, 0}, END}), ab295},
        {"2-byte match right after trailing literals", cat({{20}, text("xyz"), {4, 0}, END}), text("xyzyz")},
    };
    for (const Good& c : cases)
    {
        const Decoded d = decode(c.stream);
        EXPECT_EQ(d.rc, LZOASYM_E_OK) << c.what;
        EXPECT_EQ(d.out, c.expect) << c.what;
    }
}

struct Bad
{
    const char* what;
    Bytes stream;
    int rc;
    std::size_t capacity;
};

// Each stream breaks one rule and names the exact code expected, so a decoder that fails for
// another reason is noticed too. The output limits sit one byte short: 299 for 300 literals, and
// 11 for a 12-byte result.
TEST(LZO1X, RefusesMalformedStreams)
{
    const Bytes hello = cat({{28}, text("hello world")});
    const Bad cases[] = {
        {"empty input", {}, LZOASYM_E_EOF_NOT_FOUND, 100},
        {"match reaching before the output start", cat({{20}, text("abc"), {39, 0x10, 0x00}, END}),
         LZOASYM_E_LOOKBEHIND_OVERRUN, 100},
        {"3-byte far match with too little output", cat({{0, 10}, pattern(28), {0, 0}, END}),
         LZOASYM_E_LOOKBEHIND_OVERRUN, 100},
        {"no end marker", hello, LZOASYM_E_EOF_NOT_FOUND, 100},
        {"end marker of length 2", cat({hello, {0x12, 0, 0}}), LZOASYM_E_ERROR, 100},
        {"bytes after the end marker", cat({hello, END, {0}}), LZOASYM_E_INPUT_NOT_CONSUMED, 100},
        {"literal run cut short", cat({{28}, text("hello")}), LZOASYM_E_INPUT_OVERRUN, 100},
        {"long count cut short", {0, 0, 0}, LZOASYM_E_INPUT_OVERRUN, 100},
        {"match word cut short", cat({{20}, text("abc"), {39, 0x08}}), LZOASYM_E_INPUT_OVERRUN, 100},
        {"trailing literals cut short", cat({{21}, text("abcd"), {110, 0}, text("x")}), LZOASYM_E_INPUT_OVERRUN, 100},
        {"literals beyond the output", cat({{0, 0, 27}, pattern(300), END}), LZOASYM_E_OUTPUT_OVERRUN, 299},
        {"match beyond the output", cat({{20}, text("abc"), {39, 0x08, 0x00}, END}), LZOASYM_E_OUTPUT_OVERRUN, 11},
        {"input of 65,537 bytes", cat({{0}, zeros(256), {1}, pattern(65276), END}), LZOASYM_E_ERROR, 70000},
    };
    for (const Bad& c : cases)
    {
        const Decoded d = decode(c.stream, c.capacity);
        EXPECT_EQ(d.rc, c.rc) << c.what;
        // The decoder's reported length becomes the vector's size, so a length above the capacity
        // it was given shows up here.
        EXPECT_LE(d.out.size(), c.capacity) << c.what;
    }
    // Index 12 is the last case, so this must be adjusted if cases are inserted before it. It
    // proves the input is one byte over the 65,536 accepted elsewhere: 1 + 256 + 1 + 65,276 + 3.
    EXPECT_EQ(cases[12].stream.size(), 65537u);
}

// Each match form reaching exactly one byte before the output start is refused, while
// the same form reaching the first byte decodes: an off-by-one guard fails one or the other.
TEST(LZO1X, MatchOneByteBeforeTheOutputStartIsRefused)
{
    const Bytes lit2048 = pattern(2048);
    const Bytes lit2049 = pattern(2049);
    const Bytes lit16384 = pattern(16384);
    const Bytes abc = cat({{20}, text("abc")});
    // The literal counts are chosen to land on the boundary: 7 * 255 + 245 + 18 = 2048 bytes
    // against a distance of 2049, and 64 * 255 + 46 + 18 = 16384 against 16385.
    const Bad too_far[] = {
        {"2-byte match, 4 back after 3 bytes", cat({abc, {12, 0}, END}), LZOASYM_E_LOOKBEHIND_OVERRUN, 100},
        {"short-distance match, 4 back after 3 bytes", cat({abc, {76, 0}, END}), LZOASYM_E_LOOKBEHIND_OVERRUN, 100},
        {"two-byte-distance match, 4 back after 3 bytes", cat({abc, {39, 0x0C, 0x00}, END}),
         LZOASYM_E_LOOKBEHIND_OVERRUN, 100},
        {"3-byte match, 2049 back after 2048 bytes", cat({{0}, zeros(7), {245}, lit2048, {0, 0}, END}),
         LZOASYM_E_LOOKBEHIND_OVERRUN, 70000},
        {"far match, 16385 back after 16384 bytes", cat({{0}, zeros(64), {46}, lit16384, {17, 4, 0}, END}),
         LZOASYM_E_LOOKBEHIND_OVERRUN, 70000},
    };
    for (const Bad& c : too_far)
    {
        const Decoded d = decode(c.stream, c.capacity);
        EXPECT_EQ(d.rc, c.rc) << c.what;
    }
    // The distances drop by one, or the output grows by one: 8 in place of 12 turns distance 4
    // into 3, and 246 in place of 245 yields 2049 literals.
    const Good first_byte[] = {
        {"2-byte match, 3 back after 3 bytes", cat({abc, {8, 0}, END}), text("abcab")},
        {"short-distance match, 3 back after 3 bytes", cat({abc, {72, 0}, END}), text("abcabc")},
        {"two-byte-distance match, 3 back after 3 bytes", cat({abc, {39, 0x08, 0x00}, END}), text("abcabcabcabc")},
        {"3-byte match, 2049 back after 2049 bytes", cat({{0}, zeros(7), {246}, lit2049, {0, 0}, END}),
         cat({lit2049, Bytes(lit2049.begin(), lit2049.begin() + 3)})},
    };
    for (const Good& c : first_byte)
    {
        const Decoded d = decode(c.stream);
        EXPECT_EQ(d.rc, LZOASYM_E_OK) << c.what;
        EXPECT_EQ(d.out, c.expect) << c.what;
    }
}

// The stream decodes 11 literals and then meets a bad end marker, so the output length must be 11
// rather than zero or the capacity.
TEST(LZO1X, ReportsBytesWrittenBeforeAFailure)
{
    const Decoded d = decode(cat({{28}, text("hello world"), {0x12, 0, 0}}));
    EXPECT_NE(d.rc, LZOASYM_E_OK);
    EXPECT_EQ(d.out, text("hello world"));
}

TEST(LZO1X, AcceptsInputOfExactly65536Bytes)
{
    // 1 + 255 zero bytes + 1 count byte + 65,276 literals + end marker = 65,536.
    const Bytes lit = pattern(65276);
    // Solves the count formula for the closing byte: 65276 - 18 - 65025 = 233, which fits in one
    // byte and is not zero, as a closing byte must be.
    const std::size_t n = lit.size() - 3 - 15 - 255 * 255;
    const Bytes stream = cat({{0}, zeros(255), {static_cast<unsigned char>(n)}, lit, END});
    ASSERT_EQ(stream.size(), 65536u);
    const Decoded d = decode(stream);
    EXPECT_EQ(d.rc, LZOASYM_E_OK);
    EXPECT_EQ(d.out, lit);
}

} // namespace
} // namespace quor
