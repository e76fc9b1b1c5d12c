// Durations given in a profile or a pushed list ("ping 10", "ping-ms 500"): read,
// clamped to a sane range and turned into the core's time unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/option_list.hpp"

namespace quor {

namespace duration_detail {
constexpr std::uint32_t MAX_SECONDS = 604800; // seven days
constexpr std::uint32_t MAX_MS = 86400000;    // one day
} // namespace duration_detail

// DURATION needs static seconds(n) and milliseconds(n) conversions.
template <typename DURATION>
void set_duration_parm(DURATION& duration, const std::string& name, std::string_view text, unsigned int minimum,
                       bool double_it, bool ms)
{
    const std::uint64_t maximum = ms ? duration_detail::MAX_MS : duration_detail::MAX_SECONDS;
    bool ok = !text.empty();
    // Held in 64 bits and stopped just above the maximum, so that neither a long digit
    // string nor the doubling can wrap a huge value round to a small one.
    std::uint64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
        {
            ok = false;
            break;
        }
        if (value <= maximum)
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!ok)
        throw option_error(name
                           + (ms ? ": error parsing number of milliseconds" : ": error parsing number of seconds"));
    if (double_it)
        value *= 2;
    if (value == 0 || value > maximum)
        value = maximum;
    if (value < minimum)
        value = minimum;
    duration = ms ? DURATION::milliseconds(value) : DURATION::seconds(value);
}

// Reads NAME-ms (when allowed) or NAME; returns the option used, null when neither
// exists (the duration is then left alone).
template <typename DURATION>
const Option* load_duration_parm(DURATION& duration, const std::string& name, const OptionList& list,
                                 unsigned int minimum, bool double_it, bool allow_ms)
{
    if (allow_ms)
    {
        if (const Option* o = list.get_ptr(name + "-ms"))
        {
            set_duration_parm(duration, name, o->get(1, 16), minimum, double_it, true);
            return o;
        }
    }
    if (const Option* o = list.get_ptr(name))
    {
        set_duration_parm(duration, name, o->get(1, 16), allow_ms ? 1 : minimum, double_it, false);
        return o;
    }
    return nullptr;
}

} // namespace quor
