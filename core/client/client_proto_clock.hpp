// The clock of a client session's timers and of its engine's "now": the core's clock,
// which tests may move ahead so that timers of seconds or minutes (push requests,
// inactivity, key lifetimes) fall due without waiting for them. In production the
// skew stays 0 and this clock reads exactly like AsioTimeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ratio>

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>

#include "core/foundation/asio_timer.hpp"
#include "core/foundation/time.hpp"

namespace quor::ClientProto {

struct Clock
{
    using rep = std::int64_t;
    using period = std::ratio<1, Time::prec>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;

    // The current time of every session: the core's clock plus the skew.
    static Time now_time() { return Time(Time::now_() + skew_.load(std::memory_order_relaxed)); }
    static time_point now() { return to_time_point(now_time()); }

    static time_point to_time_point(const Time& t) noexcept
    {
        if (t.is_infinite() || t.raw() > Time::type(std::chrono::duration_values<rep>::max()))
            return time_point::max();
        return time_point(duration(rep(t.raw())));
    }

    // Moves the clock ahead. The event loop's reactor computed its current wait from the
    // old time, so a loop that may be sleeping on a timer must be made to look at its
    // timers again afterwards (for example by arming a timer that is already due).
    static void skew(Time::Duration d) noexcept
    {
        if (!d.is_infinite())
            skew_.fetch_add(d.raw(), std::memory_order_relaxed);
    }
    static Time::type skew_ticks() noexcept { return skew_.load(std::memory_order_relaxed); }

  private:
    inline static constinit std::atomic<Time::type> skew_{0};
};

using Timer = asio::basic_waitable_timer<Clock>;

} // namespace quor::ClientProto
