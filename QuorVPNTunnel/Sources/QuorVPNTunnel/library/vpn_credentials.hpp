// The user's credentials as the provider gives them to the adapter: a thin wrapper around
// the client API's credentials record, whose texts are wiped when the object goes or a
// text is replaced. Setters take their text by value and move it in, so a caller's
// temporary leaves no copy behind.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli_records.hpp"

namespace quor {

class VPNCredentials
{
  public:
    VPNCredentials() = default;
    static std::shared_ptr<VPNCredentials> make() { return std::make_shared<VPNCredentials>(); }
    VPNCredentials(const VPNCredentials&) = delete;
    VPNCredentials& operator=(const VPNCredentials&) = delete;
    ~VPNCredentials();

    std::optional<std::string> username() const;
    void setUsername(std::optional<std::string> username);
    std::optional<std::string> password() const;
    void setPassword(std::optional<std::string> password);
    std::optional<std::string> response() const;
    void setResponse(std::optional<std::string> response);
    std::optional<std::string> dynamicChallengeCookie() const;
    void setDynamicChallengeCookie(std::optional<std::string> dynamicChallengeCookie);
    bool replacePasswordWithSessionID() const { return credentials_.replacePasswordWithSessionID; }
    void setReplacePasswordWithSessionID(bool v) { credentials_.replacePasswordWithSessionID = v; }
    bool cachePassword() const { return credentials_.cachePassword; }
    void setCachePassword(bool v) { credentials_.cachePassword = v; }

    // --- for the adapter: a copy, which the caller wipes with vpn_wipeCredentials once
    // it has been used
    ClientAPI::ProvideCreds credentials() const { return credentials_; }

  private:
    ClientAPI::ProvideCreds credentials_;
};

// Overwrites the record's texts and leaves them empty: the credentials object's own when
// it goes, and every copy handed out.
void vpn_wipeCredentials(ClientAPI::ProvideCreds& credentials) noexcept;

} // namespace quor
