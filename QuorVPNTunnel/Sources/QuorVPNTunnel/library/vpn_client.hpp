// The adapter's subclass of the core's client object. The core calls it on the
// connection thread: the tunnel-builder calls while it sets a tunnel up, and the client
// API's hooks for events, log lines and clock ticks. It answers the trivial ones itself
// and passes the rest, as platform values, to its delegate (the adapter) through the
// VPNClientDelegate protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Foundation/ns_value.hpp"
#include "platform/NetworkExtension/ne_settings.hpp"
#include "QuorVPNTunnel/Sources/VPNClient/library/vpncli.hpp"

namespace quor {

// Which proxy a server given to setProxyServerProtocol is for.
enum class VPNProxyServerProtocol : std::int64_t
{
    HTTP = 0,
    HTTPS = 1,
};

// What the client asks of its owner; every operation is called on the connection thread.
class VPNClientDelegate
{
  public:
    virtual ~VPNClientDelegate() = default;

    virtual bool setRemoteAddress(const std::string& address) = 0;
    virtual bool addIPV4AddressSubnetMaskGateway(const std::string& address, const std::string& subnetMask,
                                                 const std::optional<std::string>& gateway) = 0;
    virtual bool addIPV6AddressPrefixLengthGateway(const std::string& address, std::int64_t prefixLength,
                                                   const std::optional<std::string>& gateway) = 0;
    virtual bool addIPV4Route(const platform::NEIPv4RoutePtr& route) = 0;
    virtual bool addIPV6Route(const platform::NEIPv6RoutePtr& route) = 0;
    virtual bool excludeIPV4Route(const platform::NEIPv4RoutePtr& route) = 0;
    virtual bool excludeIPV6Route(const platform::NEIPv6RoutePtr& route) = 0;
    virtual bool addDNS(const std::string& dns) = 0;
    virtual bool addSearchDomain(const std::string& domain) = 0;
    virtual bool setMTU(std::int64_t mtu) = 0;
    virtual bool setSessionName(const std::string& name) = 0;
    virtual bool addProxyBypassHost(const std::string& bypassHost) = 0;
    virtual bool setProxyAutoConfigurationURL(const platform::NSURL& url) = 0;
    virtual bool setProxyServerProtocol(const platform::NEProxyServer& server, VPNProxyServerProtocol protocol) = 0;
    virtual bool establishTunnel() = 0;
    virtual std::int32_t socketHandle() = 0;
    virtual void clientEventNameMessage(const std::string& eventName, const std::optional<std::string>& message) = 0;
    virtual void clientErrorNameFatalMessage(const std::string& errorName, bool fatal,
                                             const std::optional<std::string>& message) = 0;
    virtual void clientLogMessage(const std::string& logMessage) = 0;
    virtual void tick() = 0;
    virtual void resetSettings() = 0;
    virtual void resetTun() = 0;
};

class VPNClient : public ClientAPI::VPNClient
{
  public:
    // The gateway text of an address that has none.
    static constexpr const char* UNSPECIFIED_GATEWAY = "UNSPEC";

    explicit VPNClient(std::weak_ptr<VPNClientDelegate> delegate);
    ~VPNClient() override;

    // Keeps a copy of the record (whatever the evaluation says), then evaluates it.
    ClientAPI::EvalConfig apply_config(const ClientAPI::Config& config);

    // --- the tunnel builder
    bool tun_builder_new() override;
    bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
    bool tun_builder_add_address(const std::string& address, int prefix_length, const std::string& gateway, bool ipv6,
                                 bool net30) override;
    bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override;
    bool tun_builder_add_route(const std::string& address, int prefix_length, int metric, bool ipv6) override;
    bool tun_builder_exclude_route(const std::string& address, int prefix_length, int metric, bool ipv6) override;
    bool tun_builder_add_dns_server(const std::string& address, bool ipv6) override;
    bool tun_builder_add_search_domain(const std::string& domain) override;
    bool tun_builder_set_mtu(int mtu) override;
    bool tun_builder_set_session_name(const std::string& name) override;
    bool tun_builder_add_proxy_bypass(const std::string& bypass_host) override;
    bool tun_builder_set_proxy_auto_config_url(const std::string& url) override;
    bool tun_builder_set_proxy_http(const std::string& host, int port) override;
    bool tun_builder_set_proxy_https(const std::string& host, int port) override;
    bool tun_builder_set_block_ipv6(bool block) override;
    int tun_builder_establish() override;
    bool tun_builder_persist() override;
    void tun_builder_teardown(bool disconnect) override;

    // --- the client API's hooks
    bool socket_protect(int socket, std::string remote, bool ipv6) override;
    bool pause_on_connection_timeout() override;
    void event(const ClientAPI::Event& event) override;
    void log(const ClientAPI::LogInfo& info) override;
    void external_pki_cert_request(ClientAPI::ExternalPKICertRequest& request) override;
    void external_pki_sign_request(ClientAPI::ExternalPKISignRequest& request) override;
    void clock_tick() override;

  private:
    bool add_or_exclude_route(bool add, const std::string& address, int prefix_length, bool ipv6);

    std::weak_ptr<VPNClientDelegate> delegate_;
    std::unique_ptr<ClientAPI::Config> config_;
};

// Core text as a platform string: well-formed UTF-8 as it is, every malformed byte
// replaced by U+FFFD, so that a stray byte costs one character instead of the line.
std::string vpn_platformString(const std::string& text);

} // namespace quor
