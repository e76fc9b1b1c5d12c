// Compression framings: keywords and compressors of each method, the bytes each framing
// puts on the wire, LZ4 blocks made by the library's own functions decoded through our
// framing, and the malformed packets every decompressor counts and drops.
#include <gtest/gtest.h>

#include <lz4.h>

#include <string>
#include <vector>

#include "core/foundation/log.hpp"
#include "core/protocol/compress_context.hpp"
#include "core/protocol/compress_lzo.hpp"

#include "tests/support/test_helpers.hpp"
#include "tests/protocol/counting_stats.hpp"

namespace quor {
namespace {

using Bytes = std::vector<unsigned char>;
using CC = CompressContext;

// The pattern has a period of 16, so repetitive(17) is the 16 characters followed by one more '0'.
// Long inputs shrink well because after the first period everything can be coded as a match.
Bytes repetitive(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>("0123456789abcdef"[i % 16]);
    return b;
}

// Bytes LZ4 cannot shrink.
Bytes noise(std::size_t n, unsigned char first)
{
    Bytes b(n);
    // The fixed seed makes every call yield the same sequence, so expected bytes can be rebuilt by
    // calling noise() again with the same arguments.
    std::uint32_t x = 0x12345678;
    for (auto& c : b)
    {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of a generator modulo a power of two repeat
        // with short periods, which would give LZ4 something to match.
        c = static_cast<unsigned char>(x >> 24);
    }
    // The caller picks the first byte because framings can depend on it: 0x50 forces the v2
    // escape, 0x45 does not. The guard keeps n = 0 from writing into an empty vector.
    if (n)
        b[0] = first;
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds the swap layout, in which the op byte takes the place of the payload's first byte and
// that byte moves to the end. For example, swapped(0xFB, {1, 2, 3}) gives {0xFB, 2, 3, 1}. The
// payload must not be empty, since its first byte is read unconditionally.
Bytes swapped(unsigned char op, const Bytes& payload)
{
    Bytes out = {op};
    out.insert(out.end(), payload.begin() + 1, payload.end());
    out.push_back(payload[0]);
    return out;
}

Bytes lz4_block(const Bytes& in)
{
    // LZ4_compressBound is the worst-case size, so compression into this buffer cannot run out of
    // room and n is the real block length to trim to.
    Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(in.size()), static_cast<int>(out.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Each test gets a new fixture, so counters start afresh and a test may alter the frame without
// affecting the others. Every compressor from make() shares this frame and these stats, so errors
// from several packets in one test add up.
class CompressTest : public ::testing::Test
{
  protected:
    Compress::Ptr make(CC::Type type, bool asym = false)
    {
        return CompressContext(type, asym).new_compressor(frame, stats);
    }

    // A packet as the data path holds it: prepared from the frame, payload written.
    BufferAllocated packet(const Bytes& payload)
    {
        BufferAllocated buf;
        (*frame)[Frame::CTX_DECRYPT].prepare(buf);
        buf.write(payload.data(), payload.size());
        return buf;
    }

    static Bytes bytes(const Buffer& buf) { return Bytes(buf.c_data(), buf.c_data() + buf.size()); }

    // Returns the complete wire image, framing bytes included. A new compressor is built per call,
    // so nothing carries over from one packet to the next; tests that need carried state call
    // make() once and keep the result.
    Bytes compress(CC::Type type, const Bytes& payload, bool hint = true, bool asym = false)
    {
        BufferAllocated buf = packet(payload);
        make(type, asym)->compress(buf, hint);
        return bytes(buf);
    }

    // A dropped packet comes back as an empty vector, because decompressors empty the buffer on
    // failure. The reason has to be read from stats.
    Bytes decompress(CC::Type type, const Bytes& wire)
    {
        BufferAllocated buf = packet(wire);
        make(type)->decompress(buf);
        return bytes(buf);
    }

    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    test::CountingStats::Ptr stats{new test::CountingStats()};
};

TEST(CompressContextTest, KeywordsNamesAndCompressors)
{
    struct Row
    {
        CC::Type type;
        const char* keyword; // null: no keyword
        const char* name;
        const char* compressor;
    } rows[] = {
        {CC::NONE, nullptr, "NONE", "null"},
        {CC::COMP_STUB, "stub", "COMP_STUB", "stub"},
        {CC::COMP_STUBv2, "stub-v2", "COMP_STUBv2", "stubv2"},
        {CC::ANY, nullptr, "ANY", "stub"},
        {CC::ANY_LZO, nullptr, "ANY_LZO", "stub"},
        {CC::LZO, "lzo", "LZO", "lzo-asym"},
        {CC::LZO_SWAP, "lzo-swap", "LZO_SWAP", "lzo-asym"},
        {CC::LZO_STUB, "lzo-stub", "LZO_STUB", "stub"},
        {CC::LZ4, "lz4", "LZ4", "lz4"},
        {CC::LZ4v2, "lz4-v2", "LZ4v2", "lz4v2"},
    };
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    SessionStats::Ptr stats(new SessionStats());
    for (const Row& r : rows)
    {
        // NONE and the two ANY types have no keyword to parse, but their names and compressors are
        // still checked below.
        if (r.keyword)
        {
            EXPECT_EQ(CC::parse_method(r.keyword), r.type) << r.keyword;
        }
        const CC ctx(r.type, false);
        EXPECT_STREQ(ctx.str(), r.name);
        // Several types share one compressor: ANY, ANY_LZO and LZO_STUB all report "stub" like
        // COMP_STUB, so the name of the compressor does not identify the type.
        EXPECT_STREQ(ctx.new_compressor(frame, stats)->name(), r.compressor) << r.name;
    }
    // Parsing and naming work for SNAPPY although a context of that type cannot be built; the
    // refusal comes from the CompressContext constructor.
    EXPECT_EQ(CC::parse_method("snappy"), CC::SNAPPY);
    EXPECT_STREQ(CC::method_to_string(CC::SNAPPY), "SNAPPY");
    EXPECT_STREQ(CC::method_to_string(11), "NONE");
    // Keywords match exactly. Upper case, a missing dash and a trailing space all fail, and the
    // result is NONE rather than an exception, so a caller cannot tell a typo from no compression
    // by the return value.
    for (const char* unknown : {"LZ4", "lz4v2", "", "any", "comp-lzo", "lzo "})
        EXPECT_EQ(CC::parse_method(unknown), CC::NONE) << unknown;
}

// The stub types log two lines, since they first build an LZO decompressor of their own with
// asym=1 and then announce themselves. That inner decompressor is what lets a stub read LZO
// packets it would not send.
TEST(CompressContextTest, EachCompressorLogsItsConstruction)
{
    struct Row
    {
        CC::Type type;
        bool asym;
        const char* logged;
    } rows[] = {
        {CC::NONE, false, ""},
        {CC::COMP_STUB, false, "LZO-ASYM init swap=0 asym=1\nComp-stub init swap=1\n"},
        {CC::LZO_STUB, false, "LZO-ASYM init swap=0 asym=1\nComp-stub init swap=0\n"},
        {CC::COMP_STUBv2, false, "Comp-stubV2 init\n"},
        {CC::LZO_SWAP, true, "LZO-ASYM init swap=1 asym=1\n"},
        {CC::LZO, false, "LZO-ASYM init swap=0 asym=0\n"},
        {CC::LZ4, true, "LZ4 init asym=1\n"},
        {CC::LZ4v2, false, "LZ4v2 init asym=0\n"},
    };
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    for (const Row& r : rows)
    {
        test::CollectingLog lines;
        // The collector has to be installed before the compressor is built, because the lines
        // under test are written during construction. It is declared after `lines`, so it is
        // destroyed first.
        Log::Context ctx(&lines);
        // Null stats are enough here, since no packet is processed and so no error is reported.
        CC(r.type, r.asym).new_compressor(frame, SessionStats::Ptr());
        EXPECT_EQ(lines.text(), r.logged) << CC::method_to_string(r.type);
    }
}

TEST(CompressContextTest, SnappyAndUnknownMethodsAreUnavailable)
{
    // The try block checks the exact message, which EXPECT_THROW cannot do. FAIL() catches the
    // case where the constructor returns normally.
    try
    {
        CC ctx(CC::SNAPPY, false);
        FAIL();
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "compressor_unavailable");
    }
    // An out-of-range type is refused in the constructor as well, so a value cast from an integer
    // does not yield a working context.
    EXPECT_THROW(CC(static_cast<CC::Type>(11), true), CC::compressor_unavailable);
    const CC none;
    EXPECT_EQ(none.type(), CC::NONE);
    EXPECT_FALSE(none.asym());
}

// The hint is true for every row, so packets stay uncompressed because of the method or the
// payload. The v1 framings always spend one byte, put in front as 0xFA or in swap layout as 0xFB.
// The v2 framings add nothing unless the payload starts with 0x50, which a receiver would take for
// the escape; then 0x50 0x00 goes in front. With a one-byte payload the swap layout comes down to
// {0xFB, 0x42}.
TEST_F(CompressTest, FramesUncompressedPacketsOnTheWire)
{
    const Bytes p = noise(100, 0x45);
    const Bytes p50 = noise(100, 0x50);
    struct Row
    {
        const char* what;
        CC::Type type;
        Bytes payload;
        Bytes expect;
    } rows[] = {
        {"null", CC::NONE, p, p},
        {"stub: swap layout", CC::COMP_STUB, p, swapped(0xFB, p)},
        {"any", CC::ANY, p, cat({{0xFA}, p})},
        {"any-lzo", CC::ANY_LZO, p, cat({{0xFA}, p})},
        {"lzo-stub", CC::LZO_STUB, p, cat({{0xFA}, p})},
        {"lzo never compresses", CC::LZO, repetitive(100), cat({{0xFA}, repetitive(100)})},
        {"lzo-swap", CC::LZO_SWAP, p, swapped(0xFB, p)},
        {"stub-v2", CC::COMP_STUBv2, p, p},
        {"stub-v2, payload starting with 0x50", CC::COMP_STUBv2, p50, cat({{0x50, 0x00}, p50})},
        {"lz4, incompressible", CC::LZ4, p, swapped(0xFB, p)},
        {"lz4-v2, incompressible", CC::LZ4v2, p, p},
        {"lz4-v2, incompressible, starting with 0x50", CC::LZ4v2, p50, cat({{0x50, 0x00}, p50})},
        {"lz4, one byte", CC::LZ4, {0x42}, {0xFB, 0x42}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(compress(r.type, r.payload), r.expect) << r.what;
}

TEST_F(CompressTest, CompressesOnlyWhenHintedAndSymmetric)
{
    const Bytes p = repetitive(1000);

    const Bytes v1 = compress(CC::LZ4, p);
    // The limit is loose on purpose: it proves that 1,000 bytes shrank a lot without tying the
    // test to the exact output size of one LZ4 release.
    ASSERT_LT(v1.size(), 200u);
    EXPECT_EQ(v1[0], 0x69);
    // Either a false hint or asymmetric mode alone is enough to stop compression. The packet then
    // takes the same plain form that incompressible data gets, so the receiver needs no knowledge
    // of why.
    EXPECT_EQ(compress(CC::LZ4, p, false), swapped(0xFB, p));
    EXPECT_EQ(compress(CC::LZ4, p, true, true), swapped(0xFB, p));

    const Bytes v2 = compress(CC::LZ4v2, p);
    ASSERT_LT(v2.size(), 200u);
    EXPECT_EQ(v2[0], 0x50);
    EXPECT_EQ(v2[1], 0x01);
    EXPECT_EQ(compress(CC::LZ4v2, p, false), p);
    EXPECT_EQ(compress(CC::LZ4v2, p, true, true), p);
    EXPECT_EQ(stats->total(), 0u);
}

TEST_F(CompressTest, EveryFramingRoundTrips)
{
    const CC::Type types[] = {CC::NONE, CC::COMP_STUB, CC::COMP_STUBv2, CC::ANY, CC::ANY_LZO,
                              CC::LZO,  CC::LZO_SWAP,  CC::LZO_STUB,    CC::LZ4, CC::LZ4v2};
    // The payloads starting with 0x50 look like v2 framing themselves, and {0x50, 0x01} is exactly
    // the v2 header of an LZ4 block. They survive only if the sender escapes them. The largest,
    // 2,000 bytes, stays under the frame's 2,048-byte payload.
    const Bytes payloads[] = {{0x01},         {0x50},           {0x50, 0x01},   noise(1400, 0x45),
                              noise(7, 0x50), repetitive(2000), repetitive(17), cat({{0x50}, repetitive(600)})};
    for (CC::Type type : types)
    {
        // One sender and one receiver handle all payloads in turn, so work buffer contents or
        // sizes left by one packet would show up as a mismatch in the next.
        Compress::Ptr sender = make(type);
        Compress::Ptr receiver = make(type);
        for (const Bytes& p : payloads)
        {
            BufferAllocated buf = packet(p);
            sender->compress(buf, true);
            receiver->decompress(buf);
            EXPECT_EQ(bytes(buf), p) << CC::method_to_string(type) << " size " << p.size();
        }
    }
    EXPECT_EQ(stats->total(), 0u);
}

// An empty packet gets no framing byte at all, and on receipt it is not an error either. Without
// that exception the swap layout would have no first byte to move.
TEST_F(CompressTest, EmptyPacketsAreLeftUntouched)
{
    for (CC::Type type : {CC::NONE, CC::COMP_STUB, CC::COMP_STUBv2, CC::LZO, CC::LZO_SWAP, CC::LZ4, CC::LZ4v2})
    {
        Compress::Ptr c = make(type);
        BufferAllocated buf = packet({});
        c->compress(buf, true);
        EXPECT_TRUE(buf.empty());
        c->decompress(buf);
        EXPECT_TRUE(buf.empty());
    }
    EXPECT_EQ(stats->total(), 0u);
}

TEST_F(CompressTest, DecodesBlocksMadeByTheLz4Library)
{
    // The middle input mixes literals and matches; as noise() repeats its sequence, its last 299
    // bytes also recur 600 bytes earlier, which allows a far match. The zero-filled input decodes
    // to exactly 2,048 bytes, the most the frame accepts.
    const Bytes inputs[] = {repetitive(1500), cat({noise(300, 1), repetitive(300), noise(300, 2)}), Bytes(2048, 0)};
    for (const Bytes& in : inputs)
    {
        const Bytes block = lz4_block(in);
        EXPECT_EQ(decompress(CC::LZ4, swapped(0x69, block)), in);
        EXPECT_EQ(decompress(CC::LZ4v2, cat({{0x50, 0x01}, block})), in);

        // A faster, differently tuned encoder must decode the same way.
        Bytes fast(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
        // The final argument, 16, is LZ4's acceleration factor. Higher values search less and
        // compress worse, so the block is laid out differently but remains valid. The call writes
        // into `fast` before resize() trims it.
        fast.resize(static_cast<std::size_t>(
            LZ4_compress_fast(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(fast.data()),
                              static_cast<int>(in.size()), static_cast<int>(fast.size()), 16)));
        EXPECT_EQ(decompress(CC::LZ4v2, cat({{0x50, 0x01}, fast})), in);
    }
    EXPECT_EQ(stats->total(), 0u);
}

TEST_F(CompressTest, DecodesLzoFromTheServer)
{
    // "hello world" as one literal run and the end marker.
    const Bytes stream = {28, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', 0x11, 0, 0};
    const Bytes hello = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
    EXPECT_EQ(decompress(CC::LZO, cat({{0x66}, stream})), hello);
    // A stub sends no LZO itself but must read it, as the peer may compress in its own direction.
    EXPECT_EQ(decompress(CC::COMP_STUB, cat({{0x66}, stream})), hello);
    EXPECT_EQ(decompress(CC::ANY, cat({{0x66}, stream})), hello);
    // Swap layout: the stream's first byte travels last.
    EXPECT_EQ(decompress(CC::LZO_SWAP, swapped(0x67, stream)), hello);
    // The LZO receiver takes the 0xFB swap layout too, although its own sender uses 0xFA: {0xFB,
    // 2, 3, 1} has its last byte moved back to the front and becomes {1, 2, 3}.
    EXPECT_EQ(decompress(CC::LZO, cat({{0xFB}, {2, 3, 1}})), (Bytes{1, 2, 3}));
    EXPECT_EQ(stats->total(), 0u);
}

TEST_F(CompressTest, CountsAndDropsWhatItCannotDecode)
{
    const Bytes block = lz4_block(repetitive(1000));
    Bytes corrupt = block;
    // The block is damaged twice, by inverting a byte in the middle and by cutting off the tail,
    // so that the decoder has more than one reason to fail.
    corrupt[corrupt.size() / 2] ^= 0xFF;
    corrupt.resize(corrupt.size() - 3);
    // Decodes to 4,000 bytes: beyond the frame's 2,048-byte payload.
    const Bytes too_large = lz4_block(Bytes(4000, 7));
    const Bytes lzo_backref = {20, 'a', 'b', 'c', 39, 0x10, 0x00, 0x11, 0, 0};
    const Bytes lzo_no_end = {28, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};

    // Two counters are told apart. A lone v2 escape byte ends before its method byte and counts as
    // BUFFER_ERROR, while an unknown method, a foreign framing or a bad block counts as
    // COMPRESS_ERROR. A header with no block behind it, such as {0x50, 0x01}, belongs to the
    // second group.
    struct Row
    {
        const char* what;
        CC::Type type;
        Bytes wire;
        Error::Type counted;
    } rows[] = {
        {"lz4 given the v1 plain byte 0xFA", CC::LZ4, {0xFA, 1, 2, 3}, Error::COMPRESS_ERROR},
        {"lz4 given LZO", CC::LZ4, {0x66, 1, 2, 3}, Error::COMPRESS_ERROR},
        {"lz4, corrupt block", CC::LZ4, swapped(0x69, corrupt), Error::COMPRESS_ERROR},
        {"lz4, block larger than the payload", CC::LZ4, swapped(0x69, too_large), Error::COMPRESS_ERROR},
        {"lz4, header only", CC::LZ4, {0x69}, Error::COMPRESS_ERROR},
        {"lz4-v2, unknown method", CC::LZ4v2, {0x50, 0x02, 1, 2}, Error::COMPRESS_ERROR},
        {"lz4-v2, corrupt block", CC::LZ4v2, cat({{0x50, 0x01}, corrupt}), Error::COMPRESS_ERROR},
        {"lz4-v2, block larger than the payload", CC::LZ4v2, cat({{0x50, 0x01}, too_large}), Error::COMPRESS_ERROR},
        {"lz4-v2, empty block", CC::LZ4v2, {0x50, 0x01}, Error::COMPRESS_ERROR},
        {"lz4-v2, lone escape byte", CC::LZ4v2, {0x50}, Error::BUFFER_ERROR},
        {"stub-v2 given LZ4", CC::COMP_STUBv2, cat({{0x50, 0x01}, block}), Error::COMPRESS_ERROR},
        {"stub-v2, lone escape byte", CC::COMP_STUBv2, {0x50}, Error::BUFFER_ERROR},
        {"stub given swapped LZO", CC::COMP_STUB, {0x67, 1, 2}, Error::COMPRESS_ERROR},
        {"stub given LZ4", CC::COMP_STUB, swapped(0x69, block), Error::COMPRESS_ERROR},
        {"stub, LZO reaching before the output", CC::COMP_STUB, cat({{0x66}, lzo_backref}), Error::COMPRESS_ERROR},
        {"lzo, no end marker", CC::LZO, cat({{0x66}, lzo_no_end}), Error::COMPRESS_ERROR},
        {"lzo-swap given LZ4", CC::LZO_SWAP, swapped(0x69, block), Error::COMPRESS_ERROR},
        {"lzo, unknown byte", CC::LZO, {0x00, 1}, Error::COMPRESS_ERROR},
    };
    for (const auto& r : rows)
    {
        // Rows share the fixture's stats, so the counters are cleared first. Checking both the
        // expected counter and the total then shows that a drop is counted once and under one
        // heading.
        stats->errors.fill(0);
        EXPECT_TRUE(decompress(r.type, r.wire).empty()) << r.what;
        EXPECT_EQ(stats->count(r.counted), 1u) << r.what;
        EXPECT_EQ(stats->total(), 1u) << r.what;
    }
}

// An LZO stream that decodes to n bytes 'x' (n > 34): one literal, then one long match
// at distance 1.
Bytes lzo_repeat(std::size_t n)
{
    Bytes s = {18, 'x', 32};
    // The initial literal gives 1 byte and the match a base length of 33; `rest` is what the
    // length extension must add. Each zero byte stands for 255 and the last byte for the
    // remainder. For n = 2048, rest is 2014, giving seven zeros and then 229. The loop stops at
    // 255 or less, so for n > 34 the last byte is not zero, which would read as another extension.
    std::size_t rest = n - 1 - 33;
    for (; rest > 255; rest -= 255)
        s.push_back(0);
    s.push_back(static_cast<unsigned char>(rest));
    return cat({s, {0, 0, 0x11, 0, 0}});
}

// Output exactly the frame's payload decodes; one byte more is refused, although the
// work buffer behind it (headroom and tailroom) would have room for it.
TEST_F(CompressTest, DecodedOutputIsBoundedByTheFramePayload)
{
    const std::size_t payload = (*frame)[Frame::CTX_DECOMPRESS].payload();
    ASSERT_EQ(payload, 2048u);
    for (const std::size_t n : {payload, payload + 1})
    {
        const bool fits = n == payload;
        // For 2,049 bytes the expected result is an empty packet, not one cut to 2,048: output
        // that does not fit is dropped whole.
        const Bytes expect = fits ? Bytes(n, 'x') : Bytes();
        const Bytes lz4 = lz4_block(Bytes(n, 'x'));
        struct Row
        {
            const char* what;
            CC::Type type;
            Bytes wire;
        } rows[] = {
            {"lzo", CC::LZO, cat({{0x66}, lzo_repeat(n)})},
            {"lzo-swap", CC::LZO_SWAP, swapped(0x67, lzo_repeat(n))},
            {"stub given lzo", CC::COMP_STUB, cat({{0x66}, lzo_repeat(n)})},
            {"lz4", CC::LZ4, swapped(0x69, lz4)},
            {"lz4-v2", CC::LZ4v2, cat({{0x50, 0x01}, lz4})},
        };
        for (const Row& r : rows)
        {
            SCOPED_TRACE(testing::Message() << r.what << ", " << n << " bytes");
            // The counters are reset per row, so a fitting packet must leave the total at 0 and an
            // oversized one must raise it to exactly 1.
            stats->errors.fill(0);
            EXPECT_EQ(decompress(r.type, r.wire), expect);
            EXPECT_EQ(stats->count(Error::COMPRESS_ERROR), fits ? 0u : 1u);
            EXPECT_EQ(stats->total(), fits ? 0u : 1u);
        }
    }
}

TEST_F(CompressTest, OversizedLzoInputIsRefused)
{
    // 65,537 bytes of stream, in a buffer large enough to hold them.
    Bytes stream(65537, 0);
    // packet() would size the buffer from the frame, so this one is made by hand. Headroom, op
    // byte and stream take 16 + 1 + 65,537 = 65,554 of the 70,000 bytes, so the refusal comes from
    // the decompressor and not from a failed write.
    BufferAllocated buf(70000, 0);
    buf.init_headroom(16);
    buf.push_back(0x66);
    buf.write(stream.data(), stream.size());
    make(CC::LZO)->decompress(buf);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(stats->count(Error::COMPRESS_ERROR), 1u);
}

TEST_F(CompressTest, PacketWithoutRoomForItsHeaderIsDroppedNotThrown)
{
    // No head room for the v2 escape, no tail room for the swapped byte.
    const Bytes p = cat({{0x50}, noise(99, 1)});
    BufferAllocated tight(p.data(), p.size(), 0);
    make(CC::LZ4v2)->compress(tight, false);
    EXPECT_TRUE(tight.empty());
    BufferAllocated tight2(p.data(), p.size(), 0);
    make(CC::COMP_STUB)->compress(tight2, true);
    EXPECT_TRUE(tight2.empty());
    // Both drops are counted in the same stats object, one from each compressor, hence 2.
    EXPECT_EQ(stats->count(Error::BUFFER_ERROR), 2u);
}

TEST_F(CompressTest, Lz4ThatCannotCompressSendsThePacketUncompressed)
{
    // The compression work buffer is smaller than LZ4's bound for this packet: the
    // packet still goes out, in the framing's not-compressed form.
    (*frame)[Frame::CTX_COMPRESS] = Frame::Context(16, 64, 0, 0, 16, 0);
    const Bytes p = repetitive(1000);
    EXPECT_EQ(compress(CC::LZ4, p), swapped(0xFB, p));
    EXPECT_EQ(compress(CC::LZ4v2, p), p);
    // Falling back to the plain form is not an error, so no counter moves.
    EXPECT_EQ(stats->total(), 0u);
}

TEST_F(CompressTest, SteadyStateReusesTheSameStorage)
{
    // Compressor work buffer and packet buffer swap storage: after the first packets
    // no new storage appears.
    Compress::Ptr c = make(CC::LZ4v2);
    BufferAllocated buf = packet(repetitive(1000));
    std::vector<const unsigned char*> seen;
    for (int i = 0; i < 6; ++i)
    {
        buf.clear();
        (*frame)[Frame::CTX_DECRYPT].prepare(buf);
        const Bytes p = repetitive(1000);
        buf.write(p.data(), p.size());
        c->compress(buf, true);
        c->decompress(buf);
        ASSERT_EQ(bytes(buf), p);
        seen.push_back(buf.c_data_raw());
    }
    // Storage may alternate between buffers from one round to the next, so rounds two apart are
    // compared: 2 with 4, and 3 with 5. Rounds 0 and 1 are left out because buffers may still be
    // allocated then.
    EXPECT_EQ(seen[2], seen[4]);
    EXPECT_EQ(seen[3], seen[5]);
}

} // namespace
} // namespace quor
