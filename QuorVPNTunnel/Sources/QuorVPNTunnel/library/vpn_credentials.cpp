// The credentials object: nil and the empty text are the same to the core.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_credentials.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_text.hpp"

#include "core/foundation/buffer.hpp"

namespace quor {

namespace {


// The text goes, and so do the bytes it held: a password must not linger in freed memory.
void wipe(std::string& text) noexcept
{
    secure_wipe(text.data(), text.capacity());
    text.clear();
}

void assign(std::string& field, const std::optional<std::string>& value)
{
    wipe(field);
    field = value.value_or(std::string());
}

} // namespace

VPNCredentials::~VPNCredentials()
{
    wipe(credentials_.username);
    wipe(credentials_.password);
    wipe(credentials_.response);
    wipe(credentials_.dynamicChallengeCookie);
}

std::optional<std::string> VPNCredentials::username() const
{
    return vpn_nilIfEmpty(credentials_.username);
}

void VPNCredentials::setUsername(const std::optional<std::string>& username)
{
    assign(credentials_.username, username);
}

std::optional<std::string> VPNCredentials::password() const
{
    return vpn_nilIfEmpty(credentials_.password);
}

void VPNCredentials::setPassword(const std::optional<std::string>& password)
{
    assign(credentials_.password, password);
}

std::optional<std::string> VPNCredentials::response() const
{
    return vpn_nilIfEmpty(credentials_.response);
}

void VPNCredentials::setResponse(const std::optional<std::string>& response)
{
    assign(credentials_.response, response);
}

std::optional<std::string> VPNCredentials::dynamicChallengeCookie() const
{
    return vpn_nilIfEmpty(credentials_.dynamicChallengeCookie);
}

void VPNCredentials::setDynamicChallengeCookie(const std::optional<std::string>& dynamicChallengeCookie)
{
    assign(credentials_.dynamicChallengeCookie, dynamicChallengeCookie);
}

} // namespace quor
