// One server of a profile's server list, as the adapter hands it to the provider.
#pragma once

#include <optional>
#include <string>

#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli_records.hpp"

namespace quor {

class VPNServerEntry
{
  public:
    explicit VPNServerEntry(const ClientAPI::ServerEntry& entry);
    static VPNServerEntry initWithServerEntry(const ClientAPI::ServerEntry& entry) { return VPNServerEntry(entry); }

    // Nil when the record's text is empty.
    const std::optional<std::string>& server() const { return server_; }
    const std::optional<std::string>& friendlyName() const { return friendlyName_; }

  private:
    std::optional<std::string> server_;
    std::optional<std::string> friendlyName_;
};

} // namespace quor
