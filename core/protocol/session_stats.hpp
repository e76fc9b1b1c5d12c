// The statistics object shared by every layer of a client: eight traffic counters, the
// time the last packet arrived, and the hook through which every layer reports an
// Error::Type. Written on the connection's event-loop thread, read from any thread by
// the client API, so each value is a relaxed 64-bit atomic: a reader sees every value
// whole, though not necessarily a consistent set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/foundation/rc.hpp"
#include "core/foundation/time.hpp"

namespace quor {

class SessionStats : public RC<thread_safe_refcount>
{
  public:
    using Ptr = RCPtr<SessionStats>;
    using count_t = std::uint64_t;

    enum Stats : std::size_t
    {
        BYTES_IN = 0,    // transports: bytes received
        BYTES_OUT,       // transports: bytes sent
        PACKETS_IN,      // transports: packets (or stream chunks) received
        PACKETS_OUT,     // transports: packets sent
        TUN_BYTES_IN,    // tunnel client: bytes read from the tunnel
        TUN_BYTES_OUT,   // tunnel client: bytes written to the tunnel
        TUN_PACKETS_IN,  // tunnel client: packets read
        TUN_PACKETS_OUT, // tunnel client: packets written
        N_STATS,
    };

    SessionStats() = default;
    ~SessionStats() override = default;

    // Reports one occurrence of an Error::Type code, optionally with a text. The base
    // ignores it; the client's statistics keep one counter per code.
    virtual void error(std::size_t code, const std::string* text = nullptr) noexcept;

    // An index outside the table is ignored rather than trusted.
    void inc_stat(std::size_t type, count_t value) noexcept
    {
        if (type < N_STATS)
            stats_[type].fetch_add(value, std::memory_order_relaxed);
    }

    count_t get_stat(std::size_t type) const noexcept
    {
        return type < N_STATS ? stats_[type].load(std::memory_order_relaxed) : 0;
    }

    // The counter's name, e.g. "TUN_BYTES_IN"; "UNKNOWN_STATS_TYPE" past the table.
    static const char* stat_name(std::size_t type) noexcept;

    // Arrival time of the last packet from the transport; 0 before the first.
    void update_last_packet_received(const Time& now) noexcept
    {
        last_packet_received_.store(now.raw(), std::memory_order_relaxed);
    }
    Time last_packet_received() const noexcept { return Time(last_packet_received_.load(std::memory_order_relaxed)); }

  private:
    std::atomic<Time::type> last_packet_received_{0}; // ticks of the core's clock
    std::atomic<count_t> stats_[N_STATS] = {};
};

} // namespace quor
