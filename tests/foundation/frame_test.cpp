// Frame layouts and the TLS ciphertext queue that uses them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/foundation/frame.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/memq_stream.hpp"

using namespace quor;

// Checks the sizes a Frame derives from the tunnel MTU and control payload, how its contexts align
// and prepare buffers, and how MemQStream cuts a byte stream into buffers of the control stream
// payload. The queue takes its buffer sizes from the frame, so it needs one before the first
// write.
TEST(Frame, PayloadAndCapacityFollowTunMtu)
{
    // Capacity is 528 head room + payload + 512 tail room: 528 + 2048 + 512 = 3088. An MTU of 9000
    // raises the payload to 9512, while 1500 leaves it at 2048. The control stream payload never
    // exceeds the general one, so 5000 is cut to 2048.
    struct Case
    {
        std::size_t tun_mtu, control_payload, payload, capacity, control_stream_payload;
    } cases[] = {
        {0, 1250, 2048, 3088, 1250},
        {1500, 1250, 2048, 3088, 1250},
        {9000, 1250, 9512, 10552, 1250},
        {0, 5000, 2048, 3088, 2048},
    };
    for (const Case& c : cases)
    {
        Frame::Ptr f = frame_init(true, c.tun_mtu, c.control_payload, false);
        for (std::size_t i = 0; i < Frame::N_ALIGN_CONTEXTS; ++i)
        {
            EXPECT_EQ((*f)[i].capacity_needed(), c.capacity) << "tun-mtu " << c.tun_mtu << " ctx " << i;
            EXPECT_EQ((*f)[i].max_headroom(), 528u);
        }
        EXPECT_EQ((*f)[Frame::CTX_ENCRYPT].payload(), c.payload);
        EXPECT_EQ((*f)[Frame::CTX_CONTROL_STREAM].payload(), c.control_stream_payload);
    }
    EXPECT_EQ(frame_init(true, 0, 1250, false)->info(), "Frame=512/2048/512 mssfix-ctrl=1250");
}

TEST(Frame, ContextIndexBounds)
{
    Frame::Ptr f = frame_init(true, 0, 1250, false);
    EXPECT_NO_THROW((*f)[15]);
    EXPECT_THROW((*f)[16], Frame::frame_context_index);
    try
    {
        (*f)[16];
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "frame_context_index");
    }
}

TEST(Frame, AlignedHeadroomPutsLinkPayloadOnBoundary)
{
    Frame::Ptr f = frame_init(true, 0, 1250, false);
    // The expected values hold only for a start address on a 16-byte boundary.
    alignas(16) static unsigned char storage[16];
    // 527 + 1 and 525 + 3 both give 528, a multiple of 16, so the data after a 1-byte or 3-byte
    // prefix is aligned. Encryption aligns the start itself; moving the storage by 1 therefore
    // needs 527 instead of 512.
    EXPECT_EQ((*f)[Frame::CTX_UDP_READ].aligned_headroom(storage), 527u);
    EXPECT_EQ((*f)[Frame::CTX_TCP_READ].aligned_headroom(storage), 525u);
    EXPECT_EQ((*f)[Frame::CTX_ENCRYPT].aligned_headroom(storage), 512u);
    EXPECT_EQ((*f)[Frame::CTX_ENCRYPT].aligned_headroom(storage + 1), 527u);
    // Authentication messages carry secrets: wiped when freed.
    EXPECT_EQ((*f)[Frame::CTX_AUTH_SEND].buffer_flags(), unsigned(BufferFlags::GROWABLE | BufferFlags::WIPE_ON_FREE));
}

TEST(Frame, PrepareKeepsLargeBuffersAndReinitialisesSmallOnes)
{
    Frame::Ptr f = frame_init(true, 0, 1250, false);
    const Frame::Context& ctx = (*f)[Frame::CTX_AUTH_SEND];

    // 4000 bytes exceed the 3088 needed, so only the window is reset; storage and flags stay the
    // buffer's own.
    BufferAllocated big(4000, BufferFlags::WIPE_ON_FREE);
    const unsigned char* storage = big.c_data_raw();
    ctx.prepare(big);
    EXPECT_EQ(big.c_data_raw(), storage);
    EXPECT_EQ(big.flags(), unsigned(BufferFlags::WIPE_ON_FREE));
    EXPECT_TRUE(big.empty());
    EXPECT_GE(big.offset(), 512u);

    // Too small, so it is set up anew with the capacity and flags of the context.
    BufferAllocated small(100, 0);
    ctx.prepare(small);
    EXPECT_EQ(small.capacity(), 3088u);
    EXPECT_EQ(small.flags(), unsigned(BufferFlags::GROWABLE | BufferFlags::WIPE_ON_FREE));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.c_data()) % 16, 0u);
    // Even the largest head room, 528, leaves 2560 of the 3088 bytes.
    EXPECT_GE(small.remaining(), 2048u + 512u);
}

TEST(MemQStream, CutsWritesIntoControlStreamPayloads)
{
    MemQStream q(frame_init(true, 0, 1250, false));
    std::vector<unsigned char> data(3000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    q.write(data.data(), data.size());
    q.write(data.data(), 0);
    EXPECT_EQ(q.size(), 3000u);

    std::vector<unsigned char> extra(100, 0x5A);
    // The first write ended in a buffer of 500 bytes; this one tops it up to 600 before any new
    // buffer is needed.
    q.write(extra.data(), extra.size());
    EXPECT_EQ(q.size(), 3100u);

    std::vector<std::size_t> sizes;
    std::vector<unsigned char> all;
    while (!q.empty())
    {
        BufferPtr b = q.read_buf();
        sizes.push_back(b->size());
        all.insert(all.end(), b->c_data(), b->c_data() + b->size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1250, 1250, 600}));
    EXPECT_EQ(q.size(), 0u);
    data.insert(data.end(), extra.begin(), extra.end());
    EXPECT_EQ(all, data);
}

TEST(MemQStream, ReadDrainsAcrossBuffers)
{
    MemQStream q(frame_init(true, 0, 256, false));
    std::vector<unsigned char> data(700, 1);
    q.write(data.data(), data.size());
    std::vector<unsigned char> out(1000);
    // Takes one whole 256-byte buffer and 44 bytes of the next. The following read asks for more
    // than is left and gets the remaining 400.
    EXPECT_EQ(q.read(out.data(), 300), 300u);
    EXPECT_EQ(q.size(), 400u);
    EXPECT_EQ(q.read(out.data(), 1000), 400u);
    EXPECT_EQ(q.read(out.data(), 10), 0u);
    EXPECT_TRUE(q.empty());
}

TEST(MemQStream, WriteWithoutFrameFails)
{
    // Without a frame there is no size to cut buffers to, so even one byte is refused.
    MemQStream q;
    unsigned char byte = 0;
    EXPECT_THROW(q.write(&byte, 1), MemQStream::frame_uninitialized);
}

namespace {
struct CapturingLog : LogReceiver
{
    std::string lines;
    void log(const std::string& line) override { lines += line; }
};
} // namespace

TEST(Frame, VerboseInitLogsItsLayout)
{
    CapturingLog receiver;
    {
        Log::Context ctx(&receiver);
        frame_init(true, 0, 1250, true);
        // Must add nothing to the log, so the expected text has a single line.
        frame_init(true, 0, 1250, false);
    }
    EXPECT_EQ(receiver.lines, "Frame=512/2048/512 mssfix-ctrl=1250\n");
}
