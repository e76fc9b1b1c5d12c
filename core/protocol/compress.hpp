// The compressor interface of the data channel and the framing helpers its members
// share. Before a data packet is encrypted it passes through compress(); after it is
// decrypted, through decompress(). Each framing marks the packet with a one- or two-byte
// header saying how it was treated:
//
//   version 1:  [op][payload]            op 0xFA: as is, 0x66: LZO
//               [op][b1 .. bn][b0]       "swap" layout, op 0xFB: as is, 0x67: LZO, 0x69: LZ4
//   version 2:  [0x50][method][payload]  method 0: as is, 1: LZ4
//               [payload]                when the payload does not begin with 0x50
//
// Nothing here throws out of compress() or decompress(): a packet that cannot be handled
// is counted in the session statistics and dropped by emptying its buffer.
#pragma once

#include <exception>

#include "core/foundation/buffer.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/frame.hpp"
#include "core/foundation/rc.hpp"
#include "core/protocol/session_stats.hpp"

namespace quor {

class Compress : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<Compress>;

    // Version 1 header bytes.
    static constexpr unsigned char NO_COMPRESS = 0xFA;
    static constexpr unsigned char NO_COMPRESS_SWAP = 0xFB;
    static constexpr unsigned char LZO_COMPRESS = 0x66;
    static constexpr unsigned char LZO_COMPRESS_SWAP = 0x67;
    static constexpr unsigned char LZ4_COMPRESS_SWAP = 0x69;

    // Version 2: an escape byte, then the method.
    static constexpr unsigned char COMPRESS_V2_ESCAPE = 0x50;
    static constexpr unsigned char COMPRESS_V2_NONE = 0;
    static constexpr unsigned char COMPRESS_V2_LZ4 = 1;

    Compress(const Frame::Ptr& frame, const SessionStats::Ptr& stats) : frame_(frame), stats_(stats) {}

    virtual const char* name() const = 0;

    // hint is false for packets that should not be compressed. An empty buf is left
    // untouched.
    virtual void compress(BufferAllocated& buf, bool hint) = 0;

    // An empty buf is left untouched; a packet this framing cannot handle is counted and
    // emptied.
    virtual void decompress(BufferAllocated& buf) = 0;

  protected:
    // Counts the failure and drops the packet.
    void error(Buffer& buf, Error::Type code = Error::COMPRESS_ERROR) noexcept
    {
        if (stats_)
            stats_->error(code);
        buf.clear();
    }

    // Runs one packet step, turning anything it raises into a counted drop: a buffer
    // range error (no head or tail room for the header, a header cut short) is
    // BUFFER_ERROR, anything else COMPRESS_ERROR.
    template <typename F>
    void guarded(Buffer& buf, F&& step) noexcept
    {
        try
        {
            step();
        }
        catch (const BufferException&)
        {
            error(buf, Error::BUFFER_ERROR);
        }
        catch (const std::exception&)
        {
            error(buf, Error::COMPRESS_ERROR);
        }
    }

    // The version-1 "not compressed" framing: the swap layout when the peer supports
    // it, else a leading marker byte.
    void frame_uncompressed(BufferAllocated& buf, bool support_swap) noexcept
    {
        if (buf.empty())
            return;
        guarded(buf, [&] {
            if (support_swap)
                do_swap(buf, NO_COMPRESS_SWAP);
            else
                buf.push_front(NO_COMPRESS);
        });
    }

    // Readies the work buffer from a frame context; false (packet counted and dropped)
    // when there is no frame to size it.
    bool prepare_work(Buffer& work, unsigned int context, Buffer& buf)
    {
        if (!frame_)
        {
            error(buf);
            return false;
        }
        (*frame_)[context].prepare(work);
        return true;
    }

    // The output room of a prepared decompression work buffer: never more than the
    // frame's payload, whatever the compressed stream claims.
    std::size_t decompress_limit(const Buffer& work) const
    {
        const std::size_t room = work.capacity() - work.offset();
        const std::size_t payload = (*frame_)[Frame::CTX_DECOMPRESS].payload();
        return room < payload ? room : payload;
    }

    // Swap layout: [op][b1 .. bn][b0] for the payload b0 .. bn.
    static void do_swap(Buffer& buf, unsigned char op)
    {
        if (buf.empty())
        {
            buf.push_back(op);
            return;
        }
        buf.push_back(buf[0]);
        buf[0] = op;
    }

    // Called after the header byte was taken off, so there is head room for the move.
    static void do_unswap(Buffer& buf)
    {
        if (buf.size() > 1)
        {
            const unsigned char last = buf.pop_back();
            buf.push_front(last);
        }
    }

    // Version 2 adds nothing to an uncompressed packet unless the payload itself begins
    // with the escape byte.
    static void v2_push(Buffer& buf, unsigned char method)
    {
        if (method == COMPRESS_V2_NONE && (buf.empty() || buf[0] != COMPRESS_V2_ESCAPE))
            return;
        unsigned char* h = buf.prepend_alloc(2);
        h[0] = COMPRESS_V2_ESCAPE;
        h[1] = method;
    }

    // The method of a version 2 packet, its header taken off; -1 when the header is cut
    // short (counted as BUFFER_ERROR and dropped).
    int v2_pull(Buffer& buf) noexcept
    {
        if (buf.empty() || buf.c_data()[0] != COMPRESS_V2_ESCAPE)
            return COMPRESS_V2_NONE;
        if (buf.size() < 2)
        {
            error(buf, Error::BUFFER_ERROR);
            return -1;
        }
        const int method = buf.c_data()[1];
        buf.advance(2);
        return method;
    }

    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
};

// No compression and no framing at all.
class CompressNull : public Compress
{
  public:
    CompressNull(const Frame::Ptr& frame, const SessionStats::Ptr& stats) : Compress(frame, stats) {}

    const char* name() const override { return "null"; }
    void compress(BufferAllocated&, bool) override {}
    void decompress(BufferAllocated&) override {}
};

} // namespace quor
