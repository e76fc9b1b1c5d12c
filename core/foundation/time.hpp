// The core's clock: time points and durations in ticks of 1/1024 second. Ticks come from
// the monotonic clock, so stepping the wall clock (NTP, the user, a resumed laptop) can
// neither fire nor starve a timer. The wall-clock second, which the protocol needs in a
// few places, is derived from a base taken once, when the process set-up runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>

#include <sys/time.h>

#include "core/foundation/exception.hpp"

namespace quor {

QUOR_SIMPLE_EXCEPTION(get_time_error);

template <typename T>
class TimeType
{
  public:
    using type = T;
    static constexpr T prec = 1024; // ticks per second
    static constexpr T infinite_ticks = std::numeric_limits<T>::max();

    class Duration
    {
      public:
        static constexpr Duration seconds(T s) { return Duration(s * prec); }
        // 1024/1000 is approximated as 1 + 3/128: 1000 ms is 1023 ticks.
        static constexpr Duration milliseconds(T ms) { return Duration(ms + (ms * 3) / 128); }
        static constexpr Duration binary_ms(T ticks) { return Duration(ticks); }
        static constexpr Duration infinite() { return Duration(infinite_ticks); }

        constexpr Duration() noexcept = default;

        constexpr bool is_infinite() const noexcept { return d_ == infinite_ticks; }
        constexpr bool is_zero() const noexcept { return d_ == 0; }
        constexpr bool defined() const noexcept { return d_ != 0; }
        constexpr T raw() const noexcept { return d_; }
        constexpr T to_seconds() const noexcept { return d_ / prec; }

        // Infinite absorbs: infinite plus anything stays infinite.
        constexpr Duration operator+(const Duration& o) const noexcept
        {
            return (is_infinite() || o.is_infinite()) ? infinite() : Duration(d_ + o.d_);
        }
        constexpr Duration& operator+=(const Duration& o) noexcept { return *this = *this + o; }

        constexpr auto operator<=>(const Duration&) const noexcept = default;

      private:
        constexpr explicit Duration(T ticks) noexcept : d_(ticks) {}
        friend class TimeType;
        T d_ = 0;
    };

    constexpr TimeType() noexcept = default;
    constexpr explicit TimeType(T ticks) noexcept : t_(ticks) {}

    static TimeType now() { return TimeType(now_()); }
    static constexpr TimeType infinite() noexcept { return TimeType(infinite_ticks); }

    // Ticks since the base on the monotonic clock.
    static T now_()
    {
        timespec ts;
        if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
            throw get_time_error();
        const std::int64_t elapsed_ns = to_ns(ts) - mono_origin_ns_.load(std::memory_order_relaxed);
        if (elapsed_ns < 0)
            return 0;
        return ticks_from(elapsed_ns / NS_PER_SEC, (elapsed_ns % NS_PER_SEC) / 1000);
    }

    // Ticks of an interval of whole seconds plus microseconds, the sub-second part
    // truncated to whole ticks.
    static constexpr T ticks_from(std::int64_t seconds, std::int64_t microseconds) noexcept
    {
        return T(seconds) * prec + T(microseconds) * prec / 1000000;
    }

    // Takes the base: the current wall-clock second, and the monotonic instant that
    // corresponds to the start of that second, so that t / 1024 + base_ is the
    // wall-clock second of t as of the base. A later process set-up takes it again while
    // other threads may be reading the clock, hence the atomics.
    static void reset_base()
    {
        timeval tv;
        timespec ts;
        if (::gettimeofday(&tv, nullptr) != 0 || ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
            throw get_time_error();
        base_.store(tv.tv_sec, std::memory_order_relaxed);
        mono_origin_ns_.store(to_ns(ts) - std::int64_t(tv.tv_usec) * 1000, std::memory_order_relaxed);
    }

    void update() { t_ = now_(); }

    constexpr bool is_infinite() const noexcept { return t_ == infinite_ticks; }
    constexpr bool defined() const noexcept { return t_ != 0; }
    constexpr T raw() const noexcept { return t_; }

    // Wall-clock seconds since the Unix epoch.
    std::int64_t seconds_since_epoch() const noexcept
    {
        return std::int64_t(t_ / prec) + base_.load(std::memory_order_relaxed);
    }

    constexpr TimeType operator+(const Duration& d) const noexcept
    {
        return (is_infinite() || d.is_infinite()) ? infinite() : TimeType(t_ + d.d_);
    }
    constexpr TimeType& operator+=(const Duration& d) noexcept { return *this = *this + d; }

    // Time left from o until this point: 0 when this point is not after o, infinite when
    // this point is infinite.
    constexpr Duration operator-(const TimeType& o) const noexcept
    {
        if (is_infinite())
            return Duration::infinite();
        return t_ > o.t_ ? Duration(t_ - o.t_) : Duration();
    }

    constexpr auto operator<=>(const TimeType&) const noexcept = default;

    // Seconds since the Unix epoch at the base; set by the process set-up.
    inline static constinit std::atomic<std::int64_t> base_{0};

  private:
    static constexpr std::int64_t NS_PER_SEC = 1000000000;
    static constexpr std::int64_t to_ns(const timespec& ts) noexcept
    {
        return std::int64_t(ts.tv_sec) * NS_PER_SEC + ts.tv_nsec;
    }

    inline static constinit std::atomic<std::int64_t> mono_origin_ns_{0};
    T t_ = 0;
};

using Time = TimeType<unsigned long>;

} // namespace quor
