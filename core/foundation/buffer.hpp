// Packet and message buffers: a byte array with a movable window. Head room before the
// window lets each outbound layer prepend its header in place; tail room after it lets
// a layer append or expand. Reads consume from the front, writes append at the end.
// Every range error raises BufferException with its status; nothing is ever silently
// truncated.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "core/foundation/rc.hpp"

namespace quor {

// Zeroes memory that held a secret, in a way the optimiser may not drop although the
// memory is released right after.
inline void secure_wipe(void* p, std::size_t n) noexcept
{
    volatile unsigned char* q = static_cast<unsigned char*>(p);
    while (n--)
        *q++ = 0;
}

// The same for a string's whole storage, which is then left empty: the bytes past the
// text's end may still hold a longer secret it held before.
inline void secure_wipe(std::string& s) noexcept
{
    secure_wipe(s.data(), s.capacity());
    s.clear();
}

// Wipes a string that holds a secret when the scope ends, however it ends.
class WipeOnExit
{
  public:
    explicit WipeOnExit(std::string& s) noexcept : s_(s) {}
    ~WipeOnExit() { secure_wipe(s_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& s_;
};

class BufferException : public std::exception
{
  public:
    enum Status
    {
        buffer_full,
        buffer_headroom,
        buffer_underflow,
        buffer_overflow,
        buffer_offset,
        buffer_index,
        buffer_const_index,
        buffer_push_front_headroom,
        buffer_no_reset_impl,
        buffer_pop_back,
        buffer_set_size,
        buffer_range,
    };

    explicit BufferException(Status status) : status_(status) {}
    BufferException(Status status, const std::string& detail)
        : status_(status), message_(std::string(status_string(status)) + " : " + detail)
    {}

    Status status() const noexcept { return status_; }
    const char* what() const noexcept override { return message_.empty() ? status_string(status_) : message_.c_str(); }

    static const char* status_string(int status) noexcept;

  private:
    Status status_;
    std::string message_;
};

template <typename T>
class BufferType
{
  public:
    using value_type = T;
    using mutable_type = std::remove_const_t<T>;

    BufferType() noexcept = default;
    // A view over size bytes at data; filled says whether they already hold data.
    BufferType(T* data, std::size_t size, bool filled) noexcept : data_(data), size_(filled ? size : 0), capacity_(size)
    {}
    BufferType(const BufferType&) noexcept = default;
    BufferType& operator=(const BufferType&) noexcept = default;
    virtual ~BufferType() = default;

    // --- plain accessors: they check nothing
    T* data() noexcept { return data_ + offset_; }
    const T* c_data() const noexcept { return data_ + offset_; }
    T* data_end() noexcept { return data_ + offset_ + size_; }
    const T* c_data_end() const noexcept { return data_ + offset_ + size_; }
    T* data_raw() noexcept { return data_; }
    const T* c_data_raw() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t offset() const noexcept { return offset_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    bool defined() const noexcept { return size_ > 0; }
    // Tail room: what can be appended without growing.
    std::size_t remaining() const noexcept
    {
        const std::size_t used = offset_ + size_;
        return capacity_ > used ? capacity_ - used : 0;
    }
    // Sets the window over size bytes at data, with no head or tail room.
    void set_window(T* data, std::size_t size) noexcept
    {
        data_ = data;
        offset_ = 0;
        size_ = size;
        capacity_ = size;
    }
    void clear() noexcept { offset_ = size_ = 0; }
    void reset_size() noexcept { size_ = 0; }

    // --- checked window operations
    void init_headroom(std::size_t headroom)
    {
        if (headroom > capacity_)
            throw BufferException(BufferException::buffer_headroom);
        offset_ = headroom;
        size_ = 0;
    }

    void set_size(std::size_t n)
    {
        if (n > max_size_from_offset())
            throw BufferException(BufferException::buffer_set_size);
        size_ = n;
    }

    T* read_alloc(std::size_t n)
    {
        if (n > size_)
            throw BufferException(BufferException::buffer_underflow);
        T* ret = data_ + offset_;
        offset_ += n;
        size_ -= n;
        return ret;
    }

    void read(mutable_type* to, std::size_t n)
    {
        const T* from = read_alloc(n);
        if (n)
            std::memcpy(to, from, n);
    }

    void advance(std::size_t n)
    {
        if (n > size_)
            throw BufferException(BufferException::buffer_overflow);
        offset_ += n;
        size_ -= n;
    }

    T* write_alloc(std::size_t n)
    {
        if (remaining() < n)
        {
            if (n > SIZE_MAX - offset_ - size_) // a length read from the wire can be anything
                throw BufferException(BufferException::buffer_full);
            resize(offset_ + size_ + n);
        }
        T* ret = data_ + offset_ + size_;
        size_ += n;
        return ret;
    }

    void write(const mutable_type* from, std::size_t n)
    {
        T* to = write_alloc(n);
        if (n)
            std::memcpy(to, from, n);
    }

    T* prepend_alloc(std::size_t n)
    {
        if (n > offset_)
            throw BufferException(BufferException::buffer_headroom);
        offset_ -= n;
        size_ += n;
        return data_ + offset_;
    }

    void prepend(const mutable_type* from, std::size_t n)
    {
        T* to = prepend_alloc(n);
        if (n)
            std::memcpy(to, from, n);
    }

    void push_back(mutable_type value)
    {
        if (offset_ + size_ >= capacity_)
            resize(offset_ + size_ + 1);
        data_[offset_ + size_++] = value;
    }

    void push_front(mutable_type value)
    {
        if (offset_ == 0)
            throw BufferException(BufferException::buffer_push_front_headroom);
        --offset_;
        ++size_;
        data_[offset_] = value;
    }

    mutable_type pop_back()
    {
        if (size_ == 0)
            throw BufferException(BufferException::buffer_pop_back);
        return data_[offset_ + --size_];
    }

    mutable_type pop_front() { return *read_alloc(1); }

    mutable_type front() const { return (*this)[0]; }
    mutable_type back() const
    {
        if (size_ == 0)
            throw BufferException(index_status());
        return data_[offset_ + size_ - 1];
    }

    T& operator[](std::size_t i)
    {
        if (i >= size_)
            throw BufferException(index_status());
        return data_[offset_ + i];
    }
    const T& operator[](std::size_t i) const
    {
        if (i >= size_)
            throw BufferException(BufferException::buffer_const_index);
        return data_[offset_ + i];
    }

    void realign(std::size_t headroom)
    {
        if (headroom == offset_)
            return;
        if (size_ > capacity_ || headroom > capacity_ - size_) // no overflow for huge headroom
            throw BufferException(BufferException::buffer_headroom);
        if (size_)
            std::memmove(data_ + headroom, data_ + offset_, size_);
        offset_ = headroom;
    }

    void null_terminate()
    {
        if (size_ == 0 || data_[offset_ + size_ - 1] != 0)
            push_back(0);
    }

    // A read-only view of the same window.
    BufferType<const mutable_type> const_buffer() const noexcept
    {
        BufferType<const mutable_type> ret;
        ret.set_window_raw(data_, offset_, size_, capacity_);
        return ret;
    }

    bool contents_equal(const void* other, std::size_t n) const noexcept
    {
        return n == size_ && (n == 0 || std::memcmp(c_data(), other, n) == 0);
    }

    // --- growth and reinitialisation, overridden by owning buffers
    virtual void reset_impl(std::size_t, unsigned int) { throw BufferException(BufferException::buffer_no_reset_impl); }

    virtual void resize(std::size_t new_capacity)
    {
        if (new_capacity > capacity_)
            buffer_full_error(new_capacity, false);
    }

    // Used by views that share storage described elsewhere.
    void set_window_raw(T* data, std::size_t offset, std::size_t size, std::size_t capacity) noexcept
    {
        data_ = data;
        offset_ = offset;
        size_ = size;
        capacity_ = capacity;
    }

  protected:
    [[noreturn]] void buffer_full_error(std::size_t newcap, bool allocated) const
    {
        throw BufferException(BufferException::buffer_full,
                              std::string("allocated=") + (allocated ? "1" : "0") + " size=" + std::to_string(size_)
                                  + " offset=" + std::to_string(offset_) + " capacity=" + std::to_string(capacity_)
                                  + " newcap=" + std::to_string(newcap));
    }

    std::size_t max_size_from_offset() const noexcept { return capacity_ > offset_ ? capacity_ - offset_ : 0; }

    static constexpr BufferException::Status index_status() noexcept
    {
        // Parenthesised so that static analysers do not read the template's '>' as a comparison.
        return (std::is_const_v<T>) ? BufferException::buffer_const_index : BufferException::buffer_index;
    }

    T* data_ = nullptr;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Flags of owning buffers.
struct BufferFlags
{
    static constexpr unsigned int ZERO_ON_ALLOC = 1u << 0;    // zero storage when (re)initialised
    static constexpr unsigned int WIPE_ON_FREE = 1u << 1;     // zero storage before releasing it
    static constexpr unsigned int GROWABLE = 1u << 2;         // grow instead of raising buffer_full
    static constexpr unsigned int SIZE_IS_CAPACITY = 1u << 3; // a new buffer's window is its whole storage
};

// A buffer that owns its storage, is reference counted and may grow.
template <typename T, typename RCImpl>
class BufferAllocatedType : public BufferType<T>, public RC<RCImpl>, public BufferFlags
{
    using Base = BufferType<T>;

  public:
    BufferAllocatedType() noexcept = default;

    BufferAllocatedType(std::size_t capacity, unsigned int flags) { init(capacity, flags); }

    BufferAllocatedType(const T* data, std::size_t size, unsigned int flags) { init(data, size, flags); }

    BufferAllocatedType(const BufferAllocatedType& other) : Base(), RC<RCImpl>(), flags_(other.flags_)
    {
        this->offset_ = other.offset_;
        this->size_ = other.size_;
        this->capacity_ = other.capacity_;
        if (this->capacity_)
        {
            this->data_ = new T[this->capacity_];
            copy_window_from(other);
        }
    }

    BufferAllocatedType& operator=(const BufferAllocatedType& other)
    {
        if (this == &other)
            return *this;
        replace_storage(other.capacity_, flags_);
        this->offset_ = other.offset_;
        this->size_ = other.size_;
        flags_ = other.flags_;
        copy_window_from(other);
        return *this;
    }

    ~BufferAllocatedType() override { free_data(); }

    void init(std::size_t capacity, unsigned int flags)
    {
        replace_storage(capacity, flags);
        flags_ = flags;
        if ((flags & ZERO_ON_ALLOC) && this->capacity_)
            std::memset(this->data_, 0, this->capacity_);
        if (flags & SIZE_IS_CAPACITY)
            this->size_ = this->capacity_;
    }

    void init(const T* data, std::size_t size, unsigned int flags)
    {
        replace_storage(size, flags);
        flags_ = flags;
        if (size)
            std::memcpy(this->data_, data, size);
        this->size_ = size;
    }

    // Takes over other's storage; other is left empty with no storage.
    void move(BufferAllocatedType& other) noexcept
    {
        if (this == &other)
            return;
        free_data();
        this->data_ = std::exchange(other.data_, nullptr);
        this->offset_ = std::exchange(other.offset_, 0);
        this->size_ = std::exchange(other.size_, 0);
        this->capacity_ = std::exchange(other.capacity_, 0);
        flags_ = other.flags_;
    }

    void swap(BufferAllocatedType& other) noexcept
    {
        std::swap(this->data_, other.data_);
        std::swap(this->offset_, other.offset_);
        std::swap(this->size_, other.size_);
        std::swap(this->capacity_, other.capacity_);
        std::swap(flags_, other.flags_);
    }

    RCPtr<BufferAllocatedType> move_to_ptr()
    {
        RCPtr<BufferAllocatedType> ret(new BufferAllocatedType(0, 0));
        ret->move(*this);
        return ret;
    }

    unsigned int flags() const noexcept { return flags_; }
    void or_flags(unsigned int flags) noexcept { flags_ |= flags; }
    void and_flags(unsigned int flags) noexcept { flags_ &= flags; }

    void reset_impl(std::size_t capacity, unsigned int flags) override { init(capacity, flags); }

    // Growth doubles the capacity so that repeated appends stay linear.
    void resize(std::size_t n) override
    {
        const std::size_t newcap = std::max(n, this->capacity_ * 2);
        if (newcap <= this->capacity_)
            return;
        if (!(flags_ & GROWABLE))
            this->buffer_full_error(newcap, true);
        realloc_(newcap);
    }

    void realloc_(std::size_t new_capacity)
    {
        T* data = new T[new_capacity];
        if (this->size_)
            std::memcpy(data + this->offset_, this->data_ + this->offset_, this->size_);
        free_data();
        this->data_ = data;
        this->capacity_ = new_capacity;
    }

  private:
    void copy_window_from(const BufferAllocatedType& other) noexcept
    {
        if (this->size_)
            std::memcpy(this->data_ + this->offset_, other.data_ + other.offset_, this->size_);
    }

    // Empties the window and, when the capacity changes, swaps in new storage. The new
    // storage is allocated before the old is released: when the allocation throws, the
    // buffer keeps its old storage and capacity, empty but consistent. The old storage is
    // wiped when either the old or the next flags ask for it.
    void replace_storage(std::size_t capacity, unsigned int next_flags)
    {
        this->offset_ = this->size_ = 0;
        if (capacity == this->capacity_)
            return;
        T* data = capacity ? new T[capacity] : nullptr;
        free_data(flags_ | next_flags);
        this->data_ = data;
        this->capacity_ = capacity;
    }

    void free_data() noexcept { free_data(flags_); }

    void free_data(unsigned int flags) noexcept
    {
        if (!this->data_)
            return;
        if (flags & WIPE_ON_FREE)
            secure_wipe(this->data_, this->capacity_ * sizeof(T));
        delete[] this->data_;
        this->data_ = nullptr;
    }

    unsigned int flags_ = 0;
};

using Buffer = BufferType<unsigned char>;
using ConstBuffer = BufferType<const unsigned char>;
using BufferAllocated = BufferAllocatedType<unsigned char, thread_unsafe_refcount>;
using BufferPtr = RCPtr<BufferAllocated>;

// Copies a text into a new buffer (no terminating NUL).
inline BufferPtr buf_from_string(const std::string& text, unsigned int flags = 0)
{
    return BufferPtr(new BufferAllocated(reinterpret_cast<const unsigned char*>(text.data()), text.size(), flags));
}

template <typename T>
inline std::string buf_to_string(const BufferType<T>& buf)
{
    return std::string(reinterpret_cast<const char*>(buf.c_data()), buf.size());
}

// A string whose storage is wiped when it goes: credentials read from the control
// channel. The window holds the text followed by a NUL.
class SafeString
{
  public:
    SafeString() : data_(0, BufferFlags::WIPE_ON_FREE | BufferFlags::GROWABLE) {}
    SafeString(const char* text, std::size_t length)
        : data_(length + 1, BufferFlags::WIPE_ON_FREE | BufferFlags::GROWABLE | BufferFlags::SIZE_IS_CAPACITY)
    {
        unsigned char* p = data_.data();
        if (length)
            std::memcpy(p, text, length);
        p[length] = 0;
    }
    explicit SafeString(const std::string& text) : SafeString(text.data(), text.size()) {}

    const char* c_str() const noexcept { return data_.size() ? reinterpret_cast<const char*>(data_.c_data()) : ""; }
    std::size_t length() const noexcept { return data_.size() ? data_.size() - 1 : 0; }
    bool empty() const noexcept { return length() == 0; }
    std::string to_string() const { return std::string(c_str(), length()); }

    // The time taken depends on the lengths only, never on where a guess first differs
    // from the secret.
    bool operator==(const char* other) const noexcept
    {
        const std::size_t n = length();
        if (std::strlen(other) != n)
            return false;
        const unsigned char* a = data_.c_data();
        const auto* b = reinterpret_cast<const unsigned char*>(other);
        volatile unsigned char diff = 0;
        for (std::size_t i = 0; i < n; ++i)
            diff = diff | (a[i] ^ b[i]);
        return diff == 0;
    }

  private:
    BufferAllocated data_;
};

} // namespace quor
