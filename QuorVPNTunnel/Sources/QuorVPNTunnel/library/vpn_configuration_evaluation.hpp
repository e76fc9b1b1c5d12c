// What evaluating a profile found, as the adapter hands it to the provider: an immutable
// copy of the client API's evaluation record (its error flag and message are reported
// through the adapter's error instead).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_configuration.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_server_entry.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli_records.hpp"

namespace quor {

class VPNConfigurationEvaluation
{
  public:
    explicit VPNConfigurationEvaluation(const ClientAPI::EvalConfig& eval);
    static std::shared_ptr<VPNConfigurationEvaluation> initWithEvalConfig(const ClientAPI::EvalConfig& eval)
    {
        return std::make_shared<VPNConfigurationEvaluation>(eval);
    }

    const std::optional<std::string>& username() const { return username_; }
    const std::optional<std::string>& profileName() const { return profileName_; }
    const std::optional<std::string>& friendlyName() const { return friendlyName_; }
    bool autologin() const { return autologin_; }
    bool externalPki() const { return externalPki_; }
    const std::optional<std::string>& staticChallenge() const { return staticChallenge_; }
    bool staticChallengeEcho() const { return staticChallengeEcho_; }
    bool isPrivateKeyPasswordRequired() const { return privateKeyPasswordRequired_; }
    bool allowPasswordSave() const { return allowPasswordSave_; }
    const std::optional<std::string>& remoteHost() const { return remoteHost_; }
    // 0 when the record's text is empty or holds anything but digits.
    std::uint64_t remotePort() const { return remotePort_; }
    VPNTransportProtocol remoteProto() const { return remoteProto_; }
    // Nil when the profile lists no server.
    const std::optional<std::vector<VPNServerEntry>>& servers() const { return servers_; }

  private:
    std::optional<std::string> username_;
    std::optional<std::string> profileName_;
    std::optional<std::string> friendlyName_;
    bool autologin_ = false;
    bool externalPki_ = false;
    std::optional<std::string> staticChallenge_;
    bool staticChallengeEcho_ = false;
    bool privateKeyPasswordRequired_ = false;
    bool allowPasswordSave_ = false;
    std::optional<std::string> remoteHost_;
    std::uint64_t remotePort_ = 0;
    VPNTransportProtocol remoteProto_ = VPNTransportProtocol::Default;
    std::optional<std::vector<VPNServerEntry>> servers_;
};

} // namespace quor
