// The user's credentials as the provider gives them to the adapter: a thin wrapper around
// the client API's credentials record, whose texts are wiped when the object goes.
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
    void setUsername(const std::optional<std::string>& username);
    std::optional<std::string> password() const;
    void setPassword(const std::optional<std::string>& password);
    std::optional<std::string> response() const;
    void setResponse(const std::optional<std::string>& response);
    std::optional<std::string> dynamicChallengeCookie() const;
    void setDynamicChallengeCookie(const std::optional<std::string>& dynamicChallengeCookie);
    bool replacePasswordWithSessionID() const { return credentials_.replacePasswordWithSessionID; }
    void setReplacePasswordWithSessionID(bool v) { credentials_.replacePasswordWithSessionID = v; }
    bool cachePassword() const { return credentials_.cachePassword; }
    void setCachePassword(bool v) { credentials_.cachePassword = v; }

    // --- for the adapter
    ClientAPI::ProvideCreds credentials() const { return credentials_; }

  private:
    ClientAPI::ProvideCreds credentials_;
};

} // namespace quor
