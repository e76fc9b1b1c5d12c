// Conversion of the core's connection and statistics records, and keyed archiving.
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_statistics.hpp"
#include "QuorVPNTunnel/Sources/QuorVPNTunnel/library/vpn_text.hpp"

#include <chrono>

namespace quor {

// --- connection

VPNConnectionInfo::VPNConnectionInfo(const ClientAPI::ConnectionInfo& info)
{
    // Each text goes through vpn_nilIfEmpty, so a caller tests for nil and never meets an empty
    // string made here. A new property needs a line here and one in both the decoding constructor
    // and encodeWithCoder, or it is lost on one of those ways.
    setUser(vpn_nilIfEmpty(info.user));
    setServerHost(vpn_nilIfEmpty(info.serverHost));
    setServerPort(vpn_nilIfEmpty(info.serverPort));
    setServerProto(vpn_nilIfEmpty(info.serverProto));
    setServerIP(vpn_nilIfEmpty(info.serverIP));
    setVpnIPv4(vpn_nilIfEmpty(info.vpnIPv4));
    // A tunnel with IPv4 only has an empty IPv6 text in the record, which becomes nil here.
    setVpnIPv6(vpn_nilIfEmpty(info.vpnIPv6));
    setGatewayIPv4(vpn_nilIfEmpty(info.gatewayIPv4));
    setGatewayIPv6(vpn_nilIfEmpty(info.gatewayIPv6));
    setClientIP(vpn_nilIfEmpty(info.clientIP));
    setTunName(vpn_nilIfEmpty(info.tunName));
}

VPNConnectionInfo::VPNConnectionInfo(const platform::NSCoder& coder)
{
    // The keys must match those in encodeWithCoder letter for letter; a key changed on one side
    // only leaves its property unread. Values are taken as archived, without passing through
    // vpn_nilIfEmpty again.
    setUser(coder.decodeStringForKey("user"));
    setServerHost(coder.decodeStringForKey("serverHost"));
    setServerPort(coder.decodeStringForKey("serverPort"));
    setServerProto(coder.decodeStringForKey("serverProto"));
    setServerIP(coder.decodeStringForKey("serverIP"));
    setVpnIPv4(coder.decodeStringForKey("vpnIPv4"));
    setVpnIPv6(coder.decodeStringForKey("vpnIPv6"));
    setGatewayIPv4(coder.decodeStringForKey("gatewayIPv4"));
    setGatewayIPv6(coder.decodeStringForKey("gatewayIPv6"));
    setClientIP(coder.decodeStringForKey("clientIP"));
    setTunName(coder.decodeStringForKey("tunName"));
}

void VPNConnectionInfo::encodeWithCoder(platform::NSCoder& coder) const
{
    // The optionals are handed over as they are, nil included; whether a property is set is left
    // to the coder to record.
    coder.encodeObjectForKey(user(), "user");
    coder.encodeObjectForKey(serverHost(), "serverHost");
    coder.encodeObjectForKey(serverPort(), "serverPort");
    coder.encodeObjectForKey(serverProto(), "serverProto");
    coder.encodeObjectForKey(serverIP(), "serverIP");
    coder.encodeObjectForKey(vpnIPv4(), "vpnIPv4");
    coder.encodeObjectForKey(vpnIPv6(), "vpnIPv6");
    coder.encodeObjectForKey(gatewayIPv4(), "gatewayIPv4");
    coder.encodeObjectForKey(gatewayIPv6(), "gatewayIPv6");
    coder.encodeObjectForKey(clientIP(), "clientIP");
    coder.encodeObjectForKey(tunName(), "tunName");
}

// --- session token

VPNSessionToken::VPNSessionToken(const ClientAPI::SessionToken& token)
{
    // The two texts are converted independently, so a token can have a username and a nil session,
    // or the reverse.
    setUsername(vpn_nilIfEmpty(token.username));
    setSession(vpn_nilIfEmpty(token.session));
}

VPNSessionToken::VPNSessionToken(const platform::NSCoder& coder)
{
    setUsername(coder.decodeStringForKey("username"));
    setSession(coder.decodeStringForKey("session"));
}

// Writes under the keys that the decoding constructor reads; change both together.
void VPNSessionToken::encodeWithCoder(platform::NSCoder& coder) const
{
    coder.encodeObjectForKey(username(), "username");
    coder.encodeObjectForKey(session(), "session");
}

// --- interface counters

VPNInterfaceStats::VPNInterfaceStats(const ClientAPI::InterfaceStats& stats)
{
    // Counters have no nil: a zero stays a plain 0, unlike the empty texts above.
    setBytesIn(stats.bytesIn);
    setBytesOut(stats.bytesOut);
    setPacketsIn(stats.packetsIn);
    setPacketsOut(stats.packetsOut);
    setErrorsIn(stats.errorsIn);
    setErrorsOut(stats.errorsOut);
}

VPNInterfaceStats::VPNInterfaceStats(const platform::NSCoder& coder)
{
    // Read back as 64-bit integers, the same width encodeWithCoder writes, so large byte counts
    // are not cut.
    setBytesIn(coder.decodeInt64ForKey("bytesIn"));
    setBytesOut(coder.decodeInt64ForKey("bytesOut"));
    setPacketsIn(coder.decodeInt64ForKey("packetsIn"));
    setPacketsOut(coder.decodeInt64ForKey("packetsOut"));
    setErrorsIn(coder.decodeInt64ForKey("errorsIn"));
    setErrorsOut(coder.decodeInt64ForKey("errorsOut"));
}

void VPNInterfaceStats::encodeWithCoder(platform::NSCoder& coder) const
{
    coder.encodeInt64ForKey(bytesIn(), "bytesIn");
    coder.encodeInt64ForKey(bytesOut(), "bytesOut");
    coder.encodeInt64ForKey(packetsIn(), "packetsIn");
    coder.encodeInt64ForKey(packetsOut(), "packetsOut");
    coder.encodeInt64ForKey(errorsIn(), "errorsIn");
    coder.encodeInt64ForKey(errorsOut(), "errorsOut");
}

// --- transport counters

VPNTransportStats::VPNTransportStats(const ClientAPI::TransportStats& stats, platform::NSDate now)
{
    setBytesIn(stats.bytesIn);
    setBytesOut(stats.bytesOut);
    setPacketsIn(stats.packetsIn);
    setPacketsOut(stats.packetsOut);
    // A negative value means that no packet time is known, and the date then stays nil. Zero is
    // valid and gives `now` itself.
    if (stats.lastPacketReceived >= 0)
    {
        // Dividing as double keeps the fraction: 1536 ticks / 1024 gives 1.5 s, where an integer
        // division would give 1 s.
        const std::chrono::duration<double> idle(static_cast<double>(stats.lastPacketReceived) / TICKS_PER_SECOND);
        // The cast is needed because the date's clock counts in whole units of its own; what is
        // finer than one unit is cut off.
        setLastPacketReceived(now - std::chrono::duration_cast<platform::NSDate::duration>(idle));
    }
}

VPNTransportStats::VPNTransportStats(const platform::NSCoder& coder)
{
    setBytesIn(coder.decodeInt64ForKey("bytesIn"));
    setBytesOut(coder.decodeInt64ForKey("bytesOut"));
    setPacketsIn(coder.decodeInt64ForKey("packetsIn"));
    setPacketsOut(coder.decodeInt64ForKey("packetsOut"));
    // The date was archived as a fixed moment, so it is restored unchanged and not measured again
    // from the time of decoding.
    setLastPacketReceived(coder.decodeDateForKey("lastPacketReceived"));
}

void VPNTransportStats::encodeWithCoder(platform::NSCoder& coder) const
{
    coder.encodeInt64ForKey(bytesIn(), "bytesIn");
    coder.encodeInt64ForKey(bytesOut(), "bytesOut");
    coder.encodeInt64ForKey(packetsIn(), "packetsIn");
    coder.encodeInt64ForKey(packetsOut(), "packetsOut");
    // Stores the computed date, not the core's ticks, which would mean nothing without the `now`
    // they were counted from.
    coder.encodeObjectForKey(lastPacketReceived(), "lastPacketReceived");
}

} // namespace quor
