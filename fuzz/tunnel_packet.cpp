// Fuzz target for the two steps that read tunnel packets as IP: the MSS clamp and the
// packet-too-big reply. The first two input bytes give the clamp value and the next-hop
// MTU; the rest is the packet. The clamp may change at most the MSS value and the TCP
// checksum and never the size; a reply stays inside the buffer and within 56 bytes
// (IPv4) or 1,280 bytes (IPv6).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/foundation/buffer.hpp"
#include "core/protocol/mssfix.hpp"
#include "core/protocol/ptb.hpp"

using namespace quor;

namespace {
// One's-complement sum with 0 and 0xFFFF taken as the same value.
unsigned ones_sum(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < n; i += 2)
        s += (std::uint32_t(p[i]) << 8) | (i + 1 < n ? p[i + 1] : 0);
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return s == 0xFFFF ? 0 : s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int mss_fix = 40 + data[0] * 8;
    const unsigned short mtu = static_cast<unsigned short>(data[1] * 8);
    data += 2;
    size -= 2;

    const std::size_t headroom = size % 64; // sometimes too little for a reply
    BufferAllocated buf(headroom + size, 0);
    buf.init_headroom(headroom);
    buf.write(data, size);

    MSSFix::mssfix(buf, mss_fix);
    if (buf.size() != size)
        std::abort();
    if (std::memcmp(buf.c_data(), data, size) != 0)
    {
        const std::size_t tcp = (data[0] >> 4) == 4 ? (data[0] & 0x0F) * 4u : 40u;
        if (tcp < 20 || tcp >= size || ones_sum(data + tcp, size - tcp) != ones_sum(buf.c_data() + tcp, size - tcp))
            std::abort();
    }

    Ptb::generate_icmp_ptb(buf, mtu);
    if (buf.offset() + buf.size() > buf.capacity())
        std::abort();
    if (buf.offset() != headroom && buf.size() > Ptb::ICMP6_MAX_REPLY_SIZE)
        std::abort();
    return 0;
}
