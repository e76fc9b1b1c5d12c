// The small value objects the adapter hands out when asked about the connection: the
// established connection's data, the session token, and the tunnel interface's and the
// transport's counters. Each is made fresh from the core's record on every request, holds
// plain copies (texts as strings, nil when empty; counters as signed 64-bit integers; the
// idle time as a date), and can be copied and archived. Properties are declared, set,
// copied and archived in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli_records.hpp"
#include "platform/Foundation/ns_coder.hpp"

namespace quor {

#define QUOR_VPN_PROPERTY(Type, name, Setter)                                                                          \
  public:                                                                                                              \
    const Type& name() const { return name##_; }                                                                       \
    void Setter(Type value) { name##_ = std::move(value); }                                                            \
                                                                                                                       \
  private:                                                                                                             \
    Type name##_{}

class VPNConnectionInfo
{
  public:
    static constexpr bool supportsSecureCoding = true;

    VPNConnectionInfo() = default;
    // Every text of the record; the defined flag is the adapter's business (no object at all).
    explicit VPNConnectionInfo(const ClientAPI::ConnectionInfo& info);
    explicit VPNConnectionInfo(const platform::NSCoder& coder);

    std::shared_ptr<VPNConnectionInfo> copy() const { return std::make_shared<VPNConnectionInfo>(*this); }
    void encodeWithCoder(platform::NSCoder& coder) const;

    QUOR_VPN_PROPERTY(std::optional<std::string>, user, setUser);
    QUOR_VPN_PROPERTY(std::optional<std::string>, serverHost, setServerHost);
    QUOR_VPN_PROPERTY(std::optional<std::string>, serverPort, setServerPort);
    QUOR_VPN_PROPERTY(std::optional<std::string>, serverProto, setServerProto);
    QUOR_VPN_PROPERTY(std::optional<std::string>, serverIP, setServerIP);
    QUOR_VPN_PROPERTY(std::optional<std::string>, vpnIPv4, setVpnIPv4);
    QUOR_VPN_PROPERTY(std::optional<std::string>, vpnIPv6, setVpnIPv6);
    QUOR_VPN_PROPERTY(std::optional<std::string>, gatewayIPv4, setGatewayIPv4);
    QUOR_VPN_PROPERTY(std::optional<std::string>, gatewayIPv6, setGatewayIPv6);
    QUOR_VPN_PROPERTY(std::optional<std::string>, clientIP, setClientIP);
    QUOR_VPN_PROPERTY(std::optional<std::string>, tunName, setTunName);
};

class VPNSessionToken
{
  public:
    static constexpr bool supportsSecureCoding = true;

    VPNSessionToken() = default;
    explicit VPNSessionToken(const ClientAPI::SessionToken& token);
    explicit VPNSessionToken(const platform::NSCoder& coder);

    std::shared_ptr<VPNSessionToken> copy() const { return std::make_shared<VPNSessionToken>(*this); }
    void encodeWithCoder(platform::NSCoder& coder) const;

    QUOR_VPN_PROPERTY(std::optional<std::string>, username, setUsername);
    QUOR_VPN_PROPERTY(std::optional<std::string>, session, setSession);
};

class VPNInterfaceStats
{
  public:
    static constexpr bool supportsSecureCoding = true;

    VPNInterfaceStats() = default;
    explicit VPNInterfaceStats(const ClientAPI::InterfaceStats& stats);
    explicit VPNInterfaceStats(const platform::NSCoder& coder);

    std::shared_ptr<VPNInterfaceStats> copy() const { return std::make_shared<VPNInterfaceStats>(*this); }
    void encodeWithCoder(platform::NSCoder& coder) const;

    QUOR_VPN_PROPERTY(std::int64_t, bytesIn, setBytesIn);
    QUOR_VPN_PROPERTY(std::int64_t, bytesOut, setBytesOut);
    QUOR_VPN_PROPERTY(std::int64_t, packetsIn, setPacketsIn);
    QUOR_VPN_PROPERTY(std::int64_t, packetsOut, setPacketsOut);
    QUOR_VPN_PROPERTY(std::int64_t, errorsIn, setErrorsIn);
    QUOR_VPN_PROPERTY(std::int64_t, errorsOut, setErrorsOut);
};

class VPNTransportStats
{
  public:
    static constexpr bool supportsSecureCoding = true;
    // The core counts the time since the last packet in ticks of 1/1024 second.
    static constexpr double TICKS_PER_SECOND = 1024.0;

    VPNTransportStats() = default;
    // The idle time becomes the date that long before `now` (nil when the record has none).
    explicit VPNTransportStats(const ClientAPI::TransportStats& stats,
                               platform::NSDate now = std::chrono::system_clock::now());
    explicit VPNTransportStats(const platform::NSCoder& coder);

    std::shared_ptr<VPNTransportStats> copy() const { return std::make_shared<VPNTransportStats>(*this); }
    void encodeWithCoder(platform::NSCoder& coder) const;

    QUOR_VPN_PROPERTY(std::int64_t, bytesIn, setBytesIn);
    QUOR_VPN_PROPERTY(std::int64_t, bytesOut, setBytesOut);
    QUOR_VPN_PROPERTY(std::int64_t, packetsIn, setPacketsIn);
    QUOR_VPN_PROPERTY(std::int64_t, packetsOut, setPacketsOut);
    QUOR_VPN_PROPERTY(std::optional<platform::NSDate>, lastPacketReceived, setLastPacketReceived);
};

#undef QUOR_VPN_PROPERTY

} // namespace quor
