// Per-purpose buffer layouts of a connection. Each layer prepares its buffers from the
// context for its purpose, so every later layer finds the head and tail room it needs
// and no packet is ever copied to make room.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/foundation/buffer.hpp"
#include "core/foundation/exception.hpp"
#include "core/foundation/rc.hpp"

namespace quor {

class Frame : public RC<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<Frame>;

    enum
    {
        CTX_ENCRYPT = 0,
        CTX_DECRYPT = 1,
        CTX_COMPRESS = 2,
        CTX_DECOMPRESS = 3,
        CTX_UDP_READ = 4,
        CTX_TCP_READ = 5,
        CTX_TUN_READ = 6,
        CTX_CONTROL_STREAM = 8,
        CTX_CONTROL_RECV = 9,
        CTX_RESET_SEND = 10,
        CTX_AUTH_SEND = 11,
        CTX_ACK_SEND = 12,
        CTX_DATA_MSG_SEND = 13,
        CTX_PROXY_REQUEST = 14,
        N_ALIGN_CONTEXTS = 16,
    };

    QUOR_SIMPLE_EXCEPTION(frame_context_index);

    class Context
    {
      public:
        Context() noexcept { recompute(); }
        Context(std::size_t headroom, std::size_t payload, std::size_t tailroom, std::size_t alignment_offset,
                std::size_t alignment, unsigned int buffer_flags) noexcept
            : headroom_(headroom), payload_(payload), tailroom_(tailroom), alignment_offset_(alignment_offset),
              alignment_(alignment), buffer_flags_(buffer_flags)
        {
            recompute();
        }

        std::size_t headroom() const noexcept { return headroom_; }
        std::size_t payload() const noexcept { return payload_; }
        std::size_t tailroom() const noexcept { return tailroom_; }
        std::size_t alignment_offset() const noexcept { return alignment_offset_; }
        std::size_t alignment() const noexcept { return alignment_; }
        unsigned int buffer_flags() const noexcept { return buffer_flags_; }
        std::size_t max_headroom() const noexcept { return max_headroom_; }
        std::size_t capacity_needed() const noexcept { return capacity_needed_; }

        void set_payload(std::size_t payload) noexcept
        {
            payload_ = payload;
            recompute();
        }
        void set_alignment_offset(std::size_t alignment_offset) noexcept
        {
            alignment_offset_ = alignment_offset;
            recompute();
        }
        void set_buffer_flags(unsigned int flags) noexcept { buffer_flags_ = flags; }
        // Raised by standardize_capacity so that buffers of several purposes are alike.
        void set_capacity_needed(std::size_t capacity) noexcept { capacity_needed_ = capacity; }

        // Smallest head room, not below headroom(), that puts data start + alignment
        // offset on an alignment boundary for storage that begins at p.
        std::size_t aligned_headroom(const void* p) const noexcept
        {
            const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p) + headroom_ + alignment_offset_;
            return headroom_ + ((0 - start) & (alignment_ - 1));
        }

        void prepare(Buffer& buf) const
        {
            if (buf.capacity() < capacity_needed_)
                buf.reset_impl(capacity_needed_, buffer_flags_);
            buf.init_headroom(aligned_headroom(buf.c_data_raw()));
        }

        BufferPtr alloc() const
        {
            BufferPtr buf(new BufferAllocated());
            prepare(*buf);
            return buf;
        }

        void realign(Buffer& buf) const { buf.realign(aligned_headroom(buf.c_data_raw())); }

      private:
        void recompute() noexcept
        {
            max_headroom_ = headroom_ + alignment_;
            capacity_needed_ = max_headroom_ + payload_ + tailroom_;
        }

        std::size_t headroom_ = 0;
        std::size_t payload_ = 0;
        std::size_t tailroom_ = 0;
        std::size_t alignment_offset_ = 0;
        std::size_t alignment_ = 1;
        unsigned int buffer_flags_ = 0;
        std::size_t max_headroom_ = 0;
        std::size_t capacity_needed_ = 0;
    };

    Frame() = default;
    explicit Frame(const Context& all) { contexts_.fill(all); }

    Context& operator[](std::size_t index)
    {
        if (index >= N_ALIGN_CONTEXTS)
            throw frame_context_index();
        return contexts_[index];
    }
    const Context& operator[](std::size_t index) const
    {
        if (index >= N_ALIGN_CONTEXTS)
            throw frame_context_index();
        return contexts_[index];
    }

    // Bit k of mask selects context k.
    void standardize_capacity(unsigned int mask) noexcept;

    // "Frame=512/2048/512 mssfix-ctrl=1250"
    std::string info() const;

  private:
    std::array<Context, N_ALIGN_CONTEXTS> contexts_;
};

// The frame of a client configuration, from the tunnel MTU (0 when not set) and the
// control-channel payload limit.
Frame::Ptr frame_init(bool link_alignment, std::size_t tun_mtu, std::size_t control_payload, bool verbose);

} // namespace quor
