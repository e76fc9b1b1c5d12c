// Intrusive reference counting for objects handed between layers (buffers, option
// lists, settings, transports, events). The count lives in the object, so a raw
// pointer can always be turned back into a counted one.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace quor {

// Count for objects that only one thread touches at a time: a plain integer.
class thread_unsafe_refcount
{
  public:
    void inc() noexcept { ++count_; }
    // Returns the count before the decrement.
    std::int64_t dec() noexcept { return count_--; }
    std::int64_t use_count() const noexcept { return count_; }

  private:
    std::int64_t count_ = 0;
};

// Count for objects shared with other threads: atomic read-modify-write only.
class thread_safe_refcount
{
  public:
    void inc() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
    std::int64_t dec() noexcept
    {
        // Release so that earlier writes of this owner are visible to the deleter;
        // acquire on the last reference before the object goes.
        const std::int64_t before = count_.fetch_sub(1, std::memory_order_release);
        if (before == 1)
            std::atomic_thread_fence(std::memory_order_acquire);
        return before;
    }
    std::int64_t use_count() const noexcept { return count_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> count_{0};
};

template <typename RCImpl>
class RC
{
  public:
    RC() = default;
    RC(const RC&) = delete;
    RC& operator=(const RC&) = delete;
    virtual ~RC() = default;

    void rc_inc() const noexcept { refcount_.inc(); }
    std::int64_t rc_dec() const noexcept { return refcount_.dec(); }
    std::int64_t use_count() const noexcept { return refcount_.use_count(); }

  private:
    mutable RCImpl refcount_;
};

// Like RC, but the object may be copied: the copy starts with its own count of 0
// and assignment leaves the target's count alone.
template <typename RCImpl>
class RCCopyable
{
  public:
    RCCopyable() = default;
    RCCopyable(const RCCopyable&) noexcept {}
    RCCopyable(RCCopyable&&) noexcept {}
    RCCopyable& operator=(const RCCopyable&) noexcept { return *this; }
    RCCopyable& operator=(RCCopyable&&) noexcept { return *this; }
    virtual ~RCCopyable() = default;

    void rc_inc() const noexcept { refcount_.inc(); }
    std::int64_t rc_dec() const noexcept { return refcount_.dec(); }
    std::int64_t use_count() const noexcept { return refcount_.use_count(); }

  private:
    mutable RCImpl refcount_;
};

// Counted handle. Works through a virtual RC base as well, since the count is
// reached by member call rather than by pointer arithmetic.
template <typename T>
class RCPtr
{
  public:
    using element_type = T;

    RCPtr() noexcept = default;
    RCPtr(std::nullptr_t) noexcept {}
    RCPtr(T* p) noexcept : px_(p)
    {
        if (px_)
            px_->rc_inc();
    }
    RCPtr(const RCPtr& other) noexcept : RCPtr(other.px_) {}
    RCPtr(RCPtr&& other) noexcept : px_(std::exchange(other.px_, nullptr)) {}

    template <typename U>
    RCPtr(const RCPtr<U>& other) noexcept : RCPtr(other.get())
    {}
    template <typename U>
    RCPtr(RCPtr<U>&& other) noexcept : px_(other.release())
    {}

    ~RCPtr() { release_ref(px_); }

    RCPtr& operator=(const RCPtr& other) noexcept
    {
        // Increment the new object first: assigning a pointer to itself stays safe.
        if (other.px_)
            other.px_->rc_inc();
        release_ref(std::exchange(px_, other.px_));
        return *this;
    }
    RCPtr& operator=(RCPtr&& other) noexcept
    {
        if (this != &other)
            release_ref(std::exchange(px_, std::exchange(other.px_, nullptr)));
        return *this;
    }

    void reset() noexcept { release_ref(std::exchange(px_, nullptr)); }
    void reset(T* p) noexcept { *this = RCPtr(p); }

    // Hands the reference over to the caller without touching the count.
    T* release() noexcept { return std::exchange(px_, nullptr); }
    void swap(RCPtr& other) noexcept { std::swap(px_, other.px_); }

    T* get() const noexcept { return px_; }
    T& operator*() const noexcept { return *px_; }
    T* operator->() const noexcept { return px_; }
    explicit operator bool() const noexcept { return px_ != nullptr; }

    template <typename U>
    RCPtr<U> static_pointer_cast() const noexcept
    {
        return RCPtr<U>(static_cast<U*>(px_));
    }
    template <typename U>
    RCPtr<U> dynamic_pointer_cast() const noexcept
    {
        return RCPtr<U>(dynamic_cast<U*>(px_));
    }

    friend bool operator==(const RCPtr& a, const RCPtr& b) noexcept { return a.px_ == b.px_; }
    friend bool operator==(const RCPtr& a, std::nullptr_t) noexcept { return a.px_ == nullptr; }

  private:
    static void release_ref(T* p) noexcept
    {
        if (p && p->rc_dec() == 1)
            delete p;
    }

    T* px_ = nullptr;
};

} // namespace quor
