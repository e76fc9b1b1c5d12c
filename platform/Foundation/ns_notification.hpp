// Our stand-in for Foundation's notification record: a name, an optional object (the
// notifications our programs exchange carry a bundle identifier or nothing) and optional
// user information.
#pragma once

#include <optional>
#include <string>

#include "platform/Foundation/ns_value.hpp"

namespace platform {

struct NSNotification
{
    std::string name;
    std::optional<std::string> object;
    std::optional<NSDictionary> userInfo;
};

} // namespace platform
