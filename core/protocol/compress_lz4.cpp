// LZ4 block compression inside the version 1 and version 2 framings.
#include "core/protocol/compress_lz4.hpp"

#include <algorithm>
#include <climits>

#include <lz4.h>

#include "core/foundation/log.hpp"

namespace quor {

// Compresses and decompresses packets as single LZ4 blocks and adds or removes the framing that
// tells the peer which was done. On the way out do_compress runs first and its answer picks the
// marker; on the way in the marker is taken off first and decides whether do_decompress runs. Both
// helpers write into work_ and swap it with the packet buffer only on success, so work_ holds
// nothing worth keeping between calls.
bool CompressLZ4Base::do_compress(BufferAllocated& buf)
{
    // The size check also makes the cast to int below valid, since LZ4's input limit lies below
    // INT_MAX.
    if (!frame_ || buf.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE))
        return false;
    (*frame_)[Frame::CTX_COMPRESS].prepare(work_);
    const int in_len = static_cast<int>(buf.size());
    // Output starts at work_.data(), after the headroom, so the offset has to come off the
    // capacity.
    const std::size_t room = work_.capacity() - work_.offset();
    // A packet that cannot be compressed still goes out, framed as not compressed.
    if (room < static_cast<std::size_t>(LZ4_compressBound(in_len)))
        return false;
    const int out_len =
        LZ4_compress_default(reinterpret_cast<const char*>(buf.c_data()), reinterpret_cast<char*>(work_.data()), in_len,
                             static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
    // Equal size counts as no gain: 100 bytes that become 100 are sent uncompressed, 99 are
    // accepted. buf has not been touched yet, so returning false is enough.
    if (out_len <= 0 || out_len >= in_len)
        return false;
    work_.set_size(static_cast<std::size_t>(out_len));
    buf.swap(work_);
    return true;
}

void CompressLZ4Base::do_decompress(BufferAllocated& buf)
{
    if (!prepare_work(work_, Frame::CTX_DECOMPRESS, buf))
        return;
    // LZ4 takes its sizes as int, so a larger limit is clamped to keep the cast from turning
    // negative.
    const std::size_t limit = std::min<std::size_t>(decompress_limit(work_), INT_MAX);
    if (buf.size() > static_cast<std::size_t>(INT_MAX))
    {
        error(buf);
        return;
    }
    const int out_len =
        LZ4_decompress_safe(reinterpret_cast<const char*>(buf.c_data()), reinterpret_cast<char*>(work_.data()),
                            static_cast<int>(buf.size()), static_cast<int>(limit));
    // Only a negative result is an error; zero is a valid decoded length and gives an empty
    // packet.
    if (out_len < 0)
    {
        error(buf);
        return;
    }
    work_.set_size(static_cast<std::size_t>(out_len));
    buf.swap(work_);
}

CompressLZ4::CompressLZ4(const Frame::Ptr& frame, const SessionStats::Ptr& stats, bool asym)
    : CompressLZ4Base(frame, stats), asym_(asym)
{
    QUOR_LOG("LZ4 init asym=" << asym_);
}

void CompressLZ4::compress(BufferAllocated& buf, bool hint)
{
    if (buf.empty())
        return;
    guarded(buf, [&] {
        // do_compress must stay last in the condition because it replaces the contents of buf.
        // When it returns false, the original bytes are still there for the uncompressed framing.
        if (hint && !asym_ && do_compress(buf))
            do_swap(buf, LZ4_COMPRESS_SWAP);
        else
            do_swap(buf, NO_COMPRESS_SWAP);
    });
}

void CompressLZ4::decompress(BufferAllocated& buf)
{
    if (buf.empty())
        return;
    guarded(buf, [&] {
        switch (buf.pop_front())
        {
        case LZ4_COMPRESS_SWAP:
            // The swap layout has to be undone first, as the decoder needs the block's bytes in
            // their original order.
            do_unswap(buf);
            do_decompress(buf);
            break;
        case NO_COMPRESS_SWAP: do_unswap(buf); break;
        default: error(buf); break;
        }
    });
}

CompressLZ4v2::CompressLZ4v2(const Frame::Ptr& frame, const SessionStats::Ptr& stats, bool asym)
    : CompressLZ4Base(frame, stats), asym_(asym)
{
    QUOR_LOG("LZ4v2 init asym=" << asym_);
}

void CompressLZ4v2::compress(BufferAllocated& buf, bool hint)
{
    if (buf.empty())
        return;
    guarded(buf, [&] {
        if (hint && !asym_ && do_compress(buf))
            v2_push(buf, COMPRESS_V2_LZ4);
        else
            v2_push(buf, COMPRESS_V2_NONE);
    });
}

void CompressLZ4v2::decompress(BufferAllocated& buf)
{
    if (buf.empty())
        return;
    guarded(buf, [&] {
        switch (v2_pull(buf))
        {
        case -1: // already counted and dropped
        case COMPRESS_V2_NONE: break;
        case COMPRESS_V2_LZ4: do_decompress(buf); break;
        default: error(buf); break;
        }
    });
}

} // namespace quor
