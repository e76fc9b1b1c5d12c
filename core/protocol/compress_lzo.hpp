// The "lzo" and "lzo-swap" framings. The client never compresses with LZO: it frames
// its own packets as not compressed and decodes what the server compressed.
#pragma once

#include "core/protocol/compress.hpp"

namespace quor {

class CompressLZOAsym : public Compress
{
  public:
    CompressLZOAsym(const Frame::Ptr& frame, const SessionStats::Ptr& stats, bool support_swap, bool asym);

    const char* name() const override { return "lzo-asym"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;

    // Decodes the LZO payload in buf, replacing it by the output; counts and drops the
    // packet when the stream is bad or would exceed the frame's payload.
    void decompress_work(BufferAllocated& buf);

  private:
    bool support_swap_;
    bool asym_; // never compresses either way; shown in its log line
    BufferAllocated work_;
};

} // namespace quor
