/*
 * Turns a core server record into an object whose empty texts read as nil instead of "".
 */
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_server_entry.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_text.hpp"

namespace quor {

VPNServerEntry::VPNServerEntry(const ClientAPI::ServerEntry& entry)
    : server_(vpn_nilIfEmpty(entry.server)), friendlyName_(vpn_nilIfEmpty(entry.friendlyName))
{}

} // namespace quor
