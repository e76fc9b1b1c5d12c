// Byte queues between the TLS library and the control channel: TLS writes the records
// it produces into one and reads the records it consumes from another. Bytes are kept
// in control-stream sized buffers so that each can later go out as one packet.
#pragma once

#include <deque>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/frame.hpp"

namespace quor {

class MemQBase
{
  public:
    std::size_t size() const noexcept { return length_; }
    bool empty() const noexcept { return q_.empty(); }

    // Removes and returns the front buffer; the caller checks that the queue is not empty.
    BufferPtr read_buf()
    {
        BufferPtr ret = std::move(q_.front());
        q_.pop_front();
        length_ -= ret->size();
        return ret;
    }

    void write_buf(BufferPtr buf)
    {
        length_ += buf->size();
        q_.push_back(std::move(buf));
    }

    void clear()
    {
        q_.clear();
        length_ = 0;
    }

  protected:
    std::size_t length_ = 0;
    std::deque<BufferPtr> q_;
};

class MemQStream : public MemQBase
{
  public:
    QUOR_SIMPLE_EXCEPTION(frame_uninitialized);

    MemQStream() = default;
    explicit MemQStream(Frame::Ptr frame) : frame_(std::move(frame)) {}

    void set_frame(Frame::Ptr frame) { frame_ = std::move(frame); }

    void write(const unsigned char* data, std::size_t n);
    std::size_t read(unsigned char* data, std::size_t n);

  private:
    Frame::Ptr frame_;
};

} // namespace quor
