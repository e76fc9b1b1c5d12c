// The connection's buffer layouts.
#include "core/foundation/frame.hpp"

#include <algorithm>

#include "core/foundation/log.hpp"

namespace quor {

namespace {
// Room around every packet: enough for every header the outbound layers prepend and
// for the trailers and expansion of encryption and compression.
constexpr std::size_t FRAME_HEADROOM = 512;
constexpr std::size_t FRAME_TAILROOM = 512;
constexpr std::size_t FRAME_MIN_PAYLOAD = 2048;
constexpr std::size_t FRAME_ALIGNMENT = 16;
// The UDP and TCP read buffers start 1 and 3 bytes before an aligned address so that
// the payload after the opcode (and the TCP length prefix) lands aligned.
constexpr std::size_t UDP_ALIGNMENT_OFFSET = 1;
constexpr std::size_t TCP_ALIGNMENT_OFFSET = 3;
} // namespace

void Frame::standardize_capacity(unsigned int mask) noexcept
{
    std::size_t largest = 0;
    for (std::size_t i = 0; i < N_ALIGN_CONTEXTS; ++i)
        if (mask & (1u << i))
            largest = std::max(largest, contexts_[i].capacity_needed());
    for (std::size_t i = 0; i < N_ALIGN_CONTEXTS; ++i)
        if (mask & (1u << i))
            contexts_[i].set_capacity_needed(largest);
}

std::string Frame::info() const
{
    const Context& c = contexts_[CTX_ENCRYPT];
    return "Frame=" + std::to_string(c.headroom()) + "/" + std::to_string(c.payload()) + "/"
           + std::to_string(c.tailroom()) + " mssfix-ctrl=" + std::to_string(contexts_[CTX_CONTROL_STREAM].payload());
}

Frame::Ptr frame_init(bool link_alignment, std::size_t tun_mtu, std::size_t control_payload, bool verbose)
{
    const std::size_t payload = std::max(tun_mtu + FRAME_HEADROOM, FRAME_MIN_PAYLOAD);
    Frame::Ptr frame(new Frame(Frame::Context(FRAME_HEADROOM, payload, FRAME_TAILROOM, 0, FRAME_ALIGNMENT, 0)));
    Frame& f = *frame;
    if (link_alignment)
    {
        f[Frame::CTX_UDP_READ].set_alignment_offset(UDP_ALIGNMENT_OFFSET);
        f[Frame::CTX_TCP_READ].set_alignment_offset(TCP_ALIGNMENT_OFFSET);
    }
    f[Frame::CTX_CONTROL_STREAM].set_payload(std::min(payload, control_payload));
    // Authentication messages carry peer info of unbounded length next to the pre-master
    // secret, the user name and the password: they grow, and are wiped when freed.
    f[Frame::CTX_AUTH_SEND].set_buffer_flags(BufferFlags::GROWABLE | BufferFlags::WIPE_ON_FREE);
    f.standardize_capacity(~0u);
    if (verbose)
        QUOR_LOG(f.info());
    return frame;
}

} // namespace quor
