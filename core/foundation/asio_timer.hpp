// Event-loop timers on the core's clock: an asio waitable timer whose clock reads
// Time::now_(), so timers and every "now" of the core agree tick for tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

#include <asio/basic_waitable_timer.hpp>

#include "core/foundation/time.hpp"

namespace quor {

struct AsioTimeClock
{
    using rep = std::int64_t;
    using period = std::ratio<1, Time::prec>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<AsioTimeClock>;
    static constexpr bool is_steady = true;

    static time_point now() { return to_time_point(Time::now()); }

    // An infinite time is the end of time: a timer set to it never fires.
    static time_point to_time_point(const Time& t) noexcept
    {
        if (t.is_infinite() || t.raw() > Time::type(std::chrono::duration_values<rep>::max()))
            return time_point::max();
        return time_point(duration(rep(t.raw())));
    }
};

using AsioTimer = asio::basic_waitable_timer<AsioTimeClock>;

} // namespace quor
