// The credentials object: nil and the empty text are the same to the core.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_credentials.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_text.hpp"

#include "core/foundation/buffer.hpp"

namespace quor {

namespace {

void assign(std::string& field, std::optional<std::string>&& value)
{
    // The old text is wiped before the move, since move assignment may free or hand over its
    // buffer with the secret still in it.
    secure_wipe(field);
    // With no value the field stays empty after the wipe, so the matching getter returns nil;
    // setting an empty text reads back the same way.
    if (value)
        field = std::move(*value);
}

} // namespace

// Clears texts only; flags such as cachePassword keep their values. A text added to the record
// needs its own line here, or it outlives the destructor's wipe.
void vpn_wipeCredentials(ClientAPI::ProvideCreds& credentials) noexcept
{
    secure_wipe(credentials.username);
    secure_wipe(credentials.password);
    secure_wipe(credentials.response);
    secure_wipe(credentials.dynamicChallengeCookie);
}

VPNCredentials::~VPNCredentials()
{
    vpn_wipeCredentials(credentials_);
}

// The caller gets its own copy, which neither a later set nor the destructor wipes.
std::optional<std::string> VPNCredentials::username() const
{
    return vpn_nilIfEmpty(credentials_.username);
}

void VPNCredentials::setUsername(std::optional<std::string> username)
{
    assign(credentials_.username, std::move(username));
}

std::optional<std::string> VPNCredentials::password() const
{
    return vpn_nilIfEmpty(credentials_.password);
}

void VPNCredentials::setPassword(std::optional<std::string> password)
{
    assign(credentials_.password, std::move(password));
}

std::optional<std::string> VPNCredentials::response() const
{
    return vpn_nilIfEmpty(credentials_.response);
}

void VPNCredentials::setResponse(std::optional<std::string> response)
{
    assign(credentials_.response, std::move(response));
}

std::optional<std::string> VPNCredentials::dynamicChallengeCookie() const
{
    return vpn_nilIfEmpty(credentials_.dynamicChallengeCookie);
}

void VPNCredentials::setDynamicChallengeCookie(std::optional<std::string> dynamicChallengeCookie)
{
    assign(credentials_.dynamicChallengeCookie, std::move(dynamicChallengeCookie));
}

} // namespace quor
