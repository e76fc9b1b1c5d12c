// TLS ciphertext queue.
#include "core/foundation/memq_stream.hpp"

#include <algorithm>
#include <cstring>

namespace quor {

// Queues bytes in buffers filled to at most one control-stream payload and hands them back in
// order. write needs a frame to be set first, even for zero bytes, while read works without one
// and may return fewer bytes than asked. Both move length_ with each copy so that size() stays
// true to the queue.
void MemQStream::write(const unsigned char* data, std::size_t n)
{
    if (!frame_)
        throw frame_uninitialized();
    if (n == 0)
        return;
    const Frame::Context& ctx = (*frame_)[Frame::CTX_CONTROL_STREAM];
    const std::size_t payload = ctx.payload();

    // Top up the last buffer first so that small TLS writes don't each make a packet.
    if (!q_.empty())
    {
        Buffer& last = *q_.back();
        if (last.size() < payload)
        {
            // With a payload of 1000, 990 bytes held and 30 to write, 10 go here and 20 into a new
            // buffer, provided the buffer has that much room left.
            const std::size_t take = std::min({n, payload - last.size(), last.remaining()});
            last.write(data, take);
            data += take;
            n -= take;
            length_ += take;
        }
    }
    while (n)
    {
        BufferPtr buf = ctx.alloc();
        const std::size_t take = std::min(n, payload);
        buf->write(data, take);
        data += take;
        n -= take;
        length_ += take;
        q_.push_back(std::move(buf));
    }
}

std::size_t MemQStream::read(unsigned char* data, std::size_t n)
{
    std::size_t done = 0;
    while (done < n && !q_.empty())
    {
        Buffer& front = *q_.front();
        const std::size_t take = std::min(n - done, front.size());
        front.read(data + done, take);
        done += take;
        length_ -= take;
        if (front.empty())
            q_.pop_front();
    }
    return done;
}

} // namespace quor
