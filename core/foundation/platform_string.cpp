// The platform banner. The platform words are those of the product's target (the
// extension runs on macOS x86_64), not of the machine that built this library.
#include "core/foundation/platform_string.hpp"

#include <climits>

namespace quor {

namespace {
constexpr const char* PLATFORM_NAME = "mac";
constexpr const char* ARCH_NAME = " x86_64";
} // namespace

std::string platform_string(const std::string& title, const std::string& app_version)
{
    std::string out = title + " ";
    if (!app_version.empty())
        out += app_version + "/";
    out += QUOR_CORE_VERSION;
    out += " ";
    out += PLATFORM_NAME;
    out += ARCH_NAME;
    out += " " + std::to_string(sizeof(void*) * CHAR_BIT) + "-bit";
    return out;
}

std::string platform_string()
{
    return platform_string("VPN core", "");
}

} // namespace quor
