// Counter names and the base error hook of the session statistics.
#include "core/protocol/session_stats.hpp"

namespace quor {

void SessionStats::error(std::size_t, const std::string*) noexcept {}

const char* SessionStats::stat_name(std::size_t type) noexcept
{
    static const char* const names[N_STATS] = {
        "BYTES_IN",     "BYTES_OUT",     "PACKETS_IN",     "PACKETS_OUT",
        "TUN_BYTES_IN", "TUN_BYTES_OUT", "TUN_PACKETS_IN", "TUN_PACKETS_OUT",
    };
    return type < N_STATS ? names[type] : "UNKNOWN_STATS_TYPE";
}

} // namespace quor
