// Framing without compression, versions 1 and 2.
#include "core/protocol/compress_stub.hpp"

#include "core/foundation/log.hpp"

namespace quor {

// Frames outgoing packets as uncompressed and strips the framing from incoming ones. CompressStub
// uses the version 1 marker byte and lends LZO payloads to lzo_, of which only decompress_work is
// used, so the swap and asym values given to it here do not affect packets. CompressStubV2 uses
// the version 2 framing and has no decoder at all.
CompressStub::CompressStub(const Frame::Ptr& frame, const SessionStats::Ptr& stats, bool support_swap)
    : Compress(frame, stats), support_swap_(support_swap), lzo_(frame, stats, false, true)
{
    QUOR_LOG("Comp-stub init swap=" << support_swap_);
}

void CompressStub::compress(BufferAllocated& buf, bool)
{
    frame_uncompressed(buf, support_swap_);
}

void CompressStub::decompress(BufferAllocated& buf)
{
    if (buf.empty())
        return;
    guarded(buf, [&] {
        // LZO_COMPRESS_SWAP has no case here, so unlike in CompressLZOAsym it ends in error.
        switch (buf.pop_front())
        {
        case LZO_COMPRESS: lzo_.decompress_work(buf); break;
        case NO_COMPRESS: break;
        case NO_COMPRESS_SWAP: do_unswap(buf); break;
        default: error(buf); break;
        }
    });
}

CompressStubV2::CompressStubV2(const Frame::Ptr& frame, const SessionStats::Ptr& stats) : Compress(frame, stats)
{
    QUOR_LOG("Comp-stubV2 init");
}

void CompressStubV2::compress(BufferAllocated& buf, bool)
{
    if (buf.empty())
        return;
    guarded(buf, [&] { v2_push(buf, COMPRESS_V2_NONE); });
}

void CompressStubV2::decompress(BufferAllocated& buf)
{
    if (buf.empty())
        return;
    guarded(buf, [&] {
        const int method = v2_pull(buf);
        // Zero leaves the packet as v2_pull returned it; a positive value names a compression
        // method, which this class cannot decode.
        if (method > 0) // -1: already counted and dropped
            error(buf);
    });
}

} // namespace quor
