// Stream reassembly. Every length is checked against the receive context before any
// byte of its packet is stored.
#include "core/transport/packet_stream.hpp"

#include <algorithm>

namespace quor {

void PacketStream::validate_size(std::size_t size, const Frame::Context& ctx)
{
    if (size < 1 || size > ctx.payload())
        throw embedded_packet_size_error();
}

void PacketStream::take_length(std::size_t size, const Frame::Context& ctx)
{
    validate_size(size, ctx);
    declared_size_ = size;
    size_known_ = true;
}

void PacketStream::put(BufferAllocated& buf, const Frame::Context& ctx)
{
    if (buf.empty())
        return;

    if (!size_known_)
    {
        if (partial_.empty())
        {
            if (buf.size() == 1)
            {
                // Half a prefix: keep it, at the head room a prepared buffer would have.
                partial_.swap(buf);
                ctx.realign(partial_);
                return;
            }
            const std::size_t size = (std::size_t(buf[0]) << 8) | buf[1];
            buf.advance(PREFIX_SIZE);
            take_length(size, ctx);
            if (buf.size() == declared_size_)
                partial_.swap(buf); // exactly one packet: no copy
            else if (buf.size() > declared_size_)
            {
                ctx.prepare(partial_);
                partial_.write(buf.c_data(), declared_size_);
                buf.advance(declared_size_);
            }
            else
            {
                partial_.swap(buf);
                if (partial_.offset() + declared_size_ + ctx.tailroom() > partial_.capacity())
                    ctx.realign(partial_);
            }
            return;
        }

        // The second byte of a split prefix.
        partial_.push_back(buf.pop_front());
        const std::size_t size = (std::size_t(partial_[0]) << 8) | partial_[1];
        ctx.prepare(partial_);
        take_length(size, ctx);
        if (buf.empty())
            return;
    }

    const std::size_t n = std::min(declared_size_ - partial_.size(), buf.size());
    partial_.write(buf.c_data(), n);
    buf.advance(n);
}

void PacketStream::get(BufferAllocated& pkt)
{
    if (!ready())
        throw packet_not_fully_formed();
    pkt.swap(partial_);
    partial_.clear();
    size_known_ = false;
}

} // namespace quor
