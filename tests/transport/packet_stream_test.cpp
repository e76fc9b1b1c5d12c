/*
 * Checks how a byte stream is cut back into packets, each preceded by a two-byte length with the
 * high byte first. Chunks go into PacketStream::put, which takes bytes out of the chunk; once
 * ready reports a whole packet, get hands it over, and the rest of the chunk goes through put
 * again. The stream object keeps an unfinished packet between chunks, so one instance has to see
 * all the pieces in order. The tests vary where the stream is split, then cover storage reuse, the
 * accepted length range and a get that comes too early.
 */
#include "core/transport/packet_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quor;

namespace {

// The second argument, 100, is the payload limit that the length test probes from both sides.
const Frame::Context ctx(16, 100, 16, 3, 16, 0);

BufferAllocated chunk_of(const std::string& bytes)
{
    BufferAllocated chunk;
    // The buffer is prepared by the same context that is later passed to put, and before anything
    // is written to it.
    ctx.prepare(chunk);
    chunk.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return chunk;
}

// What the stream link does with each received chunk.
void feed(PacketStream& stream, const std::string& bytes, std::vector<std::string>& out)
{
    BufferAllocated chunk = chunk_of(bytes);
    BufferAllocated packet;
    // One chunk may hold several packets, so put runs until the chunk is empty. The loop ends only
    // because put consumes bytes on each pass, and a finished packet is taken out before the next
    // put.
    while (!chunk.empty())
    {
        stream.put(chunk, ctx);
        if (stream.ready())
        {
            stream.get(packet);
            out.push_back(buf_to_string(packet));
        }
    }
}

// The explicit 12 (2 + 5 + 2 + 3) keeps the zero bytes, which would otherwise end the string. The
// literal is broken before abc because those letters are hex digits and would be read as part of
// the \x03 escape.
const std::string two_packets = std::string("\x00\x05hello\x00\x03"
                                            "abc",
                                            12);

} // namespace

TEST(PacketStream, CutsAStreamIntoPacketsHoweverItIsChunked)
{
    const std::vector<std::string> want = {"hello", "abc"};
    {
        PacketStream stream;
        std::vector<std::string> got;
        feed(stream, two_packets, got);
        EXPECT_EQ(got, want);
    }
    {
        PacketStream stream;
        std::vector<std::string> got;
        for (char c : two_packets)
            feed(stream, std::string(1, c), got);
        EXPECT_EQ(got, want);
    }
    // Tries every split into three pieces, including inside a length prefix. When a equals b the
    // middle piece is empty and feed does nothing with it.
    for (std::size_t a = 1; a < two_packets.size(); ++a)
        for (std::size_t b = a; b < two_packets.size(); ++b)
        {
            PacketStream stream;
            std::vector<std::string> got;
            feed(stream, two_packets.substr(0, a), got);
            feed(stream, two_packets.substr(a, b - a), got);
            feed(stream, two_packets.substr(b), got);
            EXPECT_EQ(got, want) << a << "," << b;
        }
}

TEST(PacketStream, AChunkHoldingExactlyOnePacketIsTakenOverWithoutACopy)
{
    PacketStream stream;
    BufferAllocated chunk = chunk_of(std::string("\x00\x03xyz", 5));
    // Noted before put, because the chunk may give up its storage there; finding the same address
    // in the packet shows that the bytes were not copied.
    const unsigned char* storage = chunk.c_data_raw();
    stream.put(chunk, ctx);
    ASSERT_TRUE(stream.ready());
    BufferAllocated packet;
    stream.get(packet);
    EXPECT_EQ(packet.c_data_raw(), storage);
    EXPECT_EQ(buf_to_string(packet), "xyz");
    EXPECT_FALSE(stream.ready());
}

TEST(PacketStream, RefusesLengthsOutsideOneToThePayload)
{
    struct Case
    {
        std::string prefix;
        bool ok;
    };
    const Case cases[] = {
        {std::string("\x00\x00", 2), false}, {std::string("\x00\x01", 2), true},
        {std::string("\x00\x64", 2), true}, // 100: the payload
        {std::string("\x00\x65", 2), false}, {std::string("\xff\xff", 2), false},
    };
    for (const Case& c : cases)
    {
        // The split run delivers the length one byte at a time, so the check must also work on a
        // prefix completed by a later chunk. Accepted cases send no body and merely must not
        // throw.
        for (bool split : {false, true})
        {
            PacketStream stream;
            std::vector<std::string> got;
            const auto run = [&] {
                if (split)
                {
                    feed(stream, c.prefix.substr(0, 1), got);
                    feed(stream, c.prefix.substr(1), got);
                }
                else
                    feed(stream, c.prefix, got);
            };
            if (c.ok)
                EXPECT_NO_THROW(run());
            else
                EXPECT_THROW(run(), PacketStream::embedded_packet_size_error);
        }
    }
    EXPECT_STREQ(PacketStream::embedded_packet_size_error().what(), "embedded_packet_size_error");
}

TEST(PacketStream, GettingAnUnfinishedPacketFails)
{
    PacketStream stream;
    std::vector<std::string> got;
    // The prefix promises five bytes and only two follow, so feed never sees a ready packet and
    // the direct get below has to throw.
    feed(stream, std::string("\x00\x05he", 4), got);
    BufferAllocated packet;
    EXPECT_THROW(stream.get(packet), PacketStream::packet_not_fully_formed);
    EXPECT_STREQ(PacketStream::packet_not_fully_formed().what(), "packet_not_fully_formed");
}
