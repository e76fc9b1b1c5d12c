// The LZO framings: uncompressed framing on the way out, LZO decoding on the way in.
#include "core/protocol/compress_lzo.hpp"

#include "core/foundation/log.hpp"
#include "core/protocol/lzo_asym.hpp"

namespace quor {

// Sends every packet with uncompressed framing and decodes LZO on receipt. decompress takes off
// the leading marker byte, undoes the swap layout where the marker calls for it, and passes
// compressed payloads to decompress_work, which decodes into work_ and swaps it with the packet.
// support_swap_ affects sending only: both swap markers are accepted on receipt whatever its
// value.
CompressLZOAsym::CompressLZOAsym(const Frame::Ptr& frame, const SessionStats::Ptr& stats, bool support_swap, bool asym)
    : Compress(frame, stats), support_swap_(support_swap), asym_(asym)
{
    QUOR_LOG("LZO-ASYM init swap=" << support_swap_ << " asym=" << asym_);
}

void CompressLZOAsym::compress(BufferAllocated& buf, bool)
{
    frame_uncompressed(buf, support_swap_);
}

void CompressLZOAsym::decompress(BufferAllocated& buf)
{
    if (buf.empty())
        return;
    guarded(buf, [&] {
        switch (buf.pop_front())
        {
        case LZO_COMPRESS_SWAP:
            do_unswap(buf);
            decompress_work(buf);
            break;
        case LZO_COMPRESS: decompress_work(buf); break;
        case NO_COMPRESS: break;
        case NO_COMPRESS_SWAP: do_unswap(buf); break;
        default: error(buf); break;
        }
    });
}

void CompressLZOAsym::decompress_work(BufferAllocated& buf)
{
    // This method is also called directly by CompressStub, so it has its own guarded call; when
    // reached from decompress the two are nested.
    guarded(buf, [&] {
        if (!prepare_work(work_, Frame::CTX_DECOMPRESS, buf))
            return;
        // Goes in as the most the decoder may write and comes back as the number of bytes written.
        std::size_t out_len = decompress_limit(work_);
        const int rc = lzo_asym_impl::lzo1x_decompress_safe(buf.c_data(), buf.size(), work_.data(), &out_len);
        if (rc != lzo_asym_impl::LZOASYM_E_OK)
        {
            error(buf);
            return;
        }
        work_.set_size(out_len);
        buf.swap(work_);
    });
}

} // namespace quor
