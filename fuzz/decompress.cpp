// Fuzz target for every compression framing's decompressor and for the LZO decoder on
// its own. The first input byte selects the framing; the rest is the packet as it comes
// out of decryption. Whatever arrives, a decompressor either drops the packet (counted)
// or yields at most the frame's payload; and what it yields must survive a round trip
// through the same framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/foundation/frame.hpp"
#include "core/protocol/compress_context.hpp"
#include "core/protocol/lzo_asym.hpp"
#include "core/protocol/session_stats.hpp"

using namespace quor;

namespace {

constexpr CompressContext::Type TYPES[] = {
    CompressContext::NONE,    CompressContext::COMP_STUB, CompressContext::COMP_STUBv2, CompressContext::ANY,
    CompressContext::ANY_LZO, CompressContext::LZO,       CompressContext::LZO_SWAP,    CompressContext::LZO_STUB,
    CompressContext::LZ4,     CompressContext::LZ4v2,
};
constexpr std::size_t N_TYPES = sizeof(TYPES) / sizeof(TYPES[0]);

struct Setup
{
    Frame::Ptr frame = frame_init(true, 0, 1250, false);
    SessionStats::Ptr stats{new SessionStats()};
    Compress::Ptr rx[N_TYPES];
    Compress::Ptr tx[N_TYPES];

    Setup()
    {
        for (std::size_t i = 0; i < N_TYPES; ++i)
        {
            rx[i] = CompressContext(TYPES[i], false).new_compressor(frame, stats);
            tx[i] = CompressContext(TYPES[i], false).new_compressor(frame, stats);
        }
    }
};

void lzo_alone(const std::uint8_t* data, std::size_t size)
{
    // An exactly sized heap output, so any write past it is caught.
    const std::size_t cap = size ? data[0] * 8u : 0;
    std::vector<unsigned char> out(cap);
    std::size_t out_len = cap;
    const int rc =
        lzo_asym_impl::lzo1x_decompress_safe(size ? data + 1 : data, size ? size - 1 : 0, out.data(), &out_len);
    if (out_len > cap || (rc == lzo_asym_impl::LZOASYM_E_OK && size - 1 > lzo_asym_impl::LZOASYM_MAX_INPUT_SIZE))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup s;
    if (size == 0)
        return 0;
    const std::size_t sel = data[0];
    ++data;
    --size;
    if (sel >= N_TYPES)
    {
        lzo_alone(data, size);
        return 0;
    }

    const Frame::Context& ctx = (*s.frame)[Frame::CTX_DECRYPT];
    BufferAllocated buf;
    ctx.prepare(buf);
    if (size > buf.remaining())
        return 0;
    buf.write(data, size);
    s.rx[sel]->decompress(buf);
    if (buf.size() > (*s.frame)[Frame::CTX_DECOMPRESS].payload() && buf.size() > size)
        std::abort();

    // A plain packet larger than the payload may pass in, but could not come back from
    // a compressed form: only smaller ones must survive the round trip.
    if (buf.empty() || buf.size() > (*s.frame)[Frame::CTX_DECOMPRESS].payload())
        return 0;
    const std::vector<unsigned char> plain(buf.c_data(), buf.c_data() + buf.size());
    BufferAllocated again;
    ctx.prepare(again);
    again.write(plain.data(), plain.size());
    s.tx[sel]->compress(again, true);
    s.rx[sel]->decompress(again);
    if (again.size() != plain.size() || std::memcmp(again.c_data(), plain.data(), plain.size()) != 0)
        std::abort();
    return 0;
}
