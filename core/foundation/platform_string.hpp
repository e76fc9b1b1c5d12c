// The platform banner that the client API reports and that starts the core's log.
#pragma once

#include <string>

namespace quor {

constexpr const char* QUOR_CORE_VERSION = "3.6.1";

// "VPN core 3.6.1 mac x86_64 64-bit"
std::string platform_string();

// title, a space, "app_version/" when app_version is not empty, then the core version
// and the platform.
std::string platform_string(const std::string& title, const std::string& app_version);

} // namespace quor
