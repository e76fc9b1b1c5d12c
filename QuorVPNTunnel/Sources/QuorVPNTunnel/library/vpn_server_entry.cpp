#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_server_entry.hpp"

namespace quor {

namespace {

std::optional<std::string> nil_if_empty(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

} // namespace

VPNServerEntry::VPNServerEntry(const ClientAPI::ServerEntry& entry)
    : server_(nil_if_empty(entry.server)), friendlyName_(nil_if_empty(entry.friendlyName))
{}

} // namespace quor
