// Lists of buffers: joining them into one, and reading across them byte by byte
// (the key-method-2 parser reads authentication strings that may span TLS records).
#pragma once

#include <cstdint>
#include <vector>

#include "core/foundation/buffer.hpp"

namespace quor {

template <template <typename...> class Collection>
class BufferCollection : public Collection<BufferPtr>
{
  public:
    // One buffer with the room asked for is returned itself; otherwise the windows
    // are copied, in order, into a new buffer with that head and tail room.
    BufferPtr join(std::size_t headroom, std::size_t tailroom, bool single_ok) const
    {
        if (single_ok && this->size() == 1)
        {
            const BufferPtr& only = this->front();
            if (only->offset() >= headroom && only->remaining() >= tailroom)
                return only;
        }
        std::size_t total = headroom + tailroom;
        for (const BufferPtr& b : *this)
            total += b->size();
        BufferPtr ret(new BufferAllocated(total, 0));
        ret->init_headroom(headroom);
        for (const BufferPtr& b : *this)
            ret->write(b->c_data(), b->size());
        return ret;
    }

    std::size_t join_size() const noexcept
    {
        std::size_t total = 0;
        for (const BufferPtr& b : *this)
            total += b->size();
        return total;
    }
};

// Cursor over a chain of buffers; next_buffer() loads the next window.
class BufferComplete
{
  public:
    virtual ~BufferComplete() = default;

    bool get(unsigned char& byte)
    {
        if (buf_.empty())
            next_buffer();
        if (buf_.empty())
            return false;
        byte = buf_.pop_front();
        return true;
    }

    bool advance(std::size_t n)
    {
        while (n)
        {
            if (buf_.empty())
            {
                next_buffer();
                if (buf_.empty())
                    return false;
            }
            const std::size_t step = std::min(n, buf_.size());
            buf_.advance(step);
            n -= step;
        }
        return true;
    }

    // A 16-bit big-endian length followed by that many bytes.
    bool advance_string()
    {
        unsigned char hi, lo;
        if (!get(hi) || !get(lo))
            return false;
        return advance((std::size_t(hi) << 8) | lo);
    }

  protected:
    virtual void next_buffer() = 0;

    void reset_buf(const ConstBuffer& buf) noexcept { buf_ = buf; }
    void reset_buf() noexcept { buf_ = ConstBuffer(); }

  private:
    ConstBuffer buf_;
};

// Received text kept as the list of buffers it arrived in.
class BufferComposed
{
  public:
    class Complete : public BufferComplete
    {
      public:
        explicit Complete(const BufferComposed& composed) : list_(composed.bv_) { next_buffer(); }

      private:
        // Empty buffers are passed over: an empty window means the chain has ended.
        void next_buffer() override
        {
            while (next_ < list_.size())
            {
                const BufferPtr& b = list_[next_++];
                if (!b->empty())
                {
                    reset_buf(b->const_buffer());
                    return;
                }
            }
            reset_buf();
        }

        const BufferCollection<std::vector>& list_;
        std::size_t next_ = 0;
    };

    void put(BufferPtr buf) { bv_.push_back(std::move(buf)); }
    std::size_t size() const noexcept { return bv_.join_size(); }
    bool empty() const noexcept { return size() == 0; }
    BufferPtr join() const { return bv_.join(0, 0, true); }
    Complete complete() const { return Complete(*this); }
    void clear() { bv_.clear(); }

  private:
    BufferCollection<std::vector> bv_;
};

// Counts bytes and lines of a reply and calls the user's hook when a limit is passed.
template <typename T>
class BufferLimit
{
  public:
    BufferLimit() = default;
    BufferLimit(T max_lines, T max_bytes) : max_lines_(max_lines), max_bytes_(max_bytes) {}
    virtual ~BufferLimit() = default;

    void add(const Buffer& buf)
    {
        n_bytes_ += buf.size();
        if (max_bytes_ && n_bytes_ > max_bytes_)
            bytes_exceeded();
        if (max_lines_)
        {
            const unsigned char* p = buf.c_data();
            for (std::size_t i = 0; i < buf.size(); ++i)
                if (p[i] == '\n' && ++n_lines_ > max_lines_)
                    lines_exceeded();
        }
    }

    void reset() noexcept { n_bytes_ = n_lines_ = 0; }
    T n_bytes() const noexcept { return n_bytes_; }
    T n_lines() const noexcept { return n_lines_; }

  protected:
    virtual void bytes_exceeded() = 0;
    virtual void lines_exceeded() = 0;

  private:
    T max_lines_ = 0;
    T max_bytes_ = 0;
    T n_bytes_ = 0;
    T n_lines_ = 0;
};

} // namespace quor
