// The "stub" framings: packets are framed as not compressed, so that a server which
// expects the framing is satisfied, but nothing is ever compressed. Version 1 still
// decodes LZO packets a server may send.
#pragma once

#include "core/protocol/compress.hpp"
#include "core/protocol/compress_lzo.hpp"

namespace quor {

class CompressStub : public Compress
{
  public:
    CompressStub(const Frame::Ptr& frame, const SessionStats::Ptr& stats, bool support_swap);

    const char* name() const override { return "stub"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;

  private:
    bool support_swap_;
    CompressLZOAsym lzo_; // decodes LZO; never compresses
};

class CompressStubV2 : public Compress
{
  public:
    CompressStubV2(const Frame::Ptr& frame, const SessionStats::Ptr& stats);

    const char* name() const override { return "stubv2"; }
    void compress(BufferAllocated& buf, bool hint) override;
    void decompress(BufferAllocated& buf) override;
};

} // namespace quor
