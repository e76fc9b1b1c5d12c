// How texts cross between the core's records and the adapter's objects: the core has no
// nil, so an empty core text is nil on the platform side (and nil is the empty text).
#pragma once

#include <optional>
#include <string>

namespace quor {

inline std::optional<std::string> vpn_nilIfEmpty(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

} // namespace quor
