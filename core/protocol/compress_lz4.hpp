// The "lz4" (version 1, swap layout) and "lz4-v2" framings, compressing and
// decompressing through the LZ4 library's block functions. Output goes into one work
// buffer per compressor, prepared from the frame, which is then swapped with the packet
// buffer: once both have their capacity no packet allocates.
#pragma once

#include "core/protocol/compress.hpp"

namespace quor {

class CompressLZ4Base : public Compress
{
  public:
    CompressLZ4Base(const Frame::Ptr& frame, const SessionStats::Ptr& stats) : Compress(frame, stats) {}

  protected:
    // True when buf now holds the compressed bytes. False leaves buf as it was, to be
    // framed as not compressed: the data did not shrink, or could not be compressed.
    bool do_compress(BufferAllocated& buf);

    // Replaces the LZ4 block in buf by its decoded bytes; counts and drops the packet
    // when the block is bad or would decode beyond the frame's payload.
    void do_decompress(BufferAllocated& buf);

  private:
    BufferAllocated work_;
};

class CompressLZ4 : public CompressLZ4Base
{
  public:
    CompressLZ4(const Frame::Ptr& frame, const SessionStats::Ptr& stats, bool asym);

    const char* name() const override { return "lz4"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;

  private:
    bool asym_;
};

class CompressLZ4v2 : public CompressLZ4Base
{
  public:
    CompressLZ4v2(const Frame::Ptr& frame, const SessionStats::Ptr& stats, bool asym);

    const char* name() const override { return "lz4v2"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;

  private:
    bool asym_;
};

} // namespace quor
