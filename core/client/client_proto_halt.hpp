// A "HALT" or "RESTART" control message from the server, parsed: whether the client may
// come back, whether it keeps its session token for that ("[P]:" before a restart
// reason), and the reason the server gave.
#pragma once

#include <string>

#include "core/foundation/exception.hpp"

namespace quor {

class ClientHalt
{
  public:
    QUOR_SIMPLE_EXCEPTION(client_halt_error);

    // With unsafe_reason the reason is made printable (it comes from the peer).
    ClientHalt(const std::string& msg, bool unsafe_reason);

    // The text before the first comma (all of it without one) is "HALT" or "RESTART".
    static bool match(const std::string& msg);

    bool is_halt() const noexcept { return !restart; }
    bool is_restart() const noexcept { return restart; }

    // "HALT psid=0 reason='...'" and likewise for "RESTART".
    std::string render() const;

    bool restart = false;
    bool psid = false;
    std::string reason;
};

} // namespace quor
