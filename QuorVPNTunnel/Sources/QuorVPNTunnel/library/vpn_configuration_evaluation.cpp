#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_configuration_evaluation.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_text.hpp"

namespace quor {

namespace {


// A port text of digits only, kept to its low 16 bits (taken digit by digit, so a long
// text cannot overflow); anything else is no port.
std::uint64_t port_of(const std::string& text)
{
    if (text.empty())
        return 0;
    std::uint32_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return 0;
        value = (value * 10 + std::uint32_t(c - '0')) & 0xFFFFu;
    }
    return value;
}

// The core names the protocol "udp", "tcp-client" or nothing; the part before the first
// "-" is the transport. A name outside the table reads as no override.
VPNTransportProtocol proto_of(const std::string& text)
{
    return VPNConfiguration::getTransportProtocolFromValue(text.substr(0, text.find('-')))
        .value_or(VPNTransportProtocol::Default);
}

} // namespace

VPNConfigurationEvaluation::VPNConfigurationEvaluation(const ClientAPI::EvalConfig& eval)
    : username_(vpn_nilIfEmpty(eval.lockedUsername)),
      profileName_(vpn_nilIfEmpty(eval.profileName)),
      friendlyName_(vpn_nilIfEmpty(eval.friendlyName)),
      autologin_(eval.autologin),
      externalPki_(eval.externalPki),
      staticChallenge_(vpn_nilIfEmpty(eval.staticChallenge)),
      staticChallengeEcho_(eval.staticChallengeEcho),
      privateKeyPasswordRequired_(eval.privateKeyPasswordRequired),
      allowPasswordSave_(eval.allowPasswordSave),
      remoteHost_(vpn_nilIfEmpty(eval.remoteHost)),
      remotePort_(port_of(eval.remotePort)),
      remoteProto_(proto_of(eval.remoteProto))
{
    if (eval.serverList.empty())
        return;
    servers_.emplace();
    servers_->reserve(eval.serverList.size());
    for (const ClientAPI::ServerEntry& e : eval.serverList)
        servers_->emplace_back(e);
}

} // namespace quor
